// The drive engine's backend over the application: the store, the key holder and share keys,
// the outbox and the service's API, and the interface's events.
//
//   drive::backend::AppBackend::Holders h{store, spool, crypto, http, emit};
//   auto core = drive::core::Core::create(std::make_shared<drive::backend::AppBackend>(h));
//
// Thread rules: safe to share between threads. Lock order: the download lock, then the store,
// then the spool; the key holder is taken on its own (or, by a download that decrypts as it
// arrives, under the download lock for the moment of copying the decryption keys); the token
// cache is never held during a request. Operations that reach the service block the calling
// thread; stream_content's download runs on a thread of its own while the caller's thread
// decrypts it into a private file, and the sink is fed only once all of it passed the check.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "crypto/state.hpp"
#include "drive/core/backend.hpp"
#include "net/http_client.hpp"
#include "net/request.hpp"
#include "records/json.hpp"
#include "store/content.hpp"
#include "store/outbox.hpp"
#include "store/state.hpp"

namespace quillmere::drive::backend {

// Sends one event with a JSON payload; target "" means every window, else a window's label.
using Emit = std::function<void(std::string_view event, std::string_view target,
                                std::string payload_json)>;

// "application/octet-stream" unless the name's lower-cased extension is a known one.
std::string content_type_for(std::string_view name);
// "local:" and a random version-4 UUID in lower-case hex.
std::string new_local_id();
// The status rule of every request: 401/403 Access, 404 NotFound, 409 Exists, 413/507 TooBig,
// anything else Io.
DriveError status_error(int status);
// The share id of a folder that is itself a share's root, from the sharing document.
std::optional<std::string> share_id_at(const records::Value& shares, std::string_view folder_id);

class AppBackend final : public Backend {
 public:
  struct Holders {
    store::StoreState& store;
    store::SpoolState& spool;
    crypto::CryptoState& crypto;
    net::HttpClient& http;
    Emit emit;
  };
  explicit AppBackend(Holders h);

  Result<DriveTree> load_tree() override;
  Result<WipedBytes> fetch_content(std::string_view file_id) override;
  Result<std::uint64_t> stream_content(std::string_view file_id, const ContentSink& sink) override;
  // Streams the ciphertext of a file not on this device yet into the store.
  Result<void> download_content(std::string_view file_id);
  struct DownloadProgress;
  Result<std::string> create_file(std::string_view parent_id, std::string_view name,
                                  std::span<const std::uint8_t> content) override;
  Result<std::string> create_root_file(std::string_view name,
                                       std::span<const std::uint8_t> content) override;
  Result<void> replace_content(std::string_view file_id, std::span<const std::uint8_t> content,
                               std::int64_t base_version) override;
  Result<void> rename_file(std::string_view file_id, std::string_view new_name) override;
  Result<std::optional<std::string>> move_file(
      std::string_view file_id, std::optional<std::string_view> target_folder_id) override;
  Result<void> trash_file(std::string_view file_id) override;
  Result<void> discard_local_file(std::string_view file_id) override;
  DriveResult<std::string> create_folder(std::string_view parent_id,
                                         std::string_view name) override;
  DriveResult<void> rename_folder(std::string_view folder_id, std::string_view new_name) override;
  DriveResult<void> move_folder(std::string_view folder_id,
                                std::optional<std::string_view> new_parent_id) override;
  DriveResult<void> delete_folder(std::string_view folder_id) override;
  void request_sync() override;
  Result<IdSet> pending_ids() override;
  Result<SavedInodes> load_inodes() override;
  Result<void> save_inodes(const SavedInodes& table) override;
  Result<IdPairs> take_promotions() override;
  Result<IdVersions> take_uploads() override;
  std::optional<Quota> fetch_account() override;
  void top_level_refused(std::string_view name) override;
  void view_only_refused(std::string_view name) override;
  void view_only_kept_as(std::string_view name, std::string_view copy_name) override;
  void note_queued(std::string_view file_id, std::string_view name) override;
  void too_large_kept(std::string_view path, std::uint64_t limit) override;
  Result<std::string> change_stamp() override;

