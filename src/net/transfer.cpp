#include "net/detail/transfer.hpp"

#include "net/detail/client_access.hpp"
#include "base/helpers.hpp"

#include <curl/curl.h>

#include <chrono>

namespace quillmere::net {

namespace {

using Clock = std::chrono::steady_clock;

bool has_header(const Headers& h, std::string_view name) {
  for (const auto& [n, v] : h)
    if (base::ascii_iequals(n, name)) return true;
  return false;
}

enum class Abort : std::uint8_t { None, Deadline, PieceGap, TooLarge, Resend };

// What the callbacks of one exchange share.
struct Exchange {
  const Limits* limits = nullptr;
  CookieJar* jar = nullptr;
  std::string host, path;
  Clock::time_point deadline;
  Clock::time_point last_piece;
  bool head_done = false;
  long status = 0;
  std::vector<std::string> raw_headers;  // "name: value" lines of the final head
  std::string body;
  std::size_t text_size = 0;  // the body's length as reply text, at most
  bool body_on_success_only = false;
  int sends = 0;  // times the request was about to go out
  Abort abort = Abort::None;
};

std::string_view trim(std::string_view s) { return trim_header_space(s); }

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* arg) {
  auto* x = static_cast<Exchange*>(arg);
  std::string_view line(data, size * n);
  // Lines after the final head are the trailers of a chunked body: not among the headers.
  if (x->head_done && !line.starts_with("HTTP/")) return size * n;
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx head is replaced by the final one.
    x->raw_headers.clear();
    auto sp = line.find(' ');
    x->status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    if (x->status >= 200 && !x->head_done) {
      x->head_done = true;
      x->last_piece = Clock::now();
      auto cookies = set_cookie_values(x->raw_headers);
      if (x->jar && !cookies.empty()) x->jar->store_response(x->host, x->path, cookies);
    }
    return size * n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !x->raw_headers.empty()) {
    x->raw_headers.back() += " ";
    x->raw_headers.back() += trim(line);
  } else {
    x->raw_headers.emplace_back(trim(line));
  }
  return size * n;
}

}  // namespace

std::string_view trim_header_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void append_line(HeaderList& list, const std::string& line) {
  // libcurl gives the same list back, or null (and leaves the list alone) when it cannot.
  if (curl_slist* head = curl_slist_append(list.get(), line.c_str())) {
    (void)list.release();
    list.reset(head);
  }
}

std::string header_line(const std::string& name, const std::string& value) {
  // "Name;" sends a header with an empty value; "Name:" would remove it.
  return value.empty() ? name + ";" : name + ": " + value;
}

std::vector<std::string> set_cookie_values(const std::vector<std::string>& header_lines) {
  std::vector<std::string> cookies;
  for (const auto& h : header_lines) {
    auto colon = h.find(':');
    if (colon != std::string::npos &&
        base::ascii_iequals(std::string_view(h).substr(0, colon), "set-cookie"))
      cookies.emplace_back(trim(std::string_view(h).substr(colon + 1)));
  }
  return cookies;
}

