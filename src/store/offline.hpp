// Keep-offline selection and content retention: which files and folders the user keeps on this
// device, which live files still lack content, and which stored contents may be dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/results.hpp"
#include "store/db.hpp"

namespace quillmere::store {

// The kept folders: live folders marked keep-offline or of kind "notesRoot", and every folder
// below one of them at any depth (trashed ones included). UNION ends a cycle of parents.
inline constexpr std::string_view KEPT_FOLDERS_CTE =
    "WITH RECURSIVE kept_folders(id) AS ( SELECT id FROM file_folders WHERE deleted_at IS NULL "
    "AND (keep_offline=1 OR kind='notesRoot') UNION SELECT f.id FROM file_folders f JOIN "
    "kept_folders k ON f.parent_id = k.id )";

inline constexpr std::string_view kDownloadAllKey = "files_download_all";

// What this device keeps offline: the files_download_all setting ("1"), the live files marked
// keep-offline, the kept folders, the folders to scan (kept ones, then others holding a kept
// file) and whether a kept file lies at the top.
using KeepSpec = records::KeepSpec;

using DroppedContent = records::DroppedContent;

Result<KeepSpec> kept_file_ids(Connection& db);
// Live files without stored content (with `kept_only`, only those marked or directly in a kept
// folder), at most `limit`.
Result<std::vector<std::string>> files_needing_content(Connection& db, std::uint32_t limit,
                                                       bool kept_only);
// Drops the stored content of files the user does not keep. Content that may be the only copy
// left stays: files made on this device, files with a queued upload or content replacement, and
// files the service has purged.
Result<DroppedContent> drop_unkept_content(Connection& db);

}  // namespace quillmere::store
