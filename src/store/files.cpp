/*
 * Runs the SQL behind the drive's file and folder rows and keeps a file row in step with its
 * content, which sits inline in the row or in a file the row names. Rows come in through the
 * upsert functions, the small setters change single columns, and the cached name and type columns
 * hold only while headers_blob stays the same. A file leaves through trash and purge stamps, then
 * either clone_purged_file gives it a new live row or the delete functions drop row and content.
 * Disk files do not follow a database rollback, so the order of disk and row steps matters
 * wherever both change.
 */
#include "store/files.hpp"

#include <fmt/format.h>

#include "store/content.hpp"

namespace quillmere::store {

namespace {

// Flattens two kinds of nothing into one: no row for the id and a row whose column is NULL both
// come back as an empty optional. Callers that must tell them apart need required_row instead.
Result<std::optional<std::string>> single_text(Connection& db, std::string_view sql,
                                               std::string_view id) {
  auto v = QM_TRY(db.query_optional(
      sql, [](Statement& s) { return s.opt_text(0); }, id));
  if (!v) return std::nullopt;
  return *v;
}

// The one row a query must give; none is the database layer's no-row error.
template <class F>
auto required_row(Connection& db, std::string_view sql, F&& read, std::string_view id)
    -> Result<typename std::invoke_result_t<F&, Statement&>::value_type> {
  // The reader returns a Result, so the return type above unwraps it with value_type. Unlike
  // single_text, a missing row ends here as an error and never as an empty value.
  auto v = QM_TRY(db.query_optional(sql, read, id));
  if (!v) return fail(Error::database(101, "Query returned no rows"));
  return std::move(*v);
}

// An unknown id is an error here, not false, so clone_purged_file fails on it before it writes
// anything.
Result<bool> has_content(Connection& db, std::string_view id) {
  return required_row(
      db, fmt::format("SELECT {} FROM files WHERE id=?1", HAS_CONTENT_SQL),
      [](Statement& s) { return s.boolean(0); }, id);
}

}  // namespace

// The flag picks one of two fixed conditions, so no caller text enters the SQL. Purged files show
// up in the trash listing because mark_file_server_purged fills deleted_at as well.
Result<std::vector<FileRow>> list_files(Connection& db, bool trashed) {
  std::string sql = fmt::format(
      "SELECT id,parent_id AS parentId,headers_blob AS headersBlob,size_bytes AS sizeBytes,"
      "created_at AS createdAt,deleted_at AS deletedAt,{} AS hasContent, "
      "server_purged_at AS serverPurgedAt,version,name,content_type AS contentType,"
      "keep_offline AS keep FROM files WHERE {} "
      "ORDER BY created_at DESC",
      HAS_CONTENT_SQL, trashed ? "deleted_at IS NOT NULL" : "deleted_at IS NULL");
  return db.query_all(sql, as_row<FileRow>);
}

Result<std::vector<FileFolderRow>> list_file_folders(Connection& db) {
  return db.query_all(
      "SELECT id,parent_id AS parentId,headers_blob AS headersBlob,created_at AS createdAt,name,"
      "kind,keep_offline AS keep FROM file_folders "
      "WHERE deleted_at IS NULL ORDER BY created_at",
      as_row<FileFolderRow>);
}

Result<std::optional<std::string>> file_headers_blob(Connection& db, std::string_view file_id) {
  return single_text(db, "SELECT headers_blob FROM files WHERE id=?1", file_id);
}

Result<std::optional<std::string>> file_parent_id(Connection& db, std::string_view file_id) {
  return single_text(db, "SELECT parent_id FROM files WHERE id=?1", file_id);
}

Result<std::optional<std::string>> file_name(Connection& db, std::string_view file_id) {
  return single_text(db, "SELECT name FROM files WHERE id=?1", file_id);
}

Result<std::optional<std::string>> file_folder_headers_blob(Connection& db,
                                                            std::string_view folder_id) {
  return single_text(db, "SELECT headers_blob FROM file_folders WHERE id=?1", folder_id);
}

// Reads version and content state in one statement, so both values describe the same moment of the
// row.
Result<std::pair<std::int64_t, bool>> query_file_version_state(Connection& db,
                                                               std::string_view file_id) {
  return required_row(
      db, fmt::format("SELECT version, {} FROM files WHERE id=?1", HAS_CONTENT_SQL),
      [](Statement& s) -> Result<std::pair<std::int64_t, bool>> {
        return std::pair{QM_TRY(s.int64(0)), QM_TRY(s.boolean(1))};
      },
      file_id);
}

// Leaves headers_blob alone, so name and type must come from the headers the row holds now. A
// content type of none is written as NULL. The row count is dropped, here and in the other setters
// that return no number, so an unknown id still succeeds.
Result<void> set_file_manifest(Connection& db, std::string_view file_id, std::string_view name,
                               std::optional<std::string_view> content_type) {
  QM_TRY(db.execute("UPDATE files SET name=?2, content_type=?3 WHERE id=?1", file_id, name,
                    content_type));
  return {};
}

Result<void> set_file_folder_name(Connection& db, std::string_view folder_id,
                                  std::string_view name, std::optional<std::string_view> kind) {
  QM_TRY(db.execute("UPDATE file_folders SET name=?2, kind=?3 WHERE id=?1", folder_id, name, kind));
  return {};
}

// Hands back the row count, so a caller can notice a file that is not there.
Result<std::int64_t> set_file_size(Connection& db, std::string_view file_id,
                                   std::int64_t size_bytes) {
  return db.execute("UPDATE files SET size_bytes=?2 WHERE id=?1", file_id, size_bytes);
}

Result<void> set_file_parent(Connection& db, std::string_view file_id,
                             const std::optional<std::string>& parent_id) {
  QM_TRY(db.execute("UPDATE files SET parent_id=?2 WHERE id=?1", file_id, parent_id));
  return {};
}

Result<void> set_file_version(Connection& db, std::string_view file_id, std::int64_t version) {
  QM_TRY(db.execute("UPDATE files SET version=?2 WHERE id=?1", file_id, version));
  return {};
}

Result<void> set_file_deleted(Connection& db, std::string_view file_id,
                              const std::optional<std::string>& deleted_at) {
  QM_TRY(db.execute("UPDATE files SET deleted_at=?2 WHERE id=?1", file_id, deleted_at));
  return {};
}

Result<void> set_file_folder_deleted(Connection& db, std::string_view folder_id,
                                     const std::optional<std::string>& deleted_at) {
  QM_TRY(db.execute("UPDATE file_folders SET deleted_at=?2 WHERE id=?1", folder_id, deleted_at));
  return {};
}

Result<void> set_file_keep(Connection& db, std::string_view file_id, bool keep) {
  QM_TRY(db.execute("UPDATE files SET keep_offline=?2 WHERE id=?1", file_id, keep));
  return {};
}

Result<void> set_file_folder_keep(Connection& db, std::string_view folder_id, bool keep) {
  QM_TRY(db.execute("UPDATE file_folders SET keep_offline=?2 WHERE id=?1", folder_id, keep));
  return {};
}

// On conflict, created_at, keep_offline and server_purged_at keep their stored values, while an
// absent version overwrites the stored one with 0. The CASE expressions see the row as it was
// before the update: if the stored headers are "A" and "A" arrives, the cached name stays; if "B"
// arrives, name and content_type become NULL and must be read from the headers again.
Result<void> upsert_file(Connection& db, const FileUpsert& f) {
  QM_TRY(db.execute(
      "INSERT INTO files(id,parent_id,headers_blob,size_bytes,created_at,deleted_at,version) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7) "
      "ON CONFLICT(id) DO UPDATE SET parent_id=?2, headers_blob=?3, size_bytes=?4, "
      "deleted_at=?6, version=?7, "
      "name=CASE WHEN headers_blob=?3 THEN name ELSE NULL END, "
      "content_type=CASE WHEN headers_blob=?3 THEN content_type ELSE NULL END",
      f.id, f.parent_id, f.headers_blob, f.size_bytes, f.created_at, f.deleted_at,
      f.version.value_or(0)));
  return {};
}

// Differs from upsert_file in leaving deleted_at and version out of both halves: a new row gets
// the column defaults, and an existing row keeps what it has. Refreshing a trashed file this way
// therefore does not bring it back.
Result<void> upsert_local_file_row(Connection& db, std::string_view file_id,
                                   const std::optional<std::string>& parent_id,
                                   std::string_view headers_blob, std::int64_t size_bytes,
                                   std::string_view created_at) {
  QM_TRY(db.execute(
      "INSERT INTO files(id,parent_id,headers_blob,size_bytes,created_at) VALUES(?1,?2,?3,?4,?5) "
      "ON CONFLICT(id) DO UPDATE SET parent_id=?2, headers_blob=?3, size_bytes=?4, "
      "name=CASE WHEN headers_blob=?3 THEN name ELSE NULL END, "
      "content_type=CASE WHEN headers_blob=?3 THEN content_type ELSE NULL END",
      file_id, parent_id, headers_blob, size_bytes, created_at));
  return {};
}

// Uses the same comparison of old and new headers as upsert_file, with kind in the place of the
// content type. Since deleted_at is written on conflict too, passing none takes a trashed folder
// out of the trash.
Result<void> upsert_file_folder(Connection& db, std::string_view folder_id,
                                const std::optional<std::string>& parent_id,
                                std::string_view headers_blob, std::string_view created_at,
                                const std::optional<std::string>& deleted_at) {
  QM_TRY(db.execute(
      "INSERT INTO file_folders(id,parent_id,headers_blob,created_at,deleted_at) "
      "VALUES(?1,?2,?3,?4,?5) ON CONFLICT(id) DO UPDATE SET parent_id=?2, headers_blob=?3, "
      "deleted_at=?5, name=CASE WHEN headers_blob=?3 THEN name ELSE NULL END, "
      "kind=CASE WHEN headers_blob=?3 THEN kind ELSE NULL END",
      folder_id, parent_id, headers_blob, created_at, deleted_at));
  return {};
}

Result<void> upsert_local_file_folder(Connection& db, std::string_view folder_id,
                                      const std::optional<std::string>& parent_id,
                                      std::string_view headers_blob, std::string_view created_at) {
  QM_TRY(db.execute(
      "INSERT INTO file_folders(id,parent_id,headers_blob,created_at) VALUES(?1,?2,?3,?4) "
      "ON CONFLICT(id) DO UPDATE SET parent_id=?2, headers_blob=?3, "
      "name=CASE WHEN headers_blob=?3 THEN name ELSE NULL END, "
      "kind=CASE WHEN headers_blob=?3 THEN kind ELSE NULL END",
      folder_id, parent_id, headers_blob, created_at));
  return {};
}

// The row count goes to log_deletion, which writes nothing for 0, so deleting an unknown folder
// succeeds without a log record.
Result<void> delete_file_folder_row(Connection& db, std::string_view folder_id,
                                    DeletionReason reason) {
  auto rows = QM_TRY(db.execute("DELETE FROM file_folders WHERE id=?1", folder_id));
  log_deletion(db, "file_folder", static_cast<std::uint64_t>(rows), reason, folder_id);
  return {};
}

// The disk file goes first, while the row still names it. If that fails, the update does not run
// and the row keeps its content columns.
Result<void> clear_file_content(Connection& db, std::string_view file_id) {
  QM_TRY(remove_content_file(db, file_id));
  QM_TRY(db.execute(
      "UPDATE files SET content_ciphertext=NULL, content_path=NULL, content_len=NULL WHERE id=?1",
      file_id));
  return {};
}

// Clears name and content_type without comparing, even when the new headers equal the old ones;
// the upserts keep them in that case.
Result<void> set_file_headers(Connection& db, std::string_view file_id,
                              std::string_view headers_blob) {
  QM_TRY(db.execute("UPDATE files SET headers_blob=?2, name=NULL, content_type=NULL WHERE id=?1",
                    file_id, headers_blob));
  return {};
}

Result<void> set_file_folder_parent(Connection& db, std::string_view folder_id,
                                    const std::optional<std::string>& parent_id) {
  QM_TRY(db.execute("UPDATE file_folders SET parent_id=?2 WHERE id=?1", folder_id, parent_id));
  return {};
}

// Writes headers, name and kind in one statement, so the cached values never belong to other
// headers than the ones beside them.
Result<void> set_file_folder_manifest(Connection& db, std::string_view folder_id,
                                      std::string_view headers_blob, std::string_view name,
                                      const std::optional<std::string>& kind) {
  QM_TRY(db.execute("UPDATE file_folders SET headers_blob=?2, name=?3, kind=?4 WHERE id=?1",
                    folder_id, headers_blob, name, kind));
  return {};
}

// The row is written before the content is committed under its id. If the row cannot be written,
// the temporary file is not touched here.
Result<void> upsert_local_file(Connection& db, std::string_view file_id,
                               const std::optional<std::string>& parent_id,
                               std::string_view headers_blob, std::int64_t size_bytes,
                               std::string_view created_at,
                               const std::filesystem::path& temp_path) {
  QM_TRY(upsert_local_file_row(db, file_id, parent_id, headers_blob, size_bytes, created_at));
  return commit_content_file(db, file_id, temp_path);
}

// Content is removed while the row still exists; a failure there returns early, leaving the row in
// place and nothing logged.
Result<void> delete_file_row(Connection& db, std::string_view file_id, DeletionReason reason) {
  QM_TRY(remove_content_file(db, file_id));
  auto rows = QM_TRY(db.execute("DELETE FROM files WHERE id=?1", file_id));
  log_deletion(db, "file", static_cast<std::uint64_t>(rows), reason, file_id);
  return {};
}

// COALESCE keeps an earlier trash date: a file trashed at T1 and purged at T2 ends with deleted_at
// T1 and server_purged_at T2, while a live file gets T2 in both. The NULL test keeps the first
// purge stamp, so a repeated call changes nothing and returns 0, as does an unknown id.
Result<std::int64_t> mark_file_server_purged(Connection& db, std::string_view file_id) {
  return db.execute(
      "UPDATE files SET deleted_at = COALESCE(deleted_at, ?2), server_purged_at = ?2 "
      "WHERE id = ?1 AND server_purged_at IS NULL",
      file_id, rfc3339_now());
}

Result<ClonedFile> clone_purged_file(Connection& db, std::string_view old_id,
                                     std::string_view new_id) {
  if (!QM_TRY(has_content(db, old_id))) {
    return fail(
        "this file's contents were never downloaded to this device, so it cannot be "
        "restored");
  }
  // Read now, because the old row that holds this name is gone by the time its file is removed.
  auto old_path = QM_TRY(file_content_path(db, old_id));

  // The new row, its content and the removal of the old row commit together: a failure part way
  // leaves the purged file as it was, never a second live copy. The old content file is let go
  // only after the commit, so the content is never without a name that a row points at.
  std::string new_name = content_file_stem(new_id) + ".pgp";
  // Turns true only once the new row is inserted. If the insert fails, for example because new_id
  // is already taken, a file under new_name may belong to that other row and must stay.
  bool may_have_new_file = false;
  // Also leaves the file alone when old and new names are equal, since that would remove the only
  // copy. Its own failures are ignored so that the caller gets the error that stopped the attempt.
  auto undo_new_file = [&] {
    if (!may_have_new_file || (old_path && *old_path == new_name)) return;
    if (auto dir = blobs_dir(db)) (void)detail::unlink_content_name(db, *dir, new_name, new_id);
  };
  // Being a lambda, it sends every early return to the single check below, and its transaction
  // object is already destroyed when undo_new_file runs.
  auto attempt = [&]() -> Result<ClonedFile> {
    auto tx = QM_TRY(Transaction::begin(db));
    // The NULL stamps make the new row live, and the creation time carries over. Version, cached
    // name, content type and the keep mark are not copied and take the column defaults.
    QM_TRY(db.execute(
        "INSERT INTO files (id, parent_id, headers_blob, size_bytes, created_at, deleted_at, "
        "server_purged_at) SELECT ?2, parent_id, headers_blob, size_bytes, created_at, NULL, NULL "
        "FROM files WHERE id = ?1",
        old_id, new_id));
    may_have_new_file = true;
    QM_TRY(copy_file_content(db, old_id, new_id));
    // The row named a content file that is no longer on disk: nothing to restore from, and the
    // purged row stays for another try (its content may be supplied again).
    if (!QM_TRY(has_content(db, new_id))) {
      return fail(
          "this file's stored contents are missing from this device, so it cannot be "
          "restored");
    }
    // The query selects no id, so that member is left out of the row mapping and filled in by
    // hand.
    auto cloned =
        QM_TRY(required_row(db, "SELECT parent_id, headers_blob, size_bytes FROM files WHERE id=?1",
                            as_row<ClonedFile, &ClonedFile::id>, new_id));
    cloned.id = new_id;
    auto rows = QM_TRY(db.execute("DELETE FROM files WHERE id=?1", old_id));
    // Logged before the commit, so the record and the row's removal take effect together.
    log_deletion(db, "file", static_cast<std::uint64_t>(rows), DeletionReason::UserAction,
                 fmt::format("{} restored as {} (re-uploaded to the server)", old_id, new_id));
    QM_TRY(tx.commit());
    return cloned;
  };
  auto result = attempt();
  if (!result) {
    undo_new_file();
    return result;
  }
  // There is no old path when no content file was named, and equal names mean the new row now uses
  // that file. A failed removal is ignored, because the restore is already committed.
  if (old_path && *old_path != new_name) {
    if (auto dir = blobs_dir(db)) (void)detail::unlink_content_name(db, *dir, *old_path, old_id);
  }
  return result;
}

Result<std::int64_t> empty_file_trash(Connection& db) {
  // Names are collected first, since deleting the rows would lose them.
  auto names = QM_TRY(db.query_all(
      "SELECT content_path FROM files WHERE content_path IS NOT NULL AND deleted_at IS NOT NULL",
      [](Statement& s) { return s.text(0); }));
  if (!names.empty()) {
    // Looked up only when some trashed row names a file; a failure returns before any row is
    // deleted.
    auto dir = QM_TRY(blobs_dir(db));
    for (const auto& name : names) {
      if (!is_bare_content_name(name)) continue;
      // A file a live row still names (two rows sharing one name in an old store) stays.
      auto live = db.query_optional(
          "SELECT 1 FROM files WHERE content_path=?1 AND deleted_at IS NULL LIMIT 1",
          [](Statement& s) { return s.int64(0); }, name);
      // A failed lookup counts as still in use, so the file stays. If a trashed and a live row
      // both name one file, the lookup finds the live row and only the trashed row goes.
      if (!live || *live) continue;
      ::unlink((dir / name).c_str());
    }
  }
  // Takes purged files too, and rows with inline content, which disappears with the row.
  auto rows = QM_TRY(db.execute("DELETE FROM files WHERE deleted_at IS NOT NULL"));
  log_deletion(db, "file", static_cast<std::uint64_t>(rows), DeletionReason::UserAction,
               "local file trash emptied by the user");
  return rows;
}

}  // namespace quillmere::store
