// The outside account a test's own mail server serves, as the tests store it.
#pragma once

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

}  // namespace quillmere::testing
