/*
 * Logs document saves as doc_edits rows, where a NULL synced_at marks a save as still pending
 * until the sync call stamps it.
 */
#include "store/doc_edits.hpp"

#include "store/kv.hpp"

namespace quillmere::store {

Result<std::int64_t> insert_doc_edit(Connection& db, std::string_view file_id,
                                     std::int64_t base_version, std::string_view device) {
  QM_TRY(db.execute("INSERT INTO doc_edits(file_id,base_version,saved_at,device) VALUES(?1,?2,?3,?4)",
                    file_id, base_version, now_stamp(), device));
  // Read before any other insert on this connection, which would replace the value.
  return db.last_insert_rowid();
}

Result<std::int64_t> mark_doc_edits_synced(Connection& db, std::string_view file_id,
                                           std::int64_t new_version) {
  // Rows already stamped keep their version: saves marked with 5 stay at 5 when a later save is
  // marked with 6.
  return db.execute(
      "UPDATE doc_edits SET synced_at=?1, new_version=?2 WHERE file_id=?3 AND synced_at IS NULL",
      now_stamp(), new_version, file_id);
}

Result<std::vector<DocEditRow>> list_doc_edits(Connection& db, std::string_view file_id,
                                               std::int64_t limit) {
  // Newest goes by id, not saved_at, so equal stamps cannot blur the order.
  return db.query_all(
      "SELECT id,file_id AS fileId,base_version AS baseVersion,saved_at AS savedAt,"
      "synced_at AS syncedAt,new_version AS newVersion,device\n"
      "FROM doc_edits WHERE file_id=?1 ORDER BY id DESC LIMIT ?2",
      as_row<DocEditRow>, file_id, limit);
}

}  // namespace quillmere::store
