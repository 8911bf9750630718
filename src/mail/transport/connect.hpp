// Opening a connection to an incoming mail server by the account's security mode.
//
//   auto deadline = Clock::now() + 20s;
//   MailStream s = QM_TRY(connect_mail_stream(host, port, "starttls", pin, deadline));
//
// Modes, compared exactly: "tls" (TLS from the first byte), "starttls" (plain greeting, then the
// upgrade; the greeting is consumed), "none" (plain TCP); any other value fails with
// "unknown security mode: {}" before anything is opened. Failures are chains whose outermost
// message is the one a command answers: "connect {}:{}", "TLS handshake", "STARTTLS handshake",
// "unexpected IMAP greeting: {}", "STARTTLS refused: {}", ... A deadline bounds the whole open:
// resolution, TCP, the dialogue and the handshake; run it through run_stage for the
// "{} timed out after {}s" text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mail/transport/stream.hpp"
#include "mail/transport/tls.hpp"

namespace quillmere::mail {

enum class Dialogue : std::uint8_t { Imap, Pop3 };

using PinnedCert = std::optional<std::vector<std::uint8_t>>;
using Deadline = std::optional<Clock::time_point>;

// TCP to the first resolved address that answers; "connect {}:{}" around the failure.
Result<MailStream> open_tcp(const std::string& host, std::uint16_t port, Deadline deadline = {});

Result<MailStream> connect_mail_stream(const std::string& host, std::uint16_t port,
                                       std::string_view security, const PinnedCert& pinned,
                                       Deadline deadline = {});
// The same with the TLS settings given (the probe's capturing verifier, other roots).
Result<MailStream> connect_mail_stream_with(const std::string& host, std::uint16_t port,
                                            std::string_view security, const TlsConfig& tls,
                                            Deadline deadline = {});

// Plain greeting, the upgrade command ("A001 STARTTLS" or "STLS"), then the handshake on the
// same connection. The upgrade proceeds only on a tagged (IMAP) or plain (POP3) OK.
Result<MailStream> starttls_upgrade(const std::string& host, std::uint16_t port,
                                    const PinnedCert& pinned, Dialogue dialogue,
                                    Deadline deadline = {});
Result<MailStream> starttls_upgrade_with(const std::string& host, std::uint16_t port,
                                         const TlsConfig& tls, Dialogue dialogue,
                                         Deadline deadline = {});

// "{} timed out after {}s" with the label and the limit (whole seconds; a fraction of a
// second is written as a decimal).
std::string timed_out_text(std::string_view label, std::chrono::milliseconds limit);

// Runs one stage under its limit: `step` receives the deadline; a step that ran out of time
// fails with timed_out_text, any other outcome passes through unchanged.
template <class F>
auto run_stage(std::string_view label, std::chrono::milliseconds limit, F&& step)
    -> decltype(step(Clock::time_point{})) {
  auto r = step(Clock::now() + limit);
  if (!r && is_timeout(r.error())) return fail(timed_out_text(label, limit));
  return r;
}

}  // namespace quillmere::mail
