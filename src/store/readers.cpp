/*
 * Runs fixed SELECTs on the connection given and converts the rows to values; the functions share
 * no state and call none of each other.
 */
#include "store/detail/readers.hpp"

namespace quillmere::store {

// The locked column is not in the baseline accounts table, so this needs a migrated store.
Result<std::vector<std::string>> locked_mailbox_ids(Connection& db) {
  return db.query_all("SELECT id FROM accounts WHERE locked <> 0",
                      [](Statement& s) { return s.text(0); });
}

// Oldest completion first; rowid settles the order of operations with the same done_at.
Result<std::vector<CompletedOp>> completed_ops(Connection& spool) {
  return spool.query_all(
      "SELECT op_id,kind,result_json FROM completed_ops ORDER BY done_at ASC, rowid ASC",
      as_row<CompletedOp>);
}

// An absent key gives an empty optional, not an error.
Result<std::optional<std::string>> query_kv_value(Connection& spool, std::string_view key) {
  return query_single(
      spool, "SELECT value FROM kv WHERE key=?1", [](Statement& s) { return s.text(0); }, key);
}

Result<std::optional<FileBasics>> query_file_basics(Connection& db, std::string_view file_id) {
  return query_single(db, "SELECT parent_id, headers_blob, size_bytes FROM files WHERE id=?1",
                      as_row<FileBasics>, file_id);
}

Result<std::optional<StagedBlob>> query_staged_blob(Connection& spool, std::string_view file_id) {
  return query_single(spool, "SELECT version, ciphertext FROM staged_blobs WHERE file_id=?1",
                      as_row<StagedBlob>, file_id);
}

}  // namespace quillmere::store
