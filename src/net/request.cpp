#include "net/request.hpp"

#include "net/transfer.hpp"
#include "net/url.hpp"

namespace quillmere::net {

namespace {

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
  std::erase_if(response.headers,
                [](const auto& h) { return h.first == "set-cookie" || h.first == "set-cookie2"; });
  return response;
}

Result<WebResponse> for_interface(Result<WebResponse> response) {
  if (response) *response = for_interface(std::move(*response));
  return response;
}

std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c == 0xE0) {
      len = 3;
      lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
      len = 3;
    else if (c == 0xED) {
      len = 3;
      hi = 0x9F;
    } else if (c == 0xF0) {
      len = 4;
      lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3)
      len = 4;
    else if (c == 0xF4) {
      len = 4;
      hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix is replaced by one U+FFFD when the sequence breaks off.
    std::size_t k = 1;
    while (k < len && i + k < n) {
      unsigned char b = s[i + k];
      bool okb = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!okb) break;
      ++k;
    }
    if (k == len) {
      out.append(in.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

}  // namespace quillmere::net
