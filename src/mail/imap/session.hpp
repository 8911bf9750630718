// Opening an IMAP session: connect and read the greeting, then log in, each a stage with its
// own time limit.
//
//   ImapClient client = QM_TRY(imap_open(host, port, security, pinned));
//   ImapSession session = QM_TRY(imap_authenticate(std::move(client), user, password));
//   ... session.client.run(...) ...
//   imap_logout(session);                     // outcome ignored
//
// Stage texts: "connect timed out after 20s", "greeting timed out after 20s", "login timed out
// after 20s"; "connection closed before greeting", "greeting read failed: {}",
// "login failed: {}". With "starttls" the greeting was read before the upgrade, so no second
// one is awaited. Blocking: run on a worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "mail/imap/client.hpp"
#include "mail/transport/connect.hpp"

namespace quillmere::mail::imap {

struct StageLimits {
  std::chrono::milliseconds connect{20000};
  std::chrono::milliseconds greeting{20000};
  std::chrono::milliseconds login{20000};
  // LOGOUT is bounded too, so a server that goes silent after the work cannot hold the caller.
  std::chrono::milliseconds logout{10000};
  // Every command after login: the connection may stay idle this long, whatever the command.
  std::chrono::milliseconds idle{kIdleLimit};
};

struct ImapSession {
  ImapClient client;
};

Result<ImapClient> imap_open(const std::string& host, std::uint16_t port,
                             std::string_view security, const PinnedCert& pinned,
                             const StageLimits& limits = {});
// The same with the TLS settings given (other roots for tests of the root path).
Result<ImapClient> imap_open_with(const std::string& host, std::uint16_t port,
                                  std::string_view security, const TlsConfig& tls,
                                  const StageLimits& limits = {});

// LOGIN with the user name and password quoted (or as literals when not ASCII). On a
// connection without TLS the password is never sent when the server announces LOGINDISABLED.
Result<ImapSession> imap_authenticate(ImapClient client, std::string_view user,
                                      const base::SecretString& password,
                                      const StageLimits& limits = {});

// Sends LOGOUT and waits for its completion within the limit; the outcome is ignored.
void imap_logout(ImapSession& session, const StageLimits& limits = {});

inline constexpr const char* kLoginDisabledText =
    "the server does not accept a password on a connection without encryption (LOGINDISABLED)";

}  // namespace quillmere::mail::imap
