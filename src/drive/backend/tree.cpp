// The drive's tree from the store: folders and files with their names, decrypted from their
// headers the first time and kept in the clear after.
#include "drive/backend/app_backend.hpp"

#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/crypto.hpp"
#include "drive/backend/detail/helpers.hpp"
#include "drive/core/layout.hpp"
#include "records/drive.hpp"
#include "store/files.hpp"
#include "store/kv.hpp"

namespace quillmere::drive::backend {

namespace {

// A new file whose upload the store recorded only in part (its disk full, or the interface
// stopped between its steps) is in the store twice: as its local row and as the service's row
// with the same headers, the upload's own (no other file has them). One of them is the file:
// the service's once its content is here, else the local one, whose content is. The other is
// marked here, so that the drive never shows a copy of it nor swaps a program's file for a
// service copy it cannot read yet; the interface's next pass finishes the record.
std::vector<bool> half_recorded_uploads(const std::vector<store::FileRow>& files) {
  std::vector<bool> hidden(files.size(), false);
  std::unordered_map<std::string_view, std::size_t> local;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].id.starts_with("local:")) local.emplace(files[i].headersBlob, i);
  if (local.empty()) return hidden;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].id.starts_with("local:")) continue;
    auto it = local.find(files[i].headersBlob);
    if (it == local.end()) continue;
    hidden[files[i].hasContent ? it->second : i] = true;
  }
  return hidden;
}

}  // namespace

Result<DriveTree> AppBackend::load_tree() {
  struct Read {
    Value shares;
    std::vector<std::string> chosen;
    std::vector<store::FileFolderRow> folders;
    std::vector<store::FileRow> files;
  };
  auto read = QM_TRY(with_store([](store::Connection& db, store::Connection*) -> Result<Read> {
    Read r;
    r.shares = parse_or_null(QM_TRY(store::kv_get(db, "files_shares")));
    auto chosen = store::kv_get(db, records::kDriveFolders);
    if (chosen && *chosen) {
      if (auto list = records::parse_json_string_list(**chosen)) r.chosen = std::move(*list);
    }
    r.folders = QM_TRY(store::list_file_folders(db));
    r.files = QM_TRY(store::list_files(db, false));
    return r;
  }));

  DriveTree tree;
  tree.chosen = std::move(read.chosen);
  struct FolderCache {
    std::string id, name;
    std::optional<std::string> kind;
  };
  struct FileCache {
    std::string id, name;
    std::optional<std::string> type;
  };
  std::vector<FolderCache> folder_cache;
  std::vector<FileCache> file_cache;
  const auto hidden = half_recorded_uploads(read.files);
  {
    auto g = h_.crypto.lock();
    const crypto::UnlockedKey* key = g.get();
    for (auto& row : read.folders) {
      if (row.name && !row.name->empty()) {
        tree.folders.push_back({row.id, *row.name, row.parentId, row.kind, false});
        continue;
      }
      if (!key) continue;
      auto text = crypto::decrypt_text(*key, row.headersBlob);
      if (!text) continue;
      auto m = records::parse_folder_manifest(*text);
      if (!m) continue;
      tree.folders.push_back({row.id, m->name, row.parentId, m->kind, false});
      folder_cache.push_back({row.id, m->name, m->kind});
    }
    for (std::size_t i = 0; i < read.files.size(); ++i) {
      auto& row = read.files[i];
      if (hidden[i]) continue;
      TreeFile f{row.id,
                 "",
                 row.createdAt,
                 row.parentId,
                 row.sizeBytes < 0 ? 0 : static_cast<std::uint64_t>(row.sizeBytes),
                 row.version,
                 false};
      if (row.name && !row.name->empty()) {
        f.name = *row.name;
        tree.files.push_back(std::move(f));
        continue;
      }
      if (!key) continue;
      auto text = crypto::decrypt_text(*key, row.headersBlob);
      if (!text) continue;
      auto m = records::parse_file_manifest(*text);
      if (!m) continue;
      f.name = m->filename;
      file_cache.push_back(
          {row.id, m->filename,
           m->contentType.empty() ? std::nullopt : std::optional<std::string>(m->contentType)});
      tree.files.push_back(std::move(f));
    }
  }
  if (!folder_cache.empty() || !file_cache.empty()) {
    auto g = h_.store.lock();
    if (store::Connection* db = g.get()) {
      for (auto& c : folder_cache) (void)store::set_file_folder_name(*db, c.id, c.name, c.kind);
      for (auto& c : file_cache) (void)store::set_file_manifest(*db, c.id, c.name, c.type);
    }
  }
  mark_view_only(read.shares, tree.folders, tree.files);
  return tree;
}

}  // namespace quillmere::drive::backend
