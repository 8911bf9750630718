// The whole configuration of an outside mail account: the argument `account` of
// store_add_external_account and store_update_external_account, and the account as the store
// hands it to the mail code. Never written out: the account list returns a different row
// without the passwords.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.hpp"
#include "records/record.hpp"
#include "records/sharing.hpp"

namespace quillmere::records {

// Protocol, security modes and ports are stored as given; the mail code judges them when it
// connects. A key `id` inside the record is not a member and is ignored.
struct ExternalAccountInput {
  std::string label;
  std::string email;
  std::string protocol;  // "imap" or "pop3"
  std::string inHost;
  std::int64_t inPort = 0;
  std::string inSecurity;  // "tls", "starttls" or "none"
  std::string inUsername;
  base::SecretString inPassword;  // empty on an update: keep the stored one
  std::string smtpHost;
  std::int64_t smtpPort = 0;
  std::string smtpSecurity;
  std::string smtpUsername;
  base::SecretString smtpPassword;
  // DER of a certificate the user chose to trust; taken from the commands only when the account
  // is added. An empty list is an empty certificate, not none. May be left off the array form.
  std::optional<std::vector<std::uint8_t>> tlsPinnedCert;
};
QM_RECORD_KEYS(ExternalAccountInput, label, email, protocol, inHost, inPort, inSecurity, inUsername,
               inPassword, smtpHost, smtpPort, smtpSecurity, smtpUsername, smtpPassword,
               (tlsPinnedCert, Default));

}  // namespace quillmere::records
