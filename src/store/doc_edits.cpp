#include "store/doc_edits.hpp"

#include "store/kv.hpp"

namespace quillmere::store {

Result<std::int64_t> insert_doc_edit(Connection& db, std::string_view file_id,
                                     std::int64_t base_version, std::string_view device) {
  QM_TRY(db.execute("INSERT INTO doc_edits(file_id,base_version,saved_at,device) VALUES(?1,?2,?3,?4)",
                    file_id, base_version, now_stamp(), device));
  return db.last_insert_rowid();
}

Result<std::int64_t> mark_doc_edits_synced(Connection& db, std::string_view file_id,
                                           std::int64_t new_version) {
  return db.execute(
      "UPDATE doc_edits SET synced_at=?1, new_version=?2 WHERE file_id=?3 AND synced_at IS NULL",
      now_stamp(), new_version, file_id);
}

Result<std::vector<DocEditRow>> list_doc_edits(Connection& db, std::string_view file_id,
                                               std::int64_t limit) {
  return db.query_all(
      "SELECT id,file_id,base_version,saved_at,synced_at,new_version,device\n"
      "FROM doc_edits WHERE file_id=?1 ORDER BY id DESC LIMIT ?2",
      [](Statement& s) -> Result<DocEditRow> {
        DocEditRow r;
        r.id = QM_TRY(s.int64(0));
        r.fileId = QM_TRY(s.text(1));
        r.baseVersion = QM_TRY(s.int64(2));
        r.savedAt = QM_TRY(s.text(3));
        r.syncedAt = QM_TRY(s.opt_text(4));
        r.newVersion = QM_TRY(s.opt_int64(5));
        r.device = QM_TRY(s.text(6));
        return r;
      },
      file_id, limit);
}

}  // namespace quillmere::store