namespace {

// What one body byte can take in the reply text: an escape for control bytes, quotes and
// backslashes, U+FFFD for a byte of an invalid sequence.
std::size_t reply_text_size(char byte) {
  auto c = static_cast<unsigned char>(byte);
  if (c < 0x20) return (c >= 0x08 && c <= 0x0D && c != 0x0B) ? 2 : 6;
  if (c == '"' || c == '\\') return 2;
  return c >= 0x80 ? 3 : 1;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* arg) {
  auto* x = static_cast<Exchange*>(arg);
  std::size_t len = size * n;
  if (x->body_on_success_only && (x->status < 200 || x->status > 299))
    return CURL_WRITEFUNC_ERROR;
  if (x->body.size() + len > x->limits->max_body) {
    x->abort = Abort::TooLarge;
    return CURL_WRITEFUNC_ERROR;
  }
  for (std::size_t i = 0; i < len; ++i) x->text_size += reply_text_size(data[i]);
  if (x->text_size > x->limits->max_reply_text) {
    x->abort = Abort::TooLarge;
    return CURL_WRITEFUNC_ERROR;
  }
  x->body.append(data, len);
  x->last_piece = Clock::now();
  return len;
}

// Called each time the request is about to go out on a connection. libcurl sends a request
// again on a fresh connection when a reused one broke before any answer, though the service may
// have acted on the first copy: a request goes out at most once, and a lost answer fails the
// call as not reaching the service.
int on_send(void* arg, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(arg);
  if (++x->sends > 1) {
    x->abort = Abort::Resend;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(arg);
  auto now = Clock::now();
  if (!x->head_done) {
    if (now > x->deadline) {
      x->abort = Abort::Deadline;
      return 1;
    }
  } else if (now - x->last_piece > x->limits->piece) {
    x->abort = Abort::PieceGap;
    return 1;
  }
  return 0;
}

// Response headers as the callers see them: lower-case names, values of visible ASCII and tab
// only, all fields of one name together in the order the names first appeared.
Headers collect_headers(const std::vector<std::string>& raw) {
  Headers flat;
  for (const auto& line : raw) {
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = base::ascii_lower(c);
    std::string value(trim(std::string_view(line).substr(colon + 1)));
    bool plain = true;
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      if (!(u == 0x09 || (u >= 0x20 && u <= 0x7e))) plain = false;
    }
    if (plain) flat.emplace_back(std::move(name), std::move(value));
  }
  Headers grouped;
  std::vector<bool> taken(flat.size(), false);
  for (std::size_t i = 0; i < flat.size(); ++i) {
    if (taken[i]) continue;
    for (std::size_t j = i; j < flat.size(); ++j) {
      if (!taken[j] && flat[j].first == flat[i].first) {
        grouped.push_back(flat[j]);
        taken[j] = true;
      }
    }
  }
  return grouped;
}

// Runs the exchange to its end, waking at least every 50 ms to check the send deadline and
// the gap between body pieces.
CURLcode drive(HttpClient& client, CURL* e, Exchange& x) {
  // A driver of the client's pool, ours alone until the exchange ends; its connections stay
  // with it for the next transfer that takes it.
  auto driver = detail::ClientAccess::lease_driver(client);
  if (!driver) return CURLE_OUT_OF_MEMORY;
  CURLM* m = driver.get();
  curl_multi_add_handle(m, e);
  CURLcode result = CURLE_OK;
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) break;
    if (on_progress(&x, 0, 0, 0, 0) != 0) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    long wait_ms = 50;
    curl_multi_timeout(m, &wait_ms);
    if (wait_ms < 0 || wait_ms > 50) wait_ms = 50;
    if (wait_ms > 0) curl_multi_poll(m, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
  if (running == 0) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left))
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  curl_multi_remove_handle(m, e);
  return result;
}

}  // namespace

// Glue between curl's read callbacks and a BodySource.
struct SourceGlue {
  Transfer* transfer;
  BodySource* source;

  static std::size_t read(char* buffer, std::size_t size, std::size_t n, void* arg) {
    auto* g = static_cast<SourceGlue*>(arg);
    auto got = g->source->read(reinterpret_cast<std::uint8_t*>(buffer), size * n);
    if (!got) {
      if (!g->transfer->source_error_) g->transfer->source_error_ = std::move(got.error());
      return CURL_READFUNC_ABORT;
    }
    return *got;
  }
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* g = static_cast<SourceGlue*>(arg);
    if (offset == 0 && origin == SEEK_SET && g->source->rewind()) return CURL_SEEKFUNC_OK;
    return CURL_SEEKFUNC_CANTSEEK;
  }
  static void release(void* arg) { delete static_cast<SourceGlue*>(arg); }
};

Transfer::Transfer(HttpClient& client) : client_(client), easy_(detail::ClientAccess::new_easy(client)) {}

Transfer::~Transfer() = default;

void Transfer::force_form() {
  if (form_ == nullptr) form_.reset(curl_mime_init(easy_.get()));
}

curl_mimepart* Transfer::add_part(const std::string& name) {
  force_form();
  curl_mimepart* part = curl_mime_addpart(form_.get());
  curl_mime_name(part, name.c_str());
  return part;
}

