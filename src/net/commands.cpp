/*
 * Carries out the HTTP commands of the interface: proxied requests, multipart forms, downloads,
 * the update manifest, and uploads or replacements of encrypted content. The proxied commands
 * check URL, method and headers here before sending. The upload commands decode or read the
 * content and pass it to upload_file or replace_blob; those that read from a store first try a
 * resumable session and fall back to a single request when it yields no response. Failures return
 * early as errors, and results given as a WebResponse go through for_interface.
 */
#include "net/commands.hpp"
#include "base/helpers.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/detail/transfer.hpp"
#include "net/url.hpp"

namespace quillmere::net {

namespace {

// The characters HTTP allows in a token; is_mime_type builds types, subtypes and parameter names
// from them. A slash, a semicolon, a space or a quote ends a token.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Headers the interface may not set on a proxied request: the target host, the message's
// framing and the hop-by-hop headers belong to the HTTP library, Sec-Fetch-Site to us.
bool reserved_header(std::string_view name) {
  // Header names are case-insensitive, so "host" is caught as well as "Host".
  for (std::string_view r :
       {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive",
        "Proxy-Connection", "TE", "Trailer", "Upgrade", "Sec-Fetch-Site"})
    if (base::ascii_iequals(name, r)) return true;
  return false;
}

// The URL of a proxied request: the allow-list check, then no user information, which the HTTP
// library would send as credentials. The refusal does not repeat the URL (it may hold a password).
Result<ParsedUrl> check_proxied_url(std::string_view url) {
  auto parsed = QM_TRY(check_api_url(url));
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* text = nullptr;
    CURLUcode rc = curl_url_get(parsed.handle(), part, &text, 0);
    if (text) curl_free(text);
    // curl answers an absent part with an error code of its own, so CURLUE_OK means the URL
    // carries it. The text has been freed by then on either way out.
    if (rc == CURLUE_OK) return fail("refusing url with user information");
  }
  return parsed;
}

// Stops at the first bad header, and refuses a reserved one instead of dropping it, so the caller
// learns that it would not have been sent.
Result<void> check_proxied_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    QM_TRY(check_header(name, value));
    if (reserved_header(name)) return fail("builder error");
  }
  return {};
}

}  // namespace

// Walks the text once with a single index: type, slash, subtype, then parameters. For "text/plain;
// charset=utf-8" the loop meets the semicolon, skips the space, takes "charset", the equals sign
// and "utf-8", and then finds the end. "text/plain;" fails because a semicolon must be followed by
// a parameter, and spaces are accepted around the semicolon but not around the equals sign.
bool is_mime_type(std::string_view s) {
  // Advances i over a run of token characters; false, with i unmoved, when there is none.
  auto token = [&](std::size_t& i) {
    std::size_t b = i;
    while (i < s.size() && is_tchar(s[i])) ++i;
    return i > b;
  };
  std::size_t i = 0;
  if (!token(i) || i >= s.size() || s[i] != '/') return false;
  ++i;
  if (!token(i)) return false;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    // The one successful exit; trailing spaces or tabs have been skipped by now, so "text/plain "
    // passes.
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (!token(i) || i >= s.size() || s[i] != '=') return false;
    ++i;
    if (i < s.size() && s[i] == '"') {
      ++i;
      // Quoted text: no control byte but tab, also not after a backslash (a quoted pair).
      auto allowed = [&](std::size_t k) {
        auto u = static_cast<unsigned char>(s[k]);
        return !((u < 0x20 && u != '\t') || u == 0x7f);
      };
      while (i < s.size() && s[i] != '"') {
        if (!allowed(i)) return false;
        if (s[i] == '\\') {
          // Steps onto the escaped character so that a quote after a backslash does not end the
          // text. A backslash as the last character fails.
          if (++i >= s.size() || !allowed(i)) return false;
        }
        ++i;
      }
      // The text ran out before the closing quote.
      if (i >= s.size()) return false;
      ++i;
    } else if (!token(i)) {
      return false;
    }
  }
}

