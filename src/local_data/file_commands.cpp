// The file and folder index, stored content, offline keeping, deleting and dropping content, and
// the document edit log: short store work under the store holder.
#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <variant>

#include "crypto/commands.hpp"
#include "crypto/crypto.hpp"
#include "local_data/file_data.hpp"
#include "store/content.hpp"
#include "store/doc_edits.hpp"
#include "store/files.hpp"
#include "store/kv.hpp"
#include "store/offline.hpp"

namespace quillmere::local_data {
namespace {

using store::Connection;

// One store write under the store holder.
template <class F, class... Args>
Result<void> run(StoreState& store, F&& write, const Args&... args) {
  // The connection goes in first and the arguments follow in the order given, by const reference,
  // so the order at each call must match the store function's parameters. Writes that answer a
  // number, such as store_mark_file_server_purged, call with_open themselves, since this lambda
  // answers Result<void>.
  return store.with_open([&](Connection& db) -> Result<void> { return write(db, args...); });
}

}  // namespace

// ---- stored content ----

Result<void> store_set_file_content(StoreState& store, std::string_view id,
                                    std::string_view content_b64) {
  // Decoding comes before with_open, so malformed base64 is answered without touching the store,
  // and the store is not held while a large string is decoded.
  auto bytes = QM_TRY(crypto::decode_base64(content_b64));
  return store.with_open(
      [&](Connection& db) { return store::set_file_content(db, id, bytes); });
}

Result<void> store_clear_file_content(StoreState& store, std::string_view id) {
  return run(store, store::clear_file_content, id);
}

Result<void> store_copy_file_content(StoreState& store, std::string_view from_id,
                                     std::string_view to_id) {
  return store.with_open([&](Connection& db) -> Result<void> {
    // The source is asked for first so that missing content is answered as kContentNotSynced. The
    // check and the copy share one with_open call; split into two, another thread could change the
    // source between them.
    if (!QM_TRY(store::file_content(db, from_id))) return fail(std::string(kContentNotSynced));
    return store::copy_file_content(db, from_id, to_id);
  });
}

// The size recorded is the caller's `size_bytes`, not the length of the decoded bytes: the content
// may be ciphertext, whose length differs from the file's own size. Nothing here compares the two.
Result<void> store_replace_file_content(StoreState& store, std::string_view id,
                                        std::string_view content_b64, std::int64_t size_bytes) {
  auto bytes = QM_TRY(crypto::decode_base64(content_b64));
  return store.with_open([&](Connection& db) -> Result<void> {
    // QM_TRY leaves the lambda on failure, so the size is written only after the content was
    // accepted.
    QM_TRY(store::set_file_content(db, id, bytes));
    QM_TRY(store::set_file_size(db, id, size_bytes));
    return {};
  });
}

Result<void> store_encrypt_replace_file_content(StoreState& store, std::string_view id,
                                                std::string_view plaintext_b64,
                                                const std::vector<std::string>& recipients) {
  // Like every store command it answers "store not open" first; the encryption then runs
  // without the store's lock, and the store is taken (and asked again) to write.
  if (!store.is_open()) return fail(std::string(store::kStoreNotOpen));
  auto plain = QM_TRY(crypto::decode_base64(plaintext_b64));
  auto ciphertext = QM_TRY(crypto::encrypt_bytes(plain, recipients));
  // The size is taken from the decoded plaintext, whatever length the ciphertext has. For example,
  // 1,336 base64 characters that decode to 1,000 bytes record a size of 1,000.
  const auto size = static_cast<std::int64_t>(plain.size());
  return store.with_open([&](Connection& db) -> Result<void> {
    QM_TRY(store::set_file_content(db, id, ciphertext));
    QM_TRY(store::set_file_size(db, id, size));
    return {};
  });
}

// Answers a description of the content, not always its bytes: inline content comes with its bytes,
// a content file only with its path. The store is released before the caller uses either, so slow
// reading or decrypting does not block other store work.
Result<store::StoredContent> stored_content(StoreState& store, std::string_view id) {
  return store.with_open([&](Connection& db) -> Result<store::StoredContent> {
    auto c = QM_TRY(store::file_content(db, id));
    if (!c) return fail(std::string(kContentNotSynced));
    // `*c` is not a plain local name, so a bare return would copy it; the move spares a copy of
    // inline bytes.
    return std::move(*c);
  });
}

Result<std::string> store_file_content_b64(StoreState& store, std::string_view id) {
  return store.with_open([&](Connection& db) -> Result<std::string> {
    // Unlike stored_content, this reads the bytes themselves, also from a content file, and
    // encodes them while the store is still held. Both forms are in memory at once, and base64
    // turns every 3 bytes into 4 characters, so it suits small content best.
    auto bytes = QM_TRY(store::read_file_content(db, id));
    if (!bytes) return fail(std::string(kContentNotSynced));
    return crypto::encode_base64(*bytes);
  });
}

Result<bool> store_file_has_content(StoreState& store, std::string_view id) {
  // Only whether content is there: a content file is looked at, not read.
  return store.with_open([&](Connection& db) -> Result<bool> {
    // Missing content is an ordinary false here, not the kContentNotSynced error; only a failing
    // store lookup is an error.
    return QM_TRY(store::file_content(db, id)).has_value();
  });
}

Result<std::vector<std::uint8_t>> store_file_decrypt_bin(StoreState& store,
                                                         crypto::CryptoState& crypto,
                                                         std::string_view id) {
  // The order matters: stored_content takes and releases the store before the key holder is
  // locked, which keeps the rule that the key is never taken while the store is held. It also
  // means that missing content is reported ahead of "locked".
  auto content = QM_TRY(stored_content(store, id));
  // The guard lives until the function returns, so the key behind the raw pointer stays in place
  // throughout the decryption. Other users of the key holder wait that long.
  auto guard = crypto.lock();
  crypto::UnlockedKey* key = guard.get();
  if (!key) return fail("locked");
  if (auto* in = std::get_if<store::InlineContent>(&content)) {
    return crypto::decrypt_bytes(*key, in->bytes);
  }
  // Anything not inline is taken to be a content file. If StoredContent gained a third
  // alternative, std::get would throw here, so a new kind needs its own branch above.
  const auto& path = std::get<store::FileContent>(content).path;
  std::ifstream source(path, std::ios::binary);
  // The store is no longer held, so a content file that has gone since the lookup is answered here
  // as a failed open. The stream gives no reason itself; the text comes from errno, or from ENOENT
  // when errno is zero.
  if (!source) return fail(fmt::format("open {}: {}", path.string(), Error::io(errno ? errno : ENOENT).outer()));
  // The ciphertext is read from the stream, but the plaintext is returned as one vector, so memory
  // use still grows with the file.
  return crypto::decrypt_reader(*key, source);
}

Result<std::vector<std::string>> store_files_needing_content(StoreState& store,
                                                             std::uint32_t limit,
                                                             bool kept_only) {
  return store.with_open(
      [&](Connection& db) { return store::files_needing_content(db, limit, kept_only); });
}

// ---- deleting and dropping ----

Result<void> store_delete_file(StoreState& store, std::string_view id,
                               const std::optional<std::string>& reason) {
  using store::DeletionReason;
  // This default also covers a missing reason, since an empty optional equals none of the strings
  // below. The match is exact: "replace" gives Replace, while "Replace" stays AuthoritativePrune.
  DeletionReason code = DeletionReason::AuthoritativePrune;
  if (reason == "user_action") code = DeletionReason::UserAction;
  else if (reason == "replace") code = DeletionReason::Replace;
  else if (reason == "share_left") code = DeletionReason::ShareLeft;
  return store.with_open([&](Connection& db) { return store::delete_file_row(db, id, code); });
}

Result<records::DroppedContent> store_drop_unkept_content(StoreState& store) {
  return store.with_open([&](Connection& db) { return store::drop_unkept_content(db); });
}

Result<std::int64_t> store_empty_local_file_trash(StoreState& store) {
  return store.with_open([&](Connection& db) { return store::empty_file_trash(db); });
}

// ---- offline keeping ----

Result<void> store_set_file_keep(StoreState& store, std::string_view id, bool keep) {
  return run(store, store::set_file_keep, id, keep);
}

Result<void> store_set_folder_keep(StoreState& store, std::string_view id, bool keep) {
  return run(store, store::set_file_folder_keep, id, keep);
}

Result<void> store_set_download_all(StoreState& store, bool on) {
  // Only the setting is written, as the text "1" or "0"; no download starts here. Code that reads
  // the key has to expect these two strings.
  return store.with_open(
      [&](Connection& db) { return store::kv_set(db, store::kDownloadAllKey, on ? "1" : "0"); });
}

// ---- the file and folder index ----

Result<std::vector<records::FileRow>> store_list_files(StoreState& store, bool trashed) {
  return store.with_open([&](Connection& db) { return store::list_files(db, trashed); });
}

Result<std::vector<records::FileFolderRow>> store_list_file_folders(StoreState& store) {
  return store.with_open([&](Connection& db) { return store::list_file_folders(db); });
}

Result<void> store_upsert_file(StoreState& store, const FileUpsert& f) {
  return run(store, store::upsert_file, f);
}

Result<void> store_upsert_file_folder(StoreState& store, std::string_view id,
                                      const std::optional<std::string>& parent_id,
                                      std::string_view headers_blob, std::string_view created_at,
                                      const std::optional<std::string>& deleted_at) {
  // The optionals are passed on as they are: no value and an empty string remain different things,
  // so a caller with no parent must pass an empty optional, not "".
  return run(store, store::upsert_file_folder, id, parent_id, headers_blob, created_at,
             deleted_at);
}

Result<void> store_insert_local_file(StoreState& store, const FileUpsert& f,
                                     std::string_view content_b64) {
  auto bytes = QM_TRY(crypto::decode_base64(content_b64));
  return store.with_open([&](Connection& db) -> Result<void> {
    // The row goes first, and a failure there stops before any content is written. The recorded
    // size is `f.size_bytes` as given, not the length of the decoded bytes, so the caller must
    // supply the right one.
    QM_TRY(store::upsert_local_file_row(db, f.id, f.parent_id, f.headers_blob, f.size_bytes,
                                        f.created_at));
    return store::set_file_content(db, f.id, bytes);
  });
}

Result<void> store_insert_local_file_folder(StoreState& store, std::string_view id,
                                            const std::optional<std::string>& parent_id,
                                            std::string_view headers_blob,
                                            std::string_view created_at) {
  return run(store, store::upsert_local_file_folder, id, parent_id, headers_blob, created_at);
}

Result<void> store_file_set_deleted(StoreState& store, std::string_view id,
                                    const std::optional<std::string>& deleted_at) {
  return run(store, store::set_file_deleted, id, deleted_at);
}

Result<void> store_file_folder_set_deleted(StoreState& store, std::string_view id,
                                           const std::optional<std::string>& deleted_at) {
  return run(store, store::set_file_folder_deleted, id, deleted_at);
}

Result<void> store_file_set_parent(StoreState& store, std::string_view id,
                                   const std::optional<std::string>& parent_id) {
  return run(store, store::set_file_parent, id, parent_id);
}

Result<void> store_file_set_headers(StoreState& store, std::string_view id,
                                    std::string_view headers_blob) {
  return run(store, store::set_file_headers, id, headers_blob);
}

Result<void> store_set_file_name(StoreState& store, std::string_view id, std::string_view name,
                                 std::string_view content_type) {
  // The name and the content type are both string views, so swapping them would still compile; the
  // name comes first.
  return run(store, store::set_file_manifest, id, name, content_type);
}

Result<void> store_set_file_folder_name(StoreState& store, std::string_view id,
                                        std::string_view name,
                                        const std::optional<std::string>& kind) {
  return run(store, store::set_file_folder_name, id, name, kind);
}

Result<void> store_set_file_version(StoreState& store, std::string_view id,
                                    std::int64_t version) {
  // The command's body records the new version for the drive.
  return run(store, store::set_file_version, id, version);
}

Result<void> store_delete_file_folder(StoreState& store, std::string_view id) {
  // The reason is fixed at ShareLeft and the caller has no say in it, unlike store_delete_file.
  // Using this command for another kind of removal would log the wrong reason.
  return run(store, store::delete_file_folder_row, id, store::DeletionReason::ShareLeft);
}

Result<std::int64_t> store_mark_file_server_purged(StoreState& store, std::string_view id) {
  return store.with_open([&](Connection& db) { return store::mark_file_server_purged(db, id); });
}

Result<records::ReuploadFile> store_clone_purged_file_for_reupload(StoreState& store,
                                                                   std::string_view id,
                                                                   std::string_view new_id) {
  // The caller chooses `new_id`, and the answer is built from what the clone reports, not from the
  // arguments.
  return store.with_open([&](Connection& db) -> Result<records::ReuploadFile> {
    auto c = QM_TRY(store::clone_purged_file(db, id, new_id));
    // The fields are filled by position, so their order must follow the declaration of
    // records::ReuploadFile. Moving out of `c` is fine because it is a local that is not used
    // again.
    return records::ReuploadFile{std::move(c.id), std::move(c.parent_id),
                                 std::move(c.headers_blob), c.size_bytes};
  });
}

// ---- the document edit log ----

Result<std::int64_t> store_log_doc_edit(StoreState& store, std::string_view file_id,
                                        std::int64_t base_version, std::string_view device) {
  return store.with_open(
      [&](Connection& db) { return store::insert_doc_edit(db, file_id, base_version, device); });
}

Result<std::int64_t> store_mark_doc_edits_synced(StoreState& store, std::string_view file_id,
                                                 std::int64_t new_version) {
  return store.with_open(
      [&](Connection& db) { return store::mark_doc_edits_synced(db, file_id, new_version); });
}

Result<std::vector<records::DocEditRow>> store_doc_edits(StoreState& store,
                                                         std::string_view file_id,
                                                         std::optional<std::int64_t> limit) {
  // Only a missing limit becomes 50. A given value is passed on unchanged: 0 stays 0, and -1
  // reaches the store as the request for all rows.
  return store.with_open(
      [&](Connection& db) { return store::list_doc_edits(db, file_id, limit.value_or(50)); });
}

}  // namespace quillmere::local_data
