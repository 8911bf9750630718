/*
 * Drives a mail connection's asynchronous socket and TLS operations as blocking calls. Each
 * network step starts an operation whose handler fills locals of the calling method, then
 * Impl::wait runs the private event loop until the handler has set its flag or a time limit
 * passes. connect comes first, start_tls may follow on the same socket, and read_some and
 * write_all then choose between TLS and plain TCP by whether tls is set. A passed limit marks the
 * Impl expired for good, and later network steps answer with that same time-out. The certificate
 * decision runs inside the handshake through VerifyHook, which carries the verifier's reason back
 * out.
 */
#include "mail/transport/stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "records/sharing.hpp"

namespace quillmere::mail {
namespace {

using asio::ip::tcp;

// The system's text with its number, as the operating system reports it; TLS failures as the
// TLS library describes them.
Error io_error(const asio::error_code& ec) {
  // Only the system category gets the number, as in "Connection refused (os error 111)" on Linux;
  // resolver and TLS errors belong to other categories and keep their bare text.
  if (ec.category() == asio::system_category())
    return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")", ErrorKind::Io,
                 ec.value());
  return Error(ec.message(), ErrorKind::Io, ec.value());
}

Error timeout_error() { return Error("timed out", ErrorKind::Network, kTimedOutCode); }

// A TLS peer that drops the connection without close_notify yields stream_truncated, so that
// counts as the end just as a plain close does.
bool is_end_of_stream(const asio::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

Bytes der_of(X509* cert) {
  // The first call only measures. The second writes and advances the pointer it is given, hence
  // the separate p. A certificate that cannot be encoded gives empty bytes.
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

}  // namespace

std::string seconds_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  // Adding 1000 keeps the leading zeros of the fraction: 1050 ms leaves 50, which becomes "1050",
  // then "050", then "05" once trimmed, so the result is "1.05".
  std::string frac = std::to_string(1000 + ms % 1000).substr(1);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac;
}

bool is_timeout(const Error& e) {
  // The kind is tested along with the code because io_error stores the system's own numbers in
  // code under ErrorKind::Io. A connection attempt that the system itself gave up on is therefore
  // not a time-out here.
  return e.kind() == ErrorKind::Network &&
         (e.code() == kTimedOutCode || e.code() == kIdleTimedOutCode);
}
bool is_idle_timeout(const Error& e) {
  return e.kind() == ErrorKind::Network && e.code() == kIdleTimedOutCode;
}

// The certificate decision of one handshake, handed to OpenSSL's verification hook.
struct VerifyHook {
  // Borrowed; Impl::verifier holds the ownership.
  CertVerifier* verifier = nullptr;
  std::string server_name;
  // OpenSSL's callback can return only a number, so the reason for a refusal waits here for
  // start_tls.
  std::optional<Error> refusal;
};

// Lives on the heap so that its address survives a move of MailStream: tls refers to sock, and
// OpenSSL holds a pointer to hook. Members are destroyed in reverse order, so tls goes before
// ssl_ctx and sock, and sock before io; keep that order when adding fields.
struct MailStream::Impl {
  asio::io_context io;
  tcp::socket sock{io};
  std::unique_ptr<asio::ssl::context> ssl_ctx;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  std::shared_ptr<CertVerifier> verifier;  // kept alive for the connection
  VerifyHook hook;
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> idle = kIdleLimit;
  bool expired = false;
  bool idle_expired = false;
  // The peer closed. The socket's reactor is told of new data only once, so a read after the
  // end would wait for an event that never comes: every later read answers the end at once.
  bool at_end = false;

  // The error of a step that ran out of time.
  Error expiry() const {
    if (idle_expired)
      return Error("connection idle for " + seconds_text(*idle) + "s", ErrorKind::Network,
                   kIdleTimedOutCode);
    return timeout_error();
  }

