// The outside accounts the tests' own mail servers serve, as the tests store them: Dovecot and
// Postfix, or a scripted server on loopback.
#pragma once

#include <cstdint>
#include <string>

#include "base/secret.hpp"
#include "peers/mail_server.hpp"
#include "store/external_accounts.hpp"

namespace quillmere::testing {

// alice@localhost signing in as the server's user: IMAP over TLS with the server's certificate
// pinned, mail handed to its port 25 without TLS and without a password. A test changes what
// it needs before storing it.
inline store::ExternalAccountInput account_on(const MailServer& s, std::string label = "Outside") {
  store::ExternalAccountInput a;
  a.label = std::move(label);
  a.email = "alice@localhost";
  a.protocol = "imap";
  a.inHost = s.host();
  a.inPort = s.imaps_port();
  a.inSecurity = "tls";
  a.inUsername = s.user();
  a.inPassword = base::SecretString(s.password());
  a.smtpHost = s.host();
  a.smtpPort = 25;
  a.smtpSecurity = "none";
  a.smtpUsername = s.user();
  a.tlsPinnedCert = s.cert_der();
  return a;
}

// alice with the password "secret" on a scripted server's `port` on 127.0.0.1, without TLS;
// mail handed to port 25 there, also without TLS and without a password.
inline store::ExternalAccountInput plain_account(std::uint16_t port, std::string protocol = "imap",
                                                 std::string label = "Outside") {
  store::ExternalAccountInput a;
  a.label = std::move(label);
  a.email = "alice@localhost";
  a.protocol = std::move(protocol);
  a.inHost = "127.0.0.1";
  a.inPort = port;
  a.inSecurity = "none";
  a.inUsername = "alice";
  a.inPassword = base::SecretString("secret");
  a.smtpHost = "127.0.0.1";
  a.smtpPort = 25;
  a.smtpSecurity = "none";
  return a;
}

}  // namespace quillmere::testing
