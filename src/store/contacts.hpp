// The address book as the service holds it (one encrypted blob per contact, with a flag for
// local changes not yet pushed) and the contacts' public keys by address.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"

namespace quillmere::store {

struct ContactRow {
  std::string id;
  std::string blob;
  std::string updated_at;
  bool pending = false;
};

struct ContactRowInput {
  std::string id;
  std::string blob;
  std::string updated_at;
};

struct ContactKeyInput {
  std::string email;
  std::string public_key;
};

// Newest `updated_at` first.
Result<std::vector<ContactRow>> list_contacts(Connection& db);
// Brings the table in line with the server's complete list, in one transaction: listed rows are
// inserted or updated unless they have a pending local change, and rows the list lacks are
// deleted unless pending. Any number of rows.
Result<void> reconcile_contacts(Connection& db, const std::vector<ContactRowInput>& rows);
// Replaces the whole key set (addresses lower-cased; entries without a key skipped).
Result<void> replace_contact_keys(Connection& db, const std::vector<ContactKeyInput>& keys);
Result<std::optional<std::string>> contact_key_for_email(Connection& db, std::string_view email);

// The Unicode lower-case mapping of the whole text (context-sensitive, root locale).
std::string lower_case_address(std::string_view email);

}  // namespace quillmere::store
