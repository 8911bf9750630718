// The SMTP client: one submission of given message bytes with a given envelope.
//
//   SmtpTransport t = QM_TRY(build_transport(host, 587, "starttls", user, password, pin));
//   auto sent = submit(t, {"me@example.org", {"you@example.org"}}, message_bytes);
//   if (!sent) return fail(send_error(sent.error()));   // "permanent: ..." or "send failed: ..."
//
// The dialogue: greeting, EHLO localhost, STARTTLS when the mode asks for it (a server that
// does not offer it fails the send), EHLO again, AUTH PLAIN or else AUTH LOGIN (the client
// always authenticates), MAIL FROM, RCPT TO for each recipient, DATA with the bytes
// dot-stuffed and every line ending made CR LF, QUIT. Each step is bounded by the command
// time-out (60 s); the message bytes by the same time as an idle limit, so a slow link that
// keeps moving carries a large message. A reply of the server that refuses a step fails with "{code} {text}" and
// carries the reply code (reply_code); a 5xx reply at any stage is permanent. Once the whole
// message and its final dot have gone, a failure without the server's reply (it closed, it
// answered too late, its reply could not be read) says "...; the message may already have been
// delivered" (kMayHaveBeenDelivered): the server may have taken it, and a retry may deliver it
// twice.
//
// TLS: TLS 1.2 or later. Without a pinned certificate the server's chain must lead to a trusted
// root and match the host; a pinned certificate is one more trust anchor beside the roots: a
// chain that ends at it is accepted without a host-name match, one that ends at a root must
// match the host. Validity is checked either way. Blocking: run on a worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "mail/transport/tls.hpp"
#include "mail/transport/verifiers.hpp"

namespace quillmere::mail::smtp {

enum class Security : std::uint8_t { Tls, StartTls, None };

inline constexpr std::string_view kMayHaveBeenDelivered =
    "the message may already have been delivered";

struct SmtpTransport {
  std::string host;
  std::uint16_t port = 0;
  Security security = Security::None;
  std::string username;
  base::SecretString password;
  TlsConfig tls;
  std::chrono::milliseconds timeout{60000};
};

// The roots with a pinned certificate as one more anchor (see above).
class AnchorCertVerifier final : public CertVerifier {
 public:
  AnchorCertVerifier(std::string roots_file, std::optional<base::Bytes> pinned_der)
      : roots_file_(std::move(roots_file)), pinned_der_(std::move(pinned_der)) {}
  std::string describe() const override;
  Result<void> verify(const PresentedCerts& presented) override;

 private:
  std::string roots_file_;
  std::optional<base::Bytes> pinned_der_;
};

// The client for the account's outgoing server. The pinned certificate (ignored when empty) is
// read first: "stored certificate for this account is unusable: {}"; then the mode, exactly:
// "tls", "starttls" or "none", else "unknown SMTP security mode: {}".
Result<SmtpTransport> build_transport(const std::string& host, std::uint16_t port,
                                      std::string_view security, const std::string& username,
                                      const base::SecretString& password,
                                      const std::optional<base::Bytes>& pinned,
                                      const std::string& roots_file =
                                          RootsCertVerifier::kSystemBundle);

struct Envelope {
  std::string from;
  std::vector<std::string> recipients;
};

Result<void> submit(const SmtpTransport& transport, const Envelope& envelope,
                    std::string_view message);

// The server's reply code of a refused step, nothing for other failures.
std::optional<int> reply_code(const Error& e);
// "permanent: {}" for a 5xx reply, "send failed: {}" for everything else.
std::string send_error(const Error& e);

// The bytes as DATA carries them: CR LF line ends (a bare LF or CR becomes CR LF), a leading dot
// doubled, and the final line ended.
std::string dot_stuffed(std::string_view message);

}  // namespace quillmere::mail::smtp
