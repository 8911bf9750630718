// The user's own outside mail accounts (IMAP or POP3 in, SMTP out) and their OpenPGP keys.
// Passwords, passphrases and the pinned certificate leave the store only through
// external_account and external_key, for the mail code; the listing carries none of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "records/account_input.hpp"
#include "records/results.hpp"
#include "store/db.hpp"

namespace quillmere::store {

// One account with its secrets, as the add and update commands pass it in and as the mail code
// reads it back; never written out.
using ExternalAccountInput = records::ExternalAccountInput;
// One account as the interface lists it.
using ExternalAccountRow = records::ExternalAccountRow;

struct ExternalKeyRow {
  base::SecretString pgp_private;  // still protected by its passphrase
  base::SecretString pgp_passphrase;
  std::string pgp_public;
};
QM_RECORD_KEYS(ExternalKeyRow, pgp_private, pgp_passphrase, pgp_public);

Result<std::optional<ExternalAccountInput>> external_account(Connection& db, std::string_view id);
// Oldest `created_at` first.
Result<std::vector<ExternalAccountRow>> list_external_accounts(Connection& db);
Result<void> insert_external_account(Connection& db, std::string_view id,
                                     const ExternalAccountInput& account);
// An empty password keeps the stored one while it would still go to the same host as the same
// user, over TLS (or over a plain connection it already went over); after a change of host or
// user, or a move from TLS to plain text, the stored password is cleared and must be entered
// again. The pinned certificate is kept while both hosts stay; the creation time never
// changes. An unknown id changes nothing.
Result<void> update_external_account(Connection& db, std::string_view id,
                                     const ExternalAccountInput& account);
// The record and, through the cascading reference, its key.
Result<void> delete_external_account(Connection& db, std::string_view id);
// The certificate the user chose to trust for the account's servers; none drops it.
Result<void> set_pinned_cert(Connection& db, std::string_view id,
                             const std::optional<Bytes>& cert_der);
// The account's key as given (still protected by its passphrase) with its public part.
Result<void> set_external_key(Connection& db, std::string_view account_id,
                              std::string_view private_key, std::string_view passphrase,
                              std::string_view public_key);
Result<void> delete_external_key(Connection& db, std::string_view account_id);
Result<std::optional<ExternalKeyRow>> external_key(Connection& db, std::string_view account_id);
// True when the account has a key.
Result<bool> external_key_count(Connection& db, std::string_view account_id);

}  // namespace quillmere::store
