// Requests to the service's API: the records, the senders and their checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"
#include "records/requests.hpp"
#include "records/service.hpp"

namespace quillmere::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The requests of the client's commands are the records' own types.
using records::BlobReplaceMeta;
using records::BlobReplaceRequest;
using records::HeaderPairs;
using records::HttpRequest;
using records::MultipartFilePart;
using records::MultipartRequest;
using records::UploadMeta;
using records::UploadRequest;
using records::UploadSessionRequest;
using records::WebRequest;

// The answer of every sender, the records' own type. Every status is an answer, not an
// error. Header names are lower-case, grouped by first appearance, with plain-ASCII values
// only; the body is UTF-8 with invalid sequences replaced by U+FFFD.
using WebResponse = records::WebResponse;

// Sends a request to the service: URL check, the caller's headers in order, "Sec-Fetch-Site:
// same-origin", the byte body (which wins over a text body) or the text body, the send
// deadline and the per-piece body limit of the client's Limits.
Result<WebResponse> send_api_request(HttpClient& client, const HttpRequest& request,
                                     const std::optional<base::Bytes>& bytes);
Result<WebResponse> send_same_origin_request(HttpClient& client, const HttpRequest& request);

// The anti-forgery headers of a mutating request: "X-CSRF-Token" then "Sec-Fetch-Site".
Headers with_csrf(Headers headers, std::string_view token);

// "invalid HTTP method" unless the text is a non-empty HTTP token.
Result<void> check_method(std::string_view method);
// "builder error" for a header the wire cannot carry: an empty or non-token name, a value with
// a control byte other than tab.
Result<void> check_header(std::string_view name, std::string_view value);

// The response as the interface may see it: the cookies the service sets stay in the jar.
WebResponse for_interface(WebResponse response);
Result<WebResponse> for_interface(Result<WebResponse> response);

// Decodes bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quillmere::net