  // Shared steps, public for the attach code and the tests.
  // Runs fn(store, spool or nullptr) under the store lock, then the spool lock.
  template <class F>
  auto with_store(F&& fn) -> std::invoke_result_t<F&, store::Connection&, store::Connection*> {
    return h_.store.with_open([&](store::Connection& db) {
      auto sg = h_.spool.lock();
      return fn(db, sg.get());
    });
  }
  DriveResult<std::string> csrf_token(bool force);
  DriveResult<net::WebResponse> send_mutation(std::string_view method, std::string path,
                                              std::optional<std::string> body);
  Result<std::optional<std::string>> folder_share_id(std::optional<std::string_view> folder);
  Result<std::optional<std::string>> file_share_id(std::string_view file_id);
  Result<std::string> folder_key(std::optional<std::string_view> folder);
  Result<std::string> file_key(std::string_view file_id);
  Result<std::string> create_local_file(std::optional<std::string_view> parent,
                                        std::string_view name,
                                        std::span<const std::uint8_t> content);

 private:
  Result<records::Value> load_shares();
  DriveResult<std::optional<std::string>> created_before(const std::optional<std::string>& parent,
                                                         std::string_view headers);
  Result<std::string> share_key(std::string_view share_id, std::string_view missing);
  Result<std::string> decrypt_text(std::string_view armored);
  Result<std::string> encrypt_for_key(std::string_view text, std::string_view key);
  DriveResult<net::WebResponse> api_request(std::string_view method, std::string_view path,
                                            const std::optional<std::string>& token,
                                            const std::optional<std::string>& body);
  // Encrypted content: inline bytes, or a written temporary content file.
  struct Sealed {
    std::optional<base::Bytes> inline_bytes;
    std::string temp_path;
  };
  Result<Sealed> seal_content(std::string_view id, std::span<const std::uint8_t> content,
                              std::string_view key);
  Result<void> store_sealed(store::Connection& db, std::string_view id, const Sealed& s);
  // A new local file that keeps the content another writer's unsent saves of a file (the
  // outbox rows `rows`) left in the store: its row, header and content sealed to its folder's
  // key, ready to be made in the transaction of the save that replaces that content.
  struct KeptCopy {
    std::string id, name, type, headers;
    std::optional<std::string> parent;
    std::int64_t size = 0;
    Sealed content;
    std::vector<std::int64_t> rows;
  };
  Result<KeptCopy> prepare_kept_copy(std::string_view file_id, std::vector<std::int64_t> rows);

  // The download's steps: a fresh temporary file for it, the answer's ciphertext written to it
  // (reporting its progress when asked), and the finished file kept as the file's content.
  Result<std::filesystem::path> download_temp_path(std::string_view file_id);
  Result<std::uint64_t> download_to(std::string_view file_id, std::ofstream& out,
                                    DownloadProgress* progress);
  Result<void> keep_download(std::string_view file_id, const std::filesystem::path& temp,
                             std::uint64_t length);
  // The file's ciphertext as the store keeps it, if it does.
  Result<std::optional<store::StoredContent>> kept_content(std::string_view file_id);
  // Plaintext that passed its integrity check, in a private file of its own.
  struct Verified {
    base::Fd fd;
    std::uint64_t size = 0;
  };
  Result<base::Fd> private_file();
  // Decrypts the whole message read from `in` into a private file with a copy of the held keys
  // (the key holder is locked only to take it); nothing of it is handed on before its end.
  Result<Verified> decrypt_verified(std::istream& in);
  Result<std::uint64_t> hand_on(const Verified& plain, const ContentSink& sink);
  Result<std::uint64_t> decrypt_into(std::istream& in, const ContentSink& sink);
  // Downloads while decrypting what has arrived; the download lock is held.
  Result<Verified> follow_download(std::string_view file_id);

  Holders h_;
  std::mutex csrf_mutex_;
  std::optional<std::string> csrf_;
  std::mutex download_lock_;
  // The files-queued count, reached only under the store's lock.
  store::QueuedFileCounter queued_;
};

}  // namespace quillmere::drive::backend
