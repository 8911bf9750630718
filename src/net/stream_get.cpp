// A streamed GET: its own transfer handle with the client's settings, the body handed to the
// caller's sink as it arrives.
#include "net/stream_get.hpp"

#include <optional>
#include <string>
#include <vector>

#include "net/detail/transfer.hpp"
#include "net/detail/client_access.hpp"
#include "net/url.hpp"

namespace quillmere::net {
namespace {

struct Streamed {
  const BodySink* sink = nullptr;
  CookieJar* jar = nullptr;
  std::string host, path;
  long status = 0;
  bool head_done = false;
  std::vector<std::string> head_lines;  // of the head being read
  std::optional<Error> sink_error;
};


std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Streamed*>(user);
  std::string_view line(data, size * n);
  // Lines after the final head are the trailers of a chunked body.
  if (s->head_done && !line.starts_with("HTTP/")) return size * n;
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    s->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    // A 1xx interim answer is followed by the real one.
    s->head_done = false;
    s->head_lines.clear();
  } else if (line == "\r\n" || line == "\n") {
    s->head_done = s->status >= 200;
    // The final head's cookies are kept as from any other answer, whatever its status.
    if (s->head_done) {
      auto cookies = set_cookie_values(s->head_lines);
      if (!cookies.empty()) s->jar->store_response(s->host, s->path, cookies);
      s->head_lines.clear();
    }
  } else if ((line.front() == ' ' || line.front() == '\t') && !s->head_lines.empty()) {
    s->head_lines.back() += " ";
    s->head_lines.back() += trim_header_space(line);
  } else {
    s->head_lines.emplace_back(trim_header_space(line));
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Streamed*>(user);
  if (s->status < 200 || s->status > 299) return CURL_WRITEFUNC_ERROR;  // left unread
  auto r = (*s->sink)(std::span(reinterpret_cast<const std::uint8_t*>(data), size * n));
  if (!r) {
    s->sink_error = std::move(r.error());
    return CURL_WRITEFUNC_ERROR;
  }
  return size * n;
}

}  // namespace

Result<std::uint16_t> stream_get(HttpClient& client, std::string_view url, const Headers& headers,
                                 const BodySink& sink) {
  auto parsed = QM_TRY(check_api_url(url));
  for (const auto& [name, value] : headers) QM_TRY(check_header(name, value));
  Easy easy = detail::ClientAccess::new_easy(client);
  if (easy == nullptr) return fail("builder error");
  CURL* e = easy.get();
  Streamed s;
  s.sink = &sink;
  s.jar = &client.jar();
  s.host = parsed.host();
  s.path = parsed.path();
  HeaderList list;
  auto append = [&](const std::string& line) { append_line(list, line); };
  for (const auto& [name, value] : headers) append(header_line(name, value));
  append("Sec-Fetch-Site: same-origin");
  append("Expect:");
  if (auto cookie = client.jar().header_for(parsed.host(), parsed.path(), true)) append("Cookie: " + *cookie);
  curl_easy_setopt(e, CURLOPT_CURLU, parsed.handle());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 524288L);
  // A body that stops for longer than the piece limit ends the download.
  auto piece_s = std::chrono::duration_cast<std::chrono::seconds>(client.limits().piece).count();
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(1, piece_s)));
  CURLcode rc = curl_easy_perform(e);
  // The handle goes before the header lines it was given.
  easy.reset();
  if (s.sink_error) return fail(std::move(*s.sink_error));
  bool unread_failure = s.head_done && (s.status < 200 || s.status > 299);
  if (rc == CURLE_OK || unread_failure) return static_cast<std::uint16_t>(s.status);
  if (!s.head_done) return fail(std::string(UNREACHABLE));
  if (rc == CURLE_OPERATION_TIMEDOUT) return fail(std::string(UNREACHABLE));
  return fail("request or response body error");
}

}  // namespace quillmere::net