void Transfer::add_text_part(const std::string& name, std::string_view value) {
  curl_mime_data(add_part(name), value.data(), value.size());
}

Result<void> Transfer::add_bytes_part(const std::string& name, std::span<const std::uint8_t> data,
                                      const std::string& filename, const std::string& mime) {
  curl_mimepart* part = add_part(name);
  curl_mime_data(part, reinterpret_cast<const char*>(data.data()), data.size());
  curl_mime_filename(part, filename.c_str());
  if (curl_mime_type(part, mime.c_str()) != CURLE_OK) return fail("builder error");
  return {};
}

Result<void> Transfer::add_stream_part(const std::string& name, BodySource& source,
                                       std::uint64_t length, const std::string& filename,
                                       const std::string& mime) {
  curl_mimepart* part = add_part(name);
  auto* glue = new SourceGlue{this, &source};
  curl_mime_data_cb(part, static_cast<curl_off_t>(length), &SourceGlue::read, &SourceGlue::seek,
                    &SourceGlue::release, glue);
  curl_mime_filename(part, filename.c_str());
  if (curl_mime_type(part, mime.c_str()) != CURLE_OK) return fail("builder error");
  return {};
}

Result<WebResponse> Transfer::run(std::uint64_t size) {
  if (easy_ == nullptr || !url_) return fail("builder error");
  CURL* e = easy_.get();
  const Limits& limits = client_.limits();
  Exchange x;
  x.limits = &limits;
  x.host = url_->host();
  x.path = url_->path();
  x.jar = cookies_ ? &client_.jar() : nullptr;
  x.body_on_success_only = body_on_success_only_;

  curl_easy_setopt(e, CURLOPT_CURLU, url_->handle());
  if (method_ == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }

  HeaderList list;
  auto append = [&](const std::string& line) { append_line(list, line); };
  for (const auto& [name, value] : headers_) append(header_line(name, value));
  // The exchange carries no header that the caller did not ask for beyond the client's
  // defaults: no "Expect: 100-continue" and no form-encoded content type for a plain body.
  if (!has_header(headers_, "Expect")) append("Expect:");
  if (body_ && !form_ && !has_header(headers_, "Content-Type")) append("Content-Type:");
  if (x.jar != nullptr && !has_header(headers_, "Cookie")) {
    if (auto cookie = x.jar->header_for(x.host, x.path, true)) append("Cookie: " + *cookie);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

  if (form_ != nullptr) {
    curl_easy_setopt(e, CURLOPT_MIMEPOST, form_.get());
  } else if (body_) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS,
                     body_->empty() ? "" : reinterpret_cast<const char*>(body_->data()));
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_send);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &x);

  auto start = Clock::now();
  x.deadline = start + limits.send_base + limits.per_32k * static_cast<long long>(size >> 15);
  CURLcode rc = drive(client_, e, x);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);

  bool unread_failure =
      body_on_success_only_ && x.head_done && (x.status < 200 || x.status > 299);
  if (rc == CURLE_OK || unread_failure) {
    WebResponse r;
    r.status = static_cast<std::uint16_t>(x.status);
    r.headers = collect_headers(x.raw_headers);
    if (!unread_failure) r.body = raw_body_ ? std::string(x.body) : utf8_lossy(x.body);
    return r;
  }
  if (source_error_) return fail(*source_error_);
  switch (x.abort) {
    case Abort::Deadline:
    case Abort::PieceGap:
    case Abort::Resend:
      return fail(std::string(UNREACHABLE));
    case Abort::TooLarge:
      return fail("response body too large");
    case Abort::None:
      break;
  }
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SEND_ERROR:
    case CURLE_PROXY:
      return fail(std::string(UNREACHABLE));
    case CURLE_BAD_CONTENT_ENCODING:
      return fail("error decoding response body");
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return fail("builder error");
    default:
      // The connection broke: before any answer it counts as not reaching the service.
      if (!x.head_done) return fail(std::string(UNREACHABLE));
      return fail("request or response body error");
  }
}

}  // namespace quillmere::net
