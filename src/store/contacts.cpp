/*
 * Keeps the contact rows and a separate table of public keys by address. A contact's pending mark
 * shields local changes: reconciling with the server's list neither overwrites nor deletes a
 * pending row, and clearing the mark or promoting the contact to its server id ends that
 * protection. Keys are replaced as a whole set. Storing and looking up a key pass the address
 * through the same lower-casing, so both sides use one form.
 */
#include "store/contacts.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cctype>

#include "store/kv.hpp"

namespace quillmere::store {

// Goes from UTF-8 to UTF-16, lower-cases there and converts back. If ICU reports a failure at any
// step, such as malformed UTF-8, the original bytes are lower-cased one by one with tolower
// instead, so the caller gets a text either way.
std::string lower_case_address(std::string_view email) {
  auto ascii_fallback = [&] {
    std::string out(email);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  if (email.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  // With no buffer this call only measures. A buffer overflow status is its normal outcome, and
  // status must be set back to zero afterwards because ICU functions do nothing when handed a
  // failure.
  u_strFromUTF8(nullptr, 0, &len16, email.data(), static_cast<int32_t>(email.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return ascii_fallback();
  std::u16string in(static_cast<std::size_t>(len16), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(in.data(), len16, nullptr, email.data(), static_cast<int32_t>(email.size()),
                &status);
  if (U_FAILURE(status)) return ascii_fallback();

  // Lower-casing can lengthen the text: U+0130 becomes two units in the root locale. Nine of them
  // get a buffer of 17 but need 18, so the first call reports overflow with n = 18 and the second
  // runs with exactly that size.
  std::u16string lower(in.size() + 8, u'\0');
  status = U_ZERO_ERROR;
  int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), in.data(), len16, "",
                           &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.assign(static_cast<std::size_t>(n), u'\0');
    status = U_ZERO_ERROR;
    n = u_strToLower(lower.data(), n, in.data(), len16, "", &status);
  }
  if (U_FAILURE(status)) return ascii_fallback();

  int32_t len8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &len8, lower.data(), n, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return ascii_fallback();
  std::string out(static_cast<std::size_t>(len8), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8, nullptr, lower.data(), n, &status);
  if (U_FAILURE(status)) return ascii_fallback();
  return out;
}

Result<std::vector<ContactRow>> list_contacts(Connection& db) {
  return db.query_all(
      "SELECT id, blob, updated_at AS updatedAt, pending FROM contacts ORDER BY updated_at DESC",
      as_row<ContactRow>);
}

Result<void> upsert_contact(Connection& db, std::string_view id, std::string_view blob,
                            std::string_view updated_at, bool pending) {
  QM_TRY(db.execute(
      "INSERT INTO contacts(id, blob, updated_at, pending) VALUES(?1,?2,?3,?4)\n"
      "ON CONFLICT(id) DO UPDATE SET blob=?2, updated_at=?3, pending=?4",
      id, blob, updated_at, pending));
  return {};
}

Result<void> delete_contact(Connection& db, std::string_view id) {
  QM_TRY(db.execute("DELETE FROM contacts WHERE id=?1", id));
  return {};
}

Result<void> clear_contact_pending(Connection& db, std::string_view id) {
  QM_TRY(db.execute("UPDATE contacts SET pending=0 WHERE id=?1", id));
  return {};
}

Result<void> promote_contact(Connection& db, std::string_view local_id,
                             std::string_view server_id) {
  // The renamed row keeps its own blob and updated_at; a row that already had server_id is
  // removed, since the rename would otherwise break the unique id. An unknown local_id changes
  // nothing.
  QM_TRY(db.execute("UPDATE OR REPLACE contacts SET id=?2, pending=0 WHERE id=?1", local_id,
                    server_id));
  return {};
}

Result<void> reconcile_contacts(Connection& db, const std::vector<ContactRowInput>& rows) {
  auto tx = QM_TRY(Transaction::begin(db));
  // The WHERE turns a conflict with a pending row into no change instead of an error. If an id is
  // listed twice, the later entry wins.
  auto upsert = QM_TRY(db.prepare(
      "INSERT INTO contacts(id, blob, updated_at, pending) VALUES(?1,?2,?3,0)\n"
      "ON CONFLICT(id) DO UPDATE SET blob=?2, updated_at=?3\n"
      "WHERE contacts.pending = 0"));
  for (const auto& r : rows) {
    QM_TRY(upsert.bind_all(r.id, r.blob, r.updatedAt));
    QM_TRY(upsert.run());
    upsert.reset();
  }

  // The server's ids go through a temporary table rather than one parameter each, so a list of
  // any length works (a statement takes at most 32,766 parameters).
  QM_TRY(db.exec(
      "CREATE TEMP TABLE IF NOT EXISTS reconcile_contact_ids(id TEXT PRIMARY KEY);"
      "DELETE FROM temp.reconcile_contact_ids;"));
  auto add_id = QM_TRY(db.prepare("INSERT OR IGNORE INTO temp.reconcile_contact_ids(id) VALUES(?1)"));
  for (const auto& r : rows) {
    QM_TRY(add_id.bind_all(r.id));
    QM_TRY(add_id.run());
    add_id.reset();
  }
  // With a, b and c stored, b pending and only a listed, c is deleted and b stays. An empty list
  // deletes every contact that is not pending.
  auto deleted = QM_TRY(db.execute(
      "DELETE FROM contacts WHERE pending = 0 AND id NOT IN "
      "(SELECT id FROM temp.reconcile_contact_ids)"));
  QM_TRY(db.exec("DELETE FROM temp.reconcile_contact_ids"));
  if (deleted > 0) {
    log_deletion(db, "contact", static_cast<std::uint64_t>(deleted), DeletionReason::Replace,
                 "no longer on the server");
  }
  return tx.commit();
}

Result<void> replace_contact_keys(Connection& db, const std::vector<ContactKeyInput>& keys) {
  auto tx = QM_TRY(Transaction::begin(db));
  auto deleted = QM_TRY(db.execute("DELETE FROM contact_keys"));
  log_deletion(db, "contact_key", static_cast<std::uint64_t>(deleted), DeletionReason::Replace,
               "refreshed from server");
  // OR REPLACE handles addresses that become equal once lower-cased: of Ann and ANN the later key
  // is kept.
  auto insert =
      QM_TRY(db.prepare("INSERT OR REPLACE INTO contact_keys(email,public_key) VALUES(?1,?2)"));
  for (const auto& k : keys) {
    if (k.publicKey.empty()) continue;
    QM_TRY(insert.bind_all(lower_case_address(k.email), k.publicKey));
    QM_TRY(insert.run());
    insert.reset();
  }
  return tx.commit();
}

Result<std::optional<std::string>> contact_key_for_email(Connection& db, std::string_view email) {
  return db.query_optional("SELECT public_key FROM contact_keys WHERE email=?1",
                           [](Statement& s) { return s.text(0); }, lower_case_address(email));
}

}  // namespace quillmere::store
