/*
 * Works on two tables through the caller's connection: share_wraps, read and rewritten as a whole
 * set, and pinned_keys, where a user name's row is inserted once and then only read.
 */
#include "store/share_wraps.hpp"

namespace quillmere::store {

Result<std::vector<ShareWrapRow>> list_share_wraps(Connection& db) {
  return db.query_all(
      "SELECT share_id,version,kind,owner_username,signer_username,share_fingerprint,wrapped\n"
      "FROM share_wraps ORDER BY share_id, version",
      as_row<ShareWrapRow>);
}

Result<void> replace_share_wraps(Connection& db, const std::vector<ShareWrapRow>& rows) {
  // An early return from any QM_TRY below skips the commit, so the delete doesn't last without its
  // inserts. Empty `rows` is no failure: it commits an empty table.
  auto tx = QM_TRY(Transaction::begin(db));
  QM_TRY(db.exec("DELETE FROM share_wraps"));
  auto insert = QM_TRY(db.prepare(
      "INSERT INTO share_wraps(share_id,version,kind,owner_username,signer_username,"
      "share_fingerprint,wrapped)\n"
      "VALUES(?1,?2,?3,?4,?5,?6,?7)"));
  // One prepared statement serves every row; SQLite refuses new bindings on a stepped statement
  // until it is reset.
  for (const auto& r : rows) {
    QM_TRY(insert.bind_all(r.share_id, static_cast<std::int64_t>(r.version), r.kind,
                           r.owner_username, r.signer_username, r.share_fingerprint, r.wrapped));
    QM_TRY(insert.run());
    insert.reset();
  }
  return tx.commit();
}

Result<std::optional<std::string>> pinned_key_armored(Connection& db, std::string_view username) {
  return db.query_optional("SELECT public_key_armored FROM pinned_keys WHERE username=?1",
                           [](Statement& s) { return s.text(0); }, username);
}

Result<bool> pin_signer_key(Connection& db, std::string_view username,
                            std::string_view fingerprint, std::string_view public_key_armored) {
  auto pinned = QM_TRY(db.query_optional("SELECT fingerprint FROM pinned_keys WHERE username=?1",
                                         [](Statement& s) { return s.text(0); }, username));
  // Only fingerprints are compared: with "A1" pinned, "B2" answers false and writes nothing, and
  // public_key_armored is not looked at.
  if (pinned) return *pinned == fingerprint;
  QM_TRY(db.execute(
      "INSERT INTO pinned_keys(username,fingerprint,public_key_armored,pinned_at) "
      "VALUES(?1,?2,?3,datetime('now'))",
      username, fingerprint, public_key_armored));
  return true;
}

}  // namespace quillmere::store