  // Runs the event loop until `done`; false when the deadline or the idle limit came first (the
  // socket is then closed and the pending step has finished with an abort). Every handler that
  // runs is progress on the connection and starts the idle limit over.
  bool wait(const bool& done) {
    // A loop that ran out of work in an earlier step stays stopped, and would run nothing, until
    // it is restarted.
    io.restart();
    auto limit = [&] {
      std::optional<Clock::time_point> until = deadline;
      bool by_idle = false;
      if (idle) {
        auto t = Clock::now() + *idle;
        // The earlier limit wins and a tie goes to the deadline: with 20 s left and an idle limit
        // of 120 s the deadline ends the step, with 300 s left the idle limit does.
        if (!until || t < *until) {
          until = t;
          by_idle = true;
        }
      }
      return std::pair(until, by_idle);
    };
    auto [until, by_idle] = limit();
    while (!done) {
      if (until) {
        if (io.run_one_until(*until) == 0) {
          // Zero handlers run is no proof of a time-out by itself, so the flag and the clock
          // decide.
          if (done || Clock::now() < *until) continue;
          expired = true;
          idle_expired = by_idle;
          asio::error_code ignored;
          sock.close(ignored);
          // The pending handler refers to locals of the calling method, so it has to run before
          // this returns.
          io.restart();
          io.run();
          return false;
        }
        std::tie(until, by_idle) = limit();
      } else if (io.run_one() == 0) {
        break;
      }
    }
    return true;
  }
};

MailStream::MailStream() : impl_(std::make_unique<Impl>()) {}
MailStream::~MailStream() = default;
// A moved-from stream has no Impl, so it may only be assigned to or destroyed.
MailStream::MailStream(MailStream&&) noexcept = default;
MailStream& MailStream::operator=(MailStream&&) noexcept = default;

// wait reads the deadline when a step starts, so a new value counts from the next step; it does
// not revive a stream that has expired.
void MailStream::set_deadline(std::optional<Clock::time_point> deadline) {
  impl_->deadline = deadline;
}
std::optional<Clock::time_point> MailStream::deadline() const { return impl_->deadline; }
void MailStream::set_idle_limit(std::optional<std::chrono::milliseconds> limit) {
  impl_->idle = limit;
}
std::optional<std::chrono::milliseconds> MailStream::idle_limit() const { return impl_->idle; }
bool MailStream::expired() const { return impl_->expired; }
bool MailStream::is_tls() const { return impl_->tls != nullptr; }

// Resolves the name, then tries the addresses one after another. The deadline covers the whole
// call while the idle limit starts afresh for each wait, and a time-out ends the call without
// trying the remaining addresses.
Result<void> MailStream::connect(const std::string& host, std::uint16_t port) {
  Impl& m = *impl_;
  if (m.expired) return fail(m.expiry());
  tcp::resolver resolver(m.io);
  bool done = false;
  asio::error_code rec;
  tcp::resolver::results_type results;
  resolver.async_resolve(host, std::to_string(port),
                         [&](const asio::error_code& e, tcp::resolver::results_type r) {
                           rec = e;
                           results = std::move(r);
                           done = true;
                         });
  if (!m.wait(done)) return fail(m.expiry());
  if (rec) return fail(io_error(rec));
  if (results.empty()) return fail("could not resolve to any address");
  Error last("could not resolve to any address");
  for (const auto& entry : results) {
    asio::error_code ec;
    // async_connect opens a closed socket for the endpoint's own protocol; one left open by a
    // failed IPv6 attempt could not serve an IPv4 address.
    if (m.sock.is_open()) m.sock.close(ec);
    done = false;
    m.sock.async_connect(entry.endpoint(), [&](const asio::error_code& e) {
      ec = e;
      done = true;
    });
    if (!m.wait(done)) return fail(m.expiry());
    if (!ec) return {};
    last = io_error(ec);
  }
  asio::error_code ignored;
  m.sock.close(ignored);
  return fail(std::move(last));
}

Result<void> MailStream::start_tls(const TlsConfig& config, const std::string& server_name) {
  Impl& m = *impl_;
  if (m.expired) return fail(m.expiry());
  // The versions, the verify mode and the callback go on the context before the stream is created,
  // because an SSL object takes its settings from the context at that moment.
  m.ssl_ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = m.ssl_ctx->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  m.verifier = config.verifier;
  m.hook = VerifyHook{m.verifier.get(), server_name, std::nullopt};
  // In this mode a 0 from the callback ends the handshake; with SSL_VERIFY_NONE a client would
  // carry on regardless.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(
      ctx,
      [](X509_STORE_CTX* store_ctx, void* arg) -> int {
        auto* hook = static_cast<VerifyHook*>(arg);
        PresentedCerts presented;
        presented.server_name = hook->server_name;
        if (X509* leaf = X509_STORE_CTX_get0_cert(store_ctx)) presented.leaf_der = der_of(leaf);
        // OpenSSL's list holds the leaf as well, so entries equal to leaf_der are left out of the
        // intermediates.
        if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store_ctx)) {
          for (int i = 0; i < sk_X509_num(chain); ++i) {
            Bytes der = der_of(sk_X509_value(chain, i));
            if (der != presented.leaf_der) presented.intermediates_der.push_back(std::move(der));
          }
        }
        if (!hook->verifier) {
          hook->refusal = Error("no certificate verifier");
          X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
          return 0;
        }
        auto r = hook->verifier->verify(presented);
        if (r) {
          X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
          return 1;
        }
        hook->refusal = std::move(r.error());
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
      },
      &m.hook);

  m.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(m.sock, *m.ssl_ctx);
  SSL* ssl = m.tls->native_handle();
  // The server name goes out only when it is a DNS name; an address is never sent as one.
  if (!is_ip_address(server_name)) SSL_set_tlsext_host_name(ssl, server_name.c_str());

  bool done = false;
  asio::error_code ec;
  m.tls->async_handshake(asio::ssl::stream_base::client, [&](const asio::error_code& e) {
    ec = e;
    done = true;
  });
  if (!m.wait(done)) {
    m.tls.reset();
    return fail(m.expiry());
  }
  if (ec) {
    // The error queue belongs to the thread, and leftovers could be taken for the failure of a
    // later TLS call.
    ERR_clear_error();
    m.tls.reset();
    // The refusal goes first because ec then holds only the library's general verification
    // failure.
    if (m.hook.refusal) return fail(std::move(*m.hook.refusal));
    if (is_end_of_stream(ec)) return fail(Error("connection closed during the TLS handshake"));
    return fail(io_error(ec));
  }
  return {};
}

