// The address book as the service holds it (one encrypted blob per contact, with a flag for
// local changes not yet pushed) and the contacts' public keys by address.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/attachments_input.hpp"
#include "records/results.hpp"
#include "store/db.hpp"

namespace quillmere::store {

// A contact, a contact as the service lists it, and an address's key are the records of the
// contact commands.
using ContactRow = records::ContactRow;
using ContactRowInput = records::ContactRowInput;
using ContactKeyInput = records::ContactKeyInput;

// Newest `updated_at` first.
Result<std::vector<ContactRow>> list_contacts(Connection& db);
// Inserts a contact or replaces its card, time and pending mark.
Result<void> upsert_contact(Connection& db, std::string_view id, std::string_view blob,
                            std::string_view updated_at, bool pending);
Result<void> delete_contact(Connection& db, std::string_view id);
Result<void> clear_contact_pending(Connection& db, std::string_view id);
// A contact made here takes the id the service gave it (replacing a row already listed under
// that id) and is no longer pending.
Result<void> promote_contact(Connection& db, std::string_view local_id,
                             std::string_view server_id);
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