// The views point at string literals, so they stay valid after the call. A status without an
// entry, such as 306, gets the placeholder and not an error.
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

// The body is decoded first, so a request with both a bad body and a bad URL reports the body.
// Without bodyB64, bytes stays unset and req.body is the only body passed on.
Result<WebResponse> http_request(HttpClient& net, const WebRequest& req) {
  std::optional<base::Bytes> bytes;
  if (req.bodyB64) {
    auto decoded = base::base64_decode_strict(*req.bodyB64);
    if (!decoded) return fail(fmt::format("bad body base64: {}", decoded.error().outer()));
    bytes = std::move(*decoded);
  }
  // Called for its verdict alone: the parsed URL is dropped and the request below carries the
  // text.
  QM_TRY(check_proxied_url(req.url));
  QM_TRY(check_method(req.method));
  QM_TRY(check_proxied_headers(req.headers));
  HttpRequest plain{req.method, req.url, req.headers, req.body};
  return for_interface(send_api_request(net, plain, bytes));
}

// Adds the parts to the transfer while checking them, then sets the method, URL and headers, and
// runs it last. A failed check leaves before run, so nothing has been sent.
Result<WebResponse> http_request_multipart(HttpClient& net, const MultipartRequest& req) {
  auto url = QM_TRY(check_proxied_url(req.url));
  Transfer t(net);
  if (!t.ok()) return fail("builder error");
  // Counts the content alone, field values and decoded file bytes, without names, boundaries or
  // part headers: a 5-byte value and a 100-byte file give 105.
  std::uint64_t size = 0;
  for (const auto& [name, value] : req.fields) {
    t.add_text_part(name, value);
    size += value.size();
  }
  std::vector<base::Bytes> decoded;
  // With the room reserved up front, later files do not move the elements already handed to
  // add_bytes_part. The vector also stays alive until run has returned.
  decoded.reserve(req.files.size());
  for (const auto& f : req.files) {
    auto bytes = base::base64_decode_strict(f.dataB64);
    if (!bytes) return fail(fmt::format("bad part base64: {}", bytes.error().outer()));
    if (!is_mime_type(f.mime)) return fail("builder error");
    decoded.push_back(std::move(*bytes));
    // bytes was moved from just above, so the part has to be built from decoded.back().
    QM_TRY(t.add_bytes_part(f.name, decoded.back(), f.filename, f.mime));
    size += decoded.back().size();
  }
  QM_TRY(check_method(req.method));
  t.set_method(req.method);
  t.set_url(std::move(url));
  for (const auto& [name, value] : req.headers) {
    // The form's own Content-Type names the boundary between the parts, which a caller's value
    // could not know. It is skipped before check_header, so even a malformed value is ignored here
    // and not refused.
    if (base::ascii_iequals(name, "Content-Type")) continue;
    QM_TRY(check_header(name, value));
    if (reserved_header(name)) return fail("builder error");
    t.add_header(name, value);
  }
  // reserved_header keeps callers from supplying this one, so it cannot clash with theirs.
  t.add_header("Sec-Fetch-Site", "same-origin");
  t.force_form();
  return for_interface(t.run(size));
}

Result<std::string> fetch_update_manifest(HttpClient& net) {
  // Parsed without check_api_url, since this fixed address lies outside the service that the
  // allow-list is for.
  auto url = QM_TRY(ParsedUrl::parse(UPDATE_MANIFEST_URL));
  Transfer t(net);
  if (!t.ok()) return fail("builder error");
  t.set_method("GET");
  t.set_url(std::move(url));
  // The maker's web site is not the service: the session's cookies stay home.
  t.set_cookies(false);
  t.set_body_on_success_only(true);
  auto r = QM_TRY(t.run(0));
  // Anything outside 200 to 299 fails, redirects included: a 404 gives "manifest fetch failed: 404
  // Not Found".
  if (r.status < 200 || r.status > 299)
    return fail(fmt::format("manifest fetch failed: {} {}", r.status, reason_phrase(r.status)));
  return r.body;
}

