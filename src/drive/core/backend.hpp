// The drive engine's only way to the rest of the application.
//
//   auto core = drive::core::Core::create(std::make_shared<AppBackend>(app));
//   core->rebuild(stamp);   // the engine calls load_inodes, load_tree, ... from here
//
// The engine calls a Backend from several threads at once (the platform's callback threads,
// the hand-over thread, the watchdog, the drive worker), so an implementation must be safe to
// share between threads. The engine never holds one of its own locks while it calls in, and an
// implementation must never call back into the engine.
//
// Results: "value or error text" operations answer Result<T>; the error's outermost message
// is a plain sentence for diagnostics ("store not open", "locked"). The engine turns any such
// failure into its own DriveError. The folder operations answer a DriveError directly. The
// notices answer nothing and their failures are not reported.
//
// Blocking: operations marked "network" block the calling thread until the service answers
// (bounded by the API client's time-outs); the engine calls them only from plain threads,
// never from inside an asynchronous task. Operations marked "store" only take the store's
// locks for a few statements and may be called from anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "drive/core/types.hpp"
#include "records/drive.hpp"

namespace quillmere::drive {

using records::SavedInodes;
using IdPairs = std::vector<std::pair<std::string, std::string>>;
using IdVersions = std::vector<std::pair<std::string, std::int64_t>>;
using IdSet = std::unordered_set<std::string>;
// Takes a file's plaintext in order, one piece at a time; its failure ends the stream with it.
// A piece is valid only during the call.
using ContentSink = std::function<Result<void>(std::span<const std::uint8_t>)>;

class Backend {
 public:
  virtual ~Backend() = default;

  // Store (may decrypt names with the key holder). The drive's folders and files, with the
  // view-only marks set. Failure: nothing is laid out; the engine keeps its old tree.
  virtual Result<DriveTree> load_tree() = 0;

  // Network when the content is not stored yet (one download at a time), else store. The
  // file's plaintext; the content is stored locally as a side effect. Failure (offline,
  // locked, no such file): the engine answers Io and keeps no record.
  virtual Result<WipedBytes> fetch_content(std::string_view file_id) = 0;
  // As fetch_content, but the plaintext goes to the sink piece by piece and is never held
  // whole, so content of any size passes in bounded memory. No piece goes before the whole
  // content passed its integrity check: content that fails it reaches no sink. Answers the
  // number of bytes handed over; on a failure of the sink itself, the sink may have had part
  // of the content. The sink must not call back into the engine. This default hands over
  // fetch_content's answer in one piece.
  virtual Result<std::uint64_t> stream_content(std::string_view file_id, const ContentSink& sink) {
    auto all = fetch_content(file_id);
    if (!all) return fail(std::move(all.error()));
    if (auto r = sink(*all); !r) return fail(std::move(r.error()));
    return all->size();
  }

  // Store. Encrypts and stores a new file under the folder (empty id: none) and queues its
  // upload; answers its "local:" id. Failure: nothing was queued and the engine keeps the
  // content dirty to try again; a success means the content is safe in the outbox.
  virtual Result<std::string> create_file(std::string_view parent_id, std::string_view name,
                                          std::span<const std::uint8_t> content) = 0;
  // Store. As create_file, at the top of the account (for conflicted copies).
  virtual Result<std::string> create_root_file(std::string_view name,
                                               std::span<const std::uint8_t> content) = 0;
  // Store. Encrypts and stores new content of a file and queues its replacement, expecting
  // the server to hold base_version. Failure: nothing was queued; the engine retries later.
  virtual Result<void> replace_content(std::string_view file_id,
                                       std::span<const std::uint8_t> content,
                                       std::int64_t base_version) = 0;

  // Store. Queue a rename. Failure: nothing queued, the engine leaves its tree as it was.
  virtual Result<void> rename_file(std::string_view file_id, std::string_view new_name) = 0;
  // Store (network when the move crosses shares and the content must be fetched). Queue a
  // move; a new id means the file was re-created under the target. Failure: nothing queued.
  virtual Result<std::optional<std::string>> move_file(
      std::string_view file_id, std::optional<std::string_view> target_folder_id) = 0;
  // Store. Queue the file's move to the service's trash (recoverable there). Failure: the
  // file stays as it was.
  virtual Result<void> trash_file(std::string_view file_id) = 0;
  // Store. Drop a "local:" file that never reached the service, with its queued upload.
  virtual Result<void> discard_local_file(std::string_view file_id) = 0;

  // Network (folders are changed on the service at once; Offline without a connection), then
  // store. On failure the service and the store are unchanged, except that a folder renamed
  // and then refused its move keeps the new name on the service.
  virtual DriveResult<std::string> create_folder(std::string_view parent_id,
                                                 std::string_view name) = 0;
  virtual DriveResult<void> rename_folder(std::string_view folder_id,
                                          std::string_view new_name) = 0;
  virtual DriveResult<void> move_folder(std::string_view folder_id,
                                        std::optional<std::string_view> new_parent_id) = 0;
  virtual DriveResult<void> delete_folder(std::string_view folder_id) = 0;

  // Event. Asks the interface for a sync pass. Never fails.
  virtual void request_sync() = 0;

  // Store. The file ids named by queued file operations. Failure: the engine keeps its set.
  virtual Result<IdSet> pending_ids() = 0;
  // Store. The saved inode table; a missing or unreadable one comes back as a fresh table
  // (random start), so only a store failure fails. Failure: the rebuild is not done.
  virtual Result<SavedInodes> load_inodes() = 0;
  // Store. Writes the table. Failure: the engine keeps it dirty and saves again later.
  virtual Result<void> save_inodes(const SavedInodes& table) = 0;
  // Store. The recorded (local id, server id) promotions, emptied in the store. Failure: the
  // engine counts it as none.
  virtual Result<IdPairs> take_promotions() = 0;
  // Store. The recorded (file id, version) uploads, emptied in the store. Failure: none.
  virtual Result<IdVersions> take_uploads() = 0;

  // Network. The account quota; nothing on any failure (the engine keeps its old value).
  virtual std::optional<Quota> fetch_account() = 0;

  // Events to the interface; never fail.
  virtual void top_level_refused(std::string_view name) = 0;
  virtual void view_only_refused(std::string_view name) = 0;
  virtual void view_only_kept_as(std::string_view name, std::string_view copy_name) = 0;
  // Store, then an event: the file was handed over.
  virtual void note_queued(std::string_view file_id, std::string_view name) = 0;
  // Store: a file on disk (its path in the drive) is larger than the drive takes (limit bytes)
  // and stays on this computer; the user is told in the drive's activity list.
  virtual void too_large_kept(std::string_view path, std::uint64_t limit) = 0;

  // Store. A text that changes whenever the drive's source data changed. Failure: the caller
  // rebuilds without a stamp or tries again later.
  virtual Result<std::string> change_stamp() = 0;
};

}  // namespace quillmere::drive
