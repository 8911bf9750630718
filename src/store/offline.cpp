#include "store/offline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include "store/content.hpp"
#include "store/kv.hpp"

namespace quillmere::store {

Result<KeepSpec> kept_file_ids(Connection& db) {
  KeepSpec selection;
  auto all = QM_TRY(kv_get(db, kDownloadAllKey));
  selection.all = all && *all == "1";

  struct Kept {
    std::string id;
    std::optional<std::string> parent;
  };
  auto kept = QM_TRY(
      db.query_all("SELECT id, parent_id FROM files WHERE keep_offline=1 AND deleted_at IS NULL",
                   [](Statement& s) -> Result<Kept> {
                     return Kept{QM_TRY(s.text(0)), QM_TRY(s.opt_text(1))};
                   }));
  selection.folders =
      QM_TRY(db.query_all(fmt::format("{} SELECT id FROM kept_folders", KEPT_FOLDERS_CTE),
                          [](Statement& s) { return s.text(0); }));
  selection.scan = selection.folders;
  std::unordered_set<std::string> in_scan(selection.scan.begin(), selection.scan.end());
  for (auto& f : kept) {
    if (!f.parent) {
      selection.scanRoot = true;
    } else if (*f.parent != "shared-with-me" && *f.parent != "shared-files" &&
               in_scan.insert(*f.parent).second) {
      selection.scan.push_back(*f.parent);
    }
    selection.files.push_back(std::move(f.id));
  }
  return selection;
}

Result<std::vector<std::string>> files_needing_content(Connection& db, std::uint32_t limit,
                                                       bool kept_only) {
  std::string sql =
      kept_only
          ? fmt::format(
                "{} SELECT id FROM files WHERE NOT {} AND deleted_at IS NULL AND (keep_offline=1 "
                "OR parent_id IN (SELECT id FROM kept_folders)) LIMIT ?1",
                KEPT_FOLDERS_CTE, HAS_CONTENT_SQL)
          : fmt::format("SELECT id FROM files WHERE NOT {} AND deleted_at IS NULL LIMIT ?1",
                        HAS_CONTENT_SQL);
  return db.query_all(
      sql, [](Statement& s) { return s.text(0); }, static_cast<std::int64_t>(limit));
}

Result<DroppedContent> drop_unkept_content(Connection& db) {
  // A purged file's stored content is the last copy there is (the service no longer has it, and
  // restoring it needs this content), so it is never dropped here. A queued operation whose
  // payload is not valid JSON names no file and must not make the whole selection fail. The
  // queued ids are gathered once (not parsed again for every file), and a payload without an id
  // adds nothing (a NULL in NOT IN would keep every file).
  std::string sql = fmt::format(
      "{} SELECT id, {} FROM files WHERE {} AND keep_offline=0 AND (parent_id IS NULL OR "
      "parent_id NOT IN (SELECT id FROM kept_folders)) AND id NOT LIKE 'local:%' AND "
      "server_purged_at IS NULL AND id NOT IN (SELECT json_extract(o.payload_json,'$.id') "
      "FROM outbox o WHERE o.kind IN ('file_upload','file_blob_replace') AND "
      "json_valid(o.payload_json) AND json_extract(o.payload_json,'$.id') IS NOT NULL)",
      KEPT_FOLDERS_CTE, "COALESCE(LENGTH(content_ciphertext), content_len, 0)", HAS_CONTENT_SQL);
  struct Drop {
    std::string id;
    std::int64_t size;
  };
  auto drops = QM_TRY(db.query_all(sql, [](Statement& s) -> Result<Drop> {
    return Drop{QM_TRY(s.text(0)), QM_TRY(s.int64(1))};
  }));
  // Rows are cleared in batches, each its own transaction: files of committed batches stay
  // dropped when a later one fails. A content file is deleted only after the commit that
  // cleared its row, so a failure never leaves a row claiming content that is gone; an
  // interruption after the commit leaves at most a file no row names.
  constexpr std::size_t kBatch = 256;
  DroppedContent out;
  std::optional<std::filesystem::path> dir;
  for (std::size_t start = 0; start < drops.size(); start += kBatch) {
    std::vector<std::pair<std::string, std::string>> released;  // file id, content file name
    auto tx = QM_TRY(Transaction::begin(db));
    for (std::size_t i = start; i < std::min(drops.size(), start + kBatch); ++i) {
      auto name = QM_TRY(file_content_path(db, drops[i].id));
      QM_TRY(db.execute(
          "UPDATE files SET content_ciphertext=NULL, content_path=NULL, content_len=NULL "
          "WHERE id=?1",
          drops[i].id));
      if (name) released.emplace_back(drops[i].id, std::move(*name));
    }
    QM_TRY(tx.commit());
    for (std::size_t i = start; i < std::min(drops.size(), start + kBatch); ++i) {
      out.bytes += drops[i].size;
      ++out.files;
    }
    if (!released.empty() && !dir) dir = QM_TRY(blobs_dir(db));
    for (const auto& [id, name] : released) QM_TRY(detail::unlink_content_name(db, *dir, name, id));
  }
  return out;
}

}  // namespace quillmere::store
