// MailStream: one connection to a mail server, plain TCP or TLS over TCP, read and written as a
// byte stream by the protocol clients.
//
//   MailStream s;                                  // owns its own event loop and socket
//   s.set_deadline(Clock::now() + 20s);            // every step after this gives up then
//   s.set_idle_limit(120s);                        // and each step once nothing moves this long
//   QM_TRY(connect_tcp(s, "imap.example.org", 993));
//   QM_TRY(s.start_tls(config));
//   QM_TRY(s.write_all("A1 LOGOUT\r\n"));
//   std::size_t n = QM_TRY(s.read_some(buf));     // 0: the server closed the connection
//
// A stream belongs to one thread at a time; its calls block that thread until the step is done
// or the deadline passes. Every step is also bounded by the idle limit (kIdleLimit unless set
// otherwise): it fails once the connection has moved no bytes for that long, so a silent server
// cannot hold a caller, while a slow transfer that keeps moving goes on. When either passes the
// socket is closed, the step fails with a time-out error (is_timeout; is_idle_timeout for the
// idle limit, "connection idle for {}s") and the stream is unusable. Dropping the stream closes
// the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mail/transport/tls.hpp"

namespace quillmere::mail {

using Clock = std::chrono::steady_clock;

// Error codes of the time-out errors (ErrorKind::Network): the deadline, the idle limit.
inline constexpr int kTimedOutCode = 1001;
inline constexpr int kIdleTimedOutCode = 1002;
bool is_timeout(const Error& e);       // either
bool is_idle_timeout(const Error& e);  // the idle limit

// Whole seconds, or seconds with their decimal fraction ("20", "0.4").
std::string seconds_text(std::chrono::milliseconds d);

// How long a mail connection may move no bytes before the step waiting on it gives up.
inline constexpr std::chrono::milliseconds kIdleLimit{120000};

class MailStream {
 public:
  MailStream();
  ~MailStream();
  MailStream(MailStream&&) noexcept;
  MailStream& operator=(MailStream&&) noexcept;

  void set_deadline(std::optional<Clock::time_point> deadline);
  std::optional<Clock::time_point> deadline() const;
  // Nothing: no idle limit (the deadline alone bounds the steps).
  void set_idle_limit(std::optional<std::chrono::milliseconds> limit);
  std::optional<std::chrono::milliseconds> idle_limit() const;
  // True once a step ran out of time.
  bool expired() const;

  // Connects the socket to one of the resolved addresses, in order (the last failure kept).
  // "could not resolve to any address" when the name resolves to none.
  Result<void> connect(const std::string& host, std::uint16_t port);
  // Runs the TLS client handshake over the connected socket. Fails with the TLS client's
  // reason (the verifier's reason when the certificate was refused).
  Result<void> start_tls(const TlsConfig& config, const std::string& server_name);
  bool is_tls() const;

  // Reads what is there (at least one byte, at most buf.size()); 0 at the end of the stream.
  Result<std::size_t> read_some(std::span<std::uint8_t> buf);
  // Writes everything; a write that makes no progress fails.
  Result<void> write_all(std::span<const std::uint8_t> data);
  Result<void> write_all(std::string_view text) {
    return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Closes the socket (without a TLS close_notify).
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads one protocol line a byte at a time, so nothing after its line feed is taken from the
// connection; the text keeps its line ending and is empty at the end of the stream. Invalid
// UTF-8 becomes U+FFFD. A line longer than 65,536 bytes fails ("reply line too long").
Result<std::string> read_reply_line(MailStream& stream);

}  // namespace quillmere::mail