// Unlike the commands that answer with a WebResponse, this one turns a status outside 200 to 299
// into an error holding only the number, such as "HTTP 404".
Result<base::Bytes> http_get_bytes(HttpClient& net, const std::string& url) {
  auto parsed = QM_TRY(check_proxied_url(url));
  Transfer t(net);
  if (!t.ok()) return fail("builder error");
  t.set_method("GET");
  t.set_url(std::move(parsed));
  t.add_header("Sec-Fetch-Site", "same-origin");
  t.set_body_on_success_only(true);
  t.set_raw_body(true);
  auto r = QM_TRY(t.run(0));
  if (r.status < 200 || r.status > 299) return fail(fmt::format("HTTP {}", r.status));
  // Copies by range and not as a C string, so zero bytes in the content survive.
  return base::Bytes(r.body.begin(), r.body.end());
}

// Sends content given inline in one request, with no resumable session. The nullopt stands where
// the store variant passes its opId, and the nullptr means no progress is reported.
Result<WebResponse> http_upload_file(HttpClient& net, const UploadRequest& req) {
  auto bytes = base::base64_decode_strict(req.ciphertextB64);
  if (!bytes) return fail(fmt::format("bad ciphertext base64: {}", bytes.error().outer()));
  return for_interface(upload_file(net, req.url, req.csrf, req.headersBlob, req.sizeBytes,
                                   req.parentId, std::nullopt,
                                   StoredContent::inline_bytes(std::move(*bytes)), nullptr));
}

// Works as http_upload_file does, but passes expectedVersion in place of a parent.
Result<WebResponse> http_blob_replace(HttpClient& net, const BlobReplaceRequest& req) {
  auto bytes = base::base64_decode_strict(req.ciphertextB64);
  if (!bytes) return fail(fmt::format("bad ciphertext base64: {}", bytes.error().outer()));
  return for_interface(replace_blob(net, req.url, req.csrf, req.headersBlob, req.sizeBytes,
                                    req.expectedVersion,
                                    StoredContent::inline_bytes(std::move(*bytes)), nullptr));
}

namespace {

// What both store commands need before sending: the content, and a progress callback that may be
// empty.
struct FromStore {
  StoredContent content;
  Progress progress;
};

Result<FromStore> prepare(const UploadStore& store, const std::string& file_id) {
  auto [content, name] = QM_TRY(store.read_file(file_id));
  // Content whose length cannot be told counts as 0 in the progress total; this does not stop the
  // upload.
  std::uint64_t total = content_length(content).value_or(0);
  Progress progress = store.progress ? store.progress(file_id, name, total) : Progress{};
  return FromStore{std::move(content), std::move(progress)};
}

}  // namespace

// An error from the resumable attempt is returned at once; only an empty result leads to the
// single request.
Result<WebResponse> http_upload_file_from_store(const UploadStore& store,
                                                const std::string& file_id, HttpClient& net,
                                                const UploadMeta& req) {
  auto prepared = QM_TRY(prepare(store, file_id));
  auto session = upload_session_request(req);
  auto done =
      QM_TRY(resumable_upload(store, net, req.url, req.csrf, session, "upload_session:" + file_id,
                              prepared.content, prepared.progress));
  if (done) return for_interface(std::move(*done));
  return for_interface(upload_file(net, req.url, req.csrf, req.headersBlob, req.sizeBytes,
                                   req.parentId, req.opId, prepared.content, prepared.progress));
}

Result<WebResponse> http_blob_replace_from_store(const UploadStore& store,
                                                 const std::string& file_id, HttpClient& net,
                                                 const BlobReplaceMeta& req) {
  auto prepared = QM_TRY(prepare(store, file_id));
  auto session = replace_session_request(file_id, req);
  auto done =
      QM_TRY(resumable_upload(store, net, req.url, req.csrf, session, "save_session:" + file_id,
                              prepared.content, prepared.progress));
  if (done) return for_interface(std::move(*done));
  return for_interface(replace_blob(net, req.url, req.csrf, req.headersBlob, req.sizeBytes,
                                    req.expectedVersion, prepared.content, prepared.progress));
}

}  // namespace quillmere::net
