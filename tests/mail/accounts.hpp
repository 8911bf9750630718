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
  a.in_host = s.host();
  a.in_port = s.imaps_port();
  a.in_security = "tls";
  a.in_username = s.user();
  a.in_password = base::SecretString(s.password());
  a.smtp_host = s.host();
  a.smtp_port = 25;
  a.smtp_security = "none";
  a.smtp_username = s.user();
  a.tls_pinned_cert = s.cert_der();
  return a;
}

}  // namespace quillmere::testing
