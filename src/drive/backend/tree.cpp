// The drive's tree from the store: folders and files with their names, decrypted from their
// headers the first time and kept in the clear after.
#include "drive/backend/app_backend.hpp"

#include "crypto/crypto.hpp"
#include "drive/backend/detail/helpers.hpp"
#include "drive/core/layout.hpp"
#include "records/drive.hpp"
#include "store/files.hpp"
#include "store/kv.hpp"

namespace quillmere::drive::backend {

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
    auto folders = store::list_file_folders(db);
    if (!folders) return fail(error_text(std::move(folders.error())));
    auto files = store::list_files(db, false);
    if (!files) return fail(error_text(std::move(files.error())));
    r.folders = std::move(*folders);
    r.files = std::move(*files);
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
    for (auto& row : read.files) {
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
