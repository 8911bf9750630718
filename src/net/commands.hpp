// Bodies of the API client's commands. The command surface reads the arguments (the records of
// records/requests.hpp), runs these on a worker thread and answers the JSON of the result
// (records::write) or the error's outermost text.
//
//   http_request                 (net, req: WebRequest)          -> WebResponse
//   http_request_multipart       (net, req: MultipartRequest)    -> WebResponse
//   http_get_bytes               (net, url)                      -> the answer's bytes
//   fetch_update_manifest        (net)                           -> text
//   http_upload_file             (net, req: UploadRequest)       -> WebResponse
//   http_blob_replace            (net, req: BlobReplaceRequest)  -> WebResponse
//   http_upload_file_from_store  (app/storeState, fileId, net, req: UploadMeta)      -> WebResponse
//   http_blob_replace_from_store (app/storeState, fileId, net, req: BlobReplaceMeta) -> WebResponse
//   net_set_base                 (net, base)                     -> HttpClient::set_base
//
// Responses handed to the interface never carry the cookies the service sets.
#pragma once

#include <string>

#include "base/error.hpp"
#include "net/http_client.hpp"
#include "net/request.hpp"
#include "net/uploads.hpp"

namespace quillmere::net {

Result<WebResponse> http_request(HttpClient& net, const WebRequest& req);
Result<WebResponse> http_request_multipart(HttpClient& net, const MultipartRequest& req);
Result<std::string> fetch_update_manifest(HttpClient& net);
// A GET of the service with the session (the image proxy's answers): the body's bytes as they
// came; an answer outside 200-299 fails with "HTTP {status}".
Result<base::Bytes> http_get_bytes(HttpClient& net, const std::string& url);

Result<WebResponse> http_upload_file(HttpClient& net, const UploadRequest& req);
Result<WebResponse> http_blob_replace(HttpClient& net, const BlobReplaceRequest& req);
Result<WebResponse> http_upload_file_from_store(const UploadStore& store,
                                                const std::string& file_id, HttpClient& net,
                                                const UploadMeta& req);
Result<WebResponse> http_blob_replace_from_store(const UploadStore& store,
                                                 const std::string& file_id, HttpClient& net,
                                                 const BlobReplaceMeta& req);

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view reason_phrase(unsigned status);
// Whether a text is a MIME type (type "/" subtype, then parameters).
bool is_mime_type(std::string_view text);

}  // namespace quillmere::net
