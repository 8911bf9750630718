// The local data commands on the user's files: the file and folder index, stored content
// (inline or in content files), encrypting a chosen file into the store, fetching content from
// the service, decrypting stored content to a chosen path, deleting and dropping content,
// offline keeping, the document edit log and the walk over dropped paths. Each function is one
// command's body with its arguments already read; the glue in app/bodies/local_data_files_bodies.cpp
// calls them.
//
//   auto rows = QM_TRY(local_data::store_list_files(store, false));
//   auto size = QM_TRY(local_data::store_encrypt_insert_upload(store, in, "/home/ann/a.pdf"));
//
// Thread rules: every body takes the store holder only for its store work and never holds it
// across a network wait or a long encryption; the key holder is never taken while the store
// holder is held. Large content streams through small buffers: nothing above the inline limit is
// held in memory whole, and files are written under a private temporary name that is renamed
// into place only when complete (removed on any failure).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "commands/dispatcher.hpp"
#include "crypto/state.hpp"
#include "net/http_client.hpp"
#include "records/drive.hpp"
#include "records/record.hpp"
#include "records/results.hpp"
#include "store/content.hpp"
#include "store/files.hpp"
#include "store/state.hpp"

namespace quillmere::local_data {

using store::StoreState;

inline constexpr std::string_view kContentNotSynced = "file content not synced";
inline constexpr std::string_view kInvalidFileId = "invalid file id";
inline constexpr std::uint64_t kMaxChosenFile = 629'145'600;
inline constexpr std::size_t kWalkLimit = 10'000;

using records::DroppedFile;

// Where the file's stored content is (inline or in a content file); refused with
// kContentNotSynced when there is none.
Result<store::StoredContent> stored_content(StoreState& store, std::string_view id);

// ---- the walk over dropped paths ----

// Dot names, "desktop.ini" and "thumbs.db" (any letter case).
bool is_skipped_upload_name(std::string_view name);
// Every path must be one the user dropped or picked in this run. Symbolic links are never
// followed, names that are not UTF-8 carry U+FFFD, at most 10,000 files from dropped folders.
Result<std::vector<DroppedFile>> walk_upload_paths(const std::vector<std::string>& paths);

// ---- stored content ----

Result<void> store_set_file_content(StoreState& store, std::string_view id,
                                    std::string_view content_b64);
Result<void> store_clear_file_content(StoreState& store, std::string_view id);
Result<void> store_copy_file_content(StoreState& store, std::string_view from_id,
                                     std::string_view to_id);
Result<void> store_replace_file_content(StoreState& store, std::string_view id,
                                        std::string_view content_b64, std::int64_t size_bytes);
// Encrypts the decoded plaintext to the recipients (binary OpenPGP, unsigned) before the store
// is taken, then stores the ciphertext and the plaintext's size as store_replace_file_content
// does: the ciphertext of a save never travels back to the page and out again.
Result<void> store_encrypt_replace_file_content(StoreState& store, std::string_view id,
                                                std::string_view plaintext_b64,
                                                const std::vector<std::string>& recipients);
Result<std::string> store_file_content_b64(StoreState& store, std::string_view id);
Result<bool> store_file_has_content(StoreState& store, std::string_view id);
// The plaintext; "locked" without an unlocked key.
Result<std::vector<std::uint8_t>> store_file_decrypt_bin(StoreState& store,
                                                         crypto::CryptoState& crypto,
                                                         std::string_view id);
Result<std::vector<std::string>> store_files_needing_content(StoreState& store,
                                                             std::uint32_t limit, bool kept_only);

// ---- encrypting, fetching and decrypting ----

struct EncryptInsert {
  std::string id;
  std::optional<std::string> parent_id;
  std::string headers_blob;
  std::string created_at;
  std::vector<std::string> recipients;  // armored public keys
};
// Answers the chosen file's size. `path` must be a file the user chose in this run.
Result<std::uint64_t> store_encrypt_insert_upload(StoreState& store, const EncryptInsert& in,
                                                  std::string_view path);
// GET {base}/api/files/{id, escaped} with "X-Quillmere-Client: desktop"; the store is touched
// only after the whole answer is in and decoded.
Result<void> store_fetch_file_content(StoreState& store, net::HttpClient& net,
                                      std::string_view id);
// `path` must be a save target the user chose in this run; it is replaced whole or not at all.
Result<void> store_file_decrypt_to_path(StoreState& store, crypto::CryptoState& crypto,
                                        std::string_view id, std::string_view path);

// ---- deleting and dropping ----

// "user_action", "replace" and "share_left" are logged as given, anything else as
// "authoritative_prune".
Result<void> store_delete_file(StoreState& store, std::string_view id,
                               const std::optional<std::string>& reason);
Result<records::DroppedContent> store_drop_unkept_content(StoreState& store);
Result<std::int64_t> store_empty_local_file_trash(StoreState& store);

// ---- offline keeping ----

Result<void> store_set_file_keep(StoreState& store, std::string_view id, bool keep);
Result<void> store_set_folder_keep(StoreState& store, std::string_view id, bool keep);
Result<void> store_set_download_all(StoreState& store, bool on);

// ---- the file and folder index ----

using FileUpsert = store::FileUpsert;
Result<std::vector<records::FileRow>> store_list_files(StoreState& store, bool trashed);
Result<std::vector<records::FileFolderRow>> store_list_file_folders(StoreState& store);
Result<void> store_upsert_file(StoreState& store, const FileUpsert& f);
Result<void> store_upsert_file_folder(StoreState& store, std::string_view id,
                                      const std::optional<std::string>& parent_id,
                                      std::string_view headers_blob, std::string_view created_at,
                                      const std::optional<std::string>& deleted_at);
// "bad base64" before the store is touched.
Result<void> store_insert_local_file(StoreState& store, const FileUpsert& f,
                                     std::string_view content_b64);
Result<void> store_insert_local_file_folder(StoreState& store, std::string_view id,
                                            const std::optional<std::string>& parent_id,
                                            std::string_view headers_blob,
                                            std::string_view created_at);
Result<void> store_file_set_deleted(StoreState& store, std::string_view id,
                                    const std::optional<std::string>& deleted_at);
Result<void> store_file_folder_set_deleted(StoreState& store, std::string_view id,
                                           const std::optional<std::string>& deleted_at);
Result<void> store_file_set_parent(StoreState& store, std::string_view id,
                                   const std::optional<std::string>& parent_id);
Result<void> store_file_set_headers(StoreState& store, std::string_view id,
                                    std::string_view headers_blob);
Result<void> store_set_file_name(StoreState& store, std::string_view id, std::string_view name,
                                 std::string_view content_type);
Result<void> store_set_file_folder_name(StoreState& store, std::string_view id,
                                        std::string_view name,
                                        const std::optional<std::string>& kind);
Result<void> store_set_file_version(StoreState& store, std::string_view id, std::int64_t version);
Result<void> store_delete_file_folder(StoreState& store, std::string_view id);
Result<std::int64_t> store_mark_file_server_purged(StoreState& store, std::string_view id);
Result<records::ReuploadFile> store_clone_purged_file_for_reupload(StoreState& store,
                                                                   std::string_view id,
                                                                   std::string_view new_id);

// ---- the document edit log ----

Result<std::int64_t> store_log_doc_edit(StoreState& store, std::string_view file_id,
                                        std::int64_t base_version, std::string_view device);
Result<std::int64_t> store_mark_doc_edits_synced(StoreState& store, std::string_view file_id,
                                                 std::int64_t new_version);
// 50 rows when no limit is given; a negative limit: all.
Result<std::vector<records::DocEditRow>> store_doc_edits(StoreState& store,
                                                         std::string_view file_id,
                                                         std::optional<std::int64_t> limit);

}  // namespace quillmere::local_data