Result<std::size_t> MailStream::read_some(std::span<std::uint8_t> buf) {
  Impl& m = *impl_;
  if (m.expired) return fail(m.expiry());
  // An empty buffer also gives 0, so a caller that reads 0 as the end must pass room for at least
  // one byte.
  if (buf.empty() || m.at_end) return std::size_t{0};
  bool done = false;
  asio::error_code ec;
  std::size_t n = 0;
  auto handler = [&](const asio::error_code& e, std::size_t k) {
    ec = e;
    n = k;
    done = true;
  };
  if (m.tls)
    m.tls->async_read_some(asio::buffer(buf.data(), buf.size()), handler);
  else
    m.sock.async_read_some(asio::buffer(buf.data(), buf.size()), handler);
  if (!m.wait(done)) return fail(m.expiry());
  if (ec) {
    if (is_end_of_stream(ec)) {
      m.at_end = true;
      return n;
    }
    return fail(io_error(ec));
  }
  return n;
}

Result<void> MailStream::write_all(std::span<const std::uint8_t> data) {
  Impl& m = *impl_;
  if (m.expired) return fail(m.expiry());
  if (data.empty()) return {};
  bool done = false;
  asio::error_code ec;
  std::size_t n = 0;
  auto handler = [&](const asio::error_code& e, std::size_t k) {
    ec = e;
    n = k;
    done = true;
  };
  if (m.tls)
    asio::async_write(*m.tls, asio::buffer(data.data(), data.size()), handler);
  else
    asio::async_write(m.sock, asio::buffer(data.data(), data.size()), handler);
  // async_write runs a handler for each partial write, and each one restarts the idle limit, so a
  // large message on a slow line is bounded by the deadline alone.
  if (!m.wait(done)) return fail(m.expiry());
  if (ec) return fail(io_error(ec));
  if (n != data.size()) return fail(Error("failed to write whole buffer", ErrorKind::Io, 0));
  return {};
}

void MailStream::close() {
  asio::error_code ignored;
  impl_->sock.close(ignored);
}

// Each byte is a read of its own and restarts the idle limit, so only the deadline bounds a line
// that trickles in. If the stream ends in mid-line, the part received is returned without a line
// ending.
Result<std::string> read_reply_line(MailStream& stream) {
  constexpr std::size_t kMaxLine = 65536;
  std::vector<std::uint8_t> line;
  std::uint8_t byte = 0;
  for (;;) {
    std::size_t n = QM_TRY(stream.read_some(std::span(&byte, 1)));
    if (n == 0) break;
    line.push_back(byte);
    if (byte == '\n') break;
    // The line feed is tested first, so 65,536 bytes followed by one still pass; a 65,537th byte
    // of another kind fails.
    if (line.size() > kMaxLine) return fail("reply line too long");
  }
  return records::lossy_utf8({reinterpret_cast<const char*>(line.data()), line.size()});
}

}  // namespace quillmere::mail
