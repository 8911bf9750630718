// The local copy of the user's drive: file rows (`files`) and folder rows (`file_folders`) with
// their encrypted headers, cached names, trash and purge stamps and keep-offline marks.
//
// Every operation runs on the caller's connection under the caller's store lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/results.hpp"
#include "store/db.hpp"
#include "store/kv.hpp"

namespace quillmere::store {

// A file and a folder of the drive as the file commands list them.
using FileRow = records::FileRow;
using FileFolderRow = records::FileFolderRow;

struct ClonedFile {
  std::string id;
  std::optional<std::string> parent_id;
  std::string headers_blob;
  std::int64_t size_bytes = 0;
};
QM_RECORD_KEYS(ClonedFile, id, parent_id, headers_blob, size_bytes);

// Live files (or, with `trashed`, files in the trash, purged ones included), newest first.
Result<std::vector<FileRow>> list_files(Connection& db, bool trashed);
// Live folders, oldest first.
Result<std::vector<FileFolderRow>> list_file_folders(Connection& db);

Result<std::optional<std::string>> file_headers_blob(Connection& db, std::string_view file_id);
Result<std::optional<std::string>> file_parent_id(Connection& db, std::string_view file_id);
Result<std::optional<std::string>> file_name(Connection& db, std::string_view file_id);
Result<std::optional<std::string>> file_folder_headers_blob(Connection& db,
                                                            std::string_view folder_id);
// (version, has content); a missing row is the no-row error.
Result<std::pair<std::int64_t, bool>> query_file_version_state(Connection& db,
                                                               std::string_view file_id);

// The cached name and type read from the headers.
Result<void> set_file_manifest(Connection& db, std::string_view file_id, std::string_view name,
                               std::optional<std::string_view> content_type);
Result<void> set_file_folder_name(Connection& db, std::string_view folder_id,
                                  std::string_view name, std::optional<std::string_view> kind);
// New headers drop the cached name and type.
Result<void> set_file_headers(Connection& db, std::string_view file_id,
                              std::string_view headers_blob);
Result<void> set_file_folder_parent(Connection& db, std::string_view folder_id,
                                    const std::optional<std::string>& parent_id);
Result<void> set_file_folder_manifest(Connection& db, std::string_view folder_id,
                                      std::string_view headers_blob, std::string_view name,
                                      const std::optional<std::string>& kind);

// Rows changed: 0 when there is no such file.
Result<std::int64_t> set_file_size(Connection& db, std::string_view file_id,
                                   std::int64_t size_bytes);
Result<void> set_file_parent(Connection& db, std::string_view file_id,
                             const std::optional<std::string>& parent_id);
Result<void> set_file_version(Connection& db, std::string_view file_id, std::int64_t version);
// The trash stamp; none brings the row back.
Result<void> set_file_deleted(Connection& db, std::string_view file_id,
                              const std::optional<std::string>& deleted_at);
Result<void> set_file_folder_deleted(Connection& db, std::string_view folder_id,
                                     const std::optional<std::string>& deleted_at);
Result<void> set_file_keep(Connection& db, std::string_view file_id, bool keep);
Result<void> set_file_folder_keep(Connection& db, std::string_view folder_id, bool keep);

// A file row as the service lists it. New headers drop the cached name and type.
struct FileUpsert {
  std::string id;
  std::optional<std::string> parent_id;
  std::string headers_blob;
  std::int64_t size_bytes = 0;
  std::string created_at;
  std::optional<std::string> deleted_at;
  std::optional<std::int64_t> version;  // none: 0
};
Result<void> upsert_file(Connection& db, const FileUpsert& f);
// Inserts or refreshes a file made on this device (its trash stamp and version stay).
Result<void> upsert_local_file_row(Connection& db, std::string_view file_id,
                                   const std::optional<std::string>& parent_id,
                                   std::string_view headers_blob, std::int64_t size_bytes,
                                   std::string_view created_at);
// A folder row as the service lists it; new headers drop the cached name and kind.
Result<void> upsert_file_folder(Connection& db, std::string_view folder_id,
                                const std::optional<std::string>& parent_id,
                                std::string_view headers_blob, std::string_view created_at,
                                const std::optional<std::string>& deleted_at);
// Inserts or refreshes a folder made on this device (its trash stamp stays).
Result<void> upsert_local_file_folder(Connection& db, std::string_view folder_id,
                                      const std::optional<std::string>& parent_id,
                                      std::string_view headers_blob, std::string_view created_at);
// Removes a folder row and logs the deletion.
Result<void> delete_file_folder_row(Connection& db, std::string_view folder_id,
                                    DeletionReason reason);
// Drops a file's stored content (inline or on disk) and keeps the row.
Result<void> clear_file_content(Connection& db, std::string_view file_id);

// Inserts or refreshes a file made on this device, then commits its content from `temp_path`.
Result<void> upsert_local_file(Connection& db, std::string_view file_id,
                               const std::optional<std::string>& parent_id,
                               std::string_view headers_blob, std::int64_t size_bytes,
                               std::string_view created_at,
                               const std::filesystem::path& temp_path);
// Removes the file's content, then its row, and logs the deletion.
Result<void> delete_file_row(Connection& db, std::string_view file_id, DeletionReason reason);
// Stamps a file purged by the service (and trashed, when it was live). Rows changed: 0 or 1.
Result<std::int64_t> mark_file_server_purged(Connection& db, std::string_view file_id);
// Gives a purged file's stored content a fresh live row under `new_id` and drops the old row.
Result<ClonedFile> clone_purged_file(Connection& db, std::string_view old_id,
                                     std::string_view new_id);
// Deletes every trashed file row with its content. Returns the number of rows deleted.
Result<std::int64_t> empty_file_trash(Connection& db);

}  // namespace quillmere::store
