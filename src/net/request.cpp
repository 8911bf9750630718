/*
 * Checks a request and runs it as one transfer on the shared client, then strips from the answer
 * what the interface must not see. URL, method and headers are checked in that order, and the
 * first failure is returned before anything is sent.
 */
#include "net/request.hpp"

#include "net/detail/transfer.hpp"
#include "net/url.hpp"
#include "records/sharing.hpp"

namespace quillmere::net {

namespace {

// Tests ASCII ranges directly, whatever the locale; space, colon, control characters and bytes
// from 0x80 up are refused.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<void> check_method(std::string_view method) {
  if (method.empty()) return fail("invalid HTTP method");
  for (char c : method)
    if (!is_tchar(c)) return fail("invalid HTTP method");
  return {};
}

Result<void> check_header(std::string_view name, std::string_view value) {
  if (name.empty()) return fail("builder error");
  for (char c : name)
    if (!is_tchar(c)) return fail("builder error");
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    // Refusing CR and LF keeps a value from starting a header line of its own. Tab and bytes from
    // 0x80 up pass; without the unsigned cast, 0xC3 would be negative where char is signed and be
    // refused as a control byte.
    if ((u < 0x20 && u != 0x09) || u == 0x7f) return fail("builder error");
  }
  return {};
}

Headers with_csrf(Headers headers, std::string_view token) {
  headers.emplace_back("X-CSRF-Token", std::string(token));
  headers.emplace_back("Sec-Fetch-Site", "same-origin");
  return headers;
}

Result<WebResponse> send_api_request(HttpClient& client, const HttpRequest& request,
                                     const std::optional<base::Bytes>& bytes) {
  auto url = QM_TRY(check_api_url(request.url));
  QM_TRY(check_method(request.method));
  Transfer t(client);
  if (!t.ok()) return fail("builder error");
  t.set_method(request.method);
  t.set_url(std::move(url));
  // A header the wire cannot carry fails the request as it is sent, after the method check.
  for (const auto& [name, value] : request.headers) QM_TRY(check_header(name, value));
  for (const auto& [name, value] : request.headers) t.add_header(name, value);
  t.add_header("Sec-Fetch-Site", "same-origin");
  std::uint64_t size = 0;
  // `bytes` wins over the request's text body; with neither, no body is set and the size stays 0.
  // The transfer gets a view, so the caller's memory must last until run() returns.
  if (bytes) {
    t.set_body(*bytes);
    size = bytes->size();
  } else if (request.body) {
    t.set_body(std::span(reinterpret_cast<const std::uint8_t*>(request.body->data()),
                         request.body->size()));
    size = request.body->size();
  }
  return t.run(size);
}

Result<WebResponse> send_same_origin_request(HttpClient& client, const HttpRequest& request) {
  return send_api_request(client, request, std::nullopt);
}

WebResponse for_interface(WebResponse response) {
  // The match is exact, so it relies on header names already being in lower case.
  std::erase_if(response.headers,
                [](const auto& h) { return h.first == "set-cookie" || h.first == "set-cookie2"; });
  return response;
}

// An error passes through unchanged.
Result<WebResponse> for_interface(Result<WebResponse> response) {
  if (response) *response = for_interface(std::move(*response));
  return response;
}

std::string utf8_lossy(std::string_view in) { return records::lossy_utf8(in); }

}  // namespace quillmere::net
