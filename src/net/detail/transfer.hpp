// One HTTP exchange on the shared client (module internal).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "net/detail/curl.hpp"
#include "net/http_client.hpp"
#include "net/request.hpp"
#include "net/url.hpp"

namespace quillmere::net {

// Supplies the bytes of a streamed part or body. read() fills up to max bytes and returns how
// many (0 at the end), or an error that fails the request.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Result<std::size_t> read(std::uint8_t* out, std::size_t max) = 0;
  virtual bool rewind() = 0;
};

// The text without spaces and tabs at both ends, nor a line end.
std::string_view trim_header_space(std::string_view s);
// The request line of a header as libcurl takes it.
std::string header_line(const std::string& name, const std::string& value);
// The values of the Set-Cookie lines among a head's "name: value" lines, trimmed.
std::vector<std::string> set_cookie_values(const std::vector<std::string>& header_lines);

class Transfer {
 public:
  explicit Transfer(HttpClient& client);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool ok() const { return easy_ != nullptr; }

  // The request; the body memory must stay valid until run() returns.
  void set_method(std::string method) { method_ = std::move(method); }
  void set_url(ParsedUrl url) { url_ = std::move(url); }
  void add_header(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
  }
  void set_body(std::span<const std::uint8_t> body) { body_ = body; }
  void set_cookies(bool send) { cookies_ = send; }
  // The status decides first: an answer outside 200-299 is given with its head only, its body
  // left unread (so a broken or oversized body cannot hide the status).
  void set_body_on_success_only(bool on) { body_on_success_only_ = on; }
  // The body as the bytes that came, not decoded as text (images and other binary answers).
  void set_raw_body(bool on) { raw_body_ = on; }

  // Multipart form parts, in order. A streamed part declares its length up front.
  void add_text_part(const std::string& name, std::string_view value);
  Result<void> add_bytes_part(const std::string& name, std::span<const std::uint8_t> data,
                              const std::string& filename, const std::string& mime);
  Result<void> add_stream_part(const std::string& name, BodySource& source, std::uint64_t length,
                               const std::string& filename, const std::string& mime);

  // Sends a multipart form even when it has no parts.
  void force_form();

  // Sends the request; `size` is what the send deadline grows with. The response body is
  // read whole.
  Result<WebResponse> run(std::uint64_t size);

 private:
  // A new named part of the form, the form made on first use.
  curl_mimepart* add_part(const std::string& name);

  HttpClient& client_;
  Easy easy_;
  // Freed before the handle that sends it.
  Mime form_;
  std::string method_ = "GET";
  std::optional<ParsedUrl> url_;
  Headers headers_;
  std::optional<std::span<const std::uint8_t>> body_;
  bool cookies_ = true;
  bool body_on_success_only_ = false;
  bool raw_body_ = false;
  std::optional<Error> source_error_;
  friend struct SourceGlue;
};

}  // namespace quillmere::net
