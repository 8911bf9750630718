// The drive engine: the drive's tree, the content buffers of files being read or written, the
// local changes not yet on the service, the account quota and the activity clock. It reaches
// the rest of the application only through its Backend.
//
//   auto core = drive::core::Core::create(backend);
//   must(core->rebuild(must(backend->change_stamp())));
//   auto h = must(core->content_for(inode, /*write=*/false, /*truncate=*/false));
//   WipedBytes all = must(core->read_pending(h, 0, 0xFFFFFFFF));
//   core->release(h);
//
//   // a program saved a file: feed it, then let the watchdog hand it over once quiet
//   auto w = must(core->refetch_content(inode, true, true, disk_version));
//   must(core->write_chunk(w, 0, bytes));
//   core->release(w);
//   core->flush_pending(clock.now(), /*force=*/false);   // every 500 ms
//
// Threads: every public function may be called from any thread, several at once. The state
// lock is held only for table work and never across a Backend call. Lock order: the rebuild
// lock, the hand-over lock or the save lock, then the state lock; the quota, activity, stamp
// and refusal locks are never held together with the state lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "drive/core/backend.hpp"
#include "drive/core/inodes.hpp"
#include "drive/core/types.hpp"

namespace quillmere::drive {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The largest file the drive takes from disk: 600 MiB.
inline constexpr std::uint64_t kMaxWriteEnd = 629145600;
// The notice file's text (169 bytes).
extern const std::string_view kNoticeText;

// One inode's content buffer.
struct PendingWrite {
  SteadyTime last_write{};
  std::shared_ptr<WipedBytes> content =
      std::make_shared<WipedBytes>();  // shared with a running hand-over
  std::int64_t base_version = 0;
  std::uint64_t generation = 0;
  std::uint32_t open_count = 0;
  bool dirty = false;
};

struct LocalFileRecord {
  std::string name;
  std::uint64_t parent = 0;
  WallTime mtime{};
};

// A server file renamed on disk to an ignored name; the service never heard of it.
struct PendingMove {
  std::string temp_name;
  std::string earlier_name;
  std::uint64_t temp_parent = 0;
  std::uint64_t earlier_parent = 0;
};

// A server file deleted on disk whose trash waits a moment: a save that deletes a file and
// writes a new one in its place (a checkout, an editor's backup rename) keeps the file, its id
// and its history, and only a deletion that nothing replaces reaches the service's trash.
struct ParkedDelete {
  std::string file_id;
  std::int64_t version = 0;
  std::int64_t base_version = 0;
  std::uint64_t parent = 0;  // the place a replacement lands on
  std::string name;
  SteadyTime since{};
};
// How long a deleted server file waits for a replacement before it goes to the trash.
inline constexpr std::chrono::seconds kParkedFor{10};

struct EntryAttributes {
  std::uint64_t size = 0;
  WallTime mtime{};
  std::uint16_t perm = 0;  // 9 permission bits
  std::uint8_t kind = 2;   // 0 folder, 1 file, 2 no such inode
};

struct EntryInfo {
  std::string name;
  std::uint64_t inode = 0;
  std::uint64_t parent = 0;
  std::uint64_t size = 0;
  WallTime mtime{};
  std::int64_t version = 0;
  bool is_folder = false;
  bool writable = false;
  bool pending = false;  // local changes or queued operations not on the service yet
  bool blocked = false;  // pending, and the account cannot take it (read-only or full)
};

// The engine's tables, all under the state lock.
struct EngineState {
  InodeMap inodes;
  std::unordered_map<std::uint64_t, LocalFileRecord> local_files;
  std::unordered_map<std::uint64_t, PendingMove> pending_moves;
  std::unordered_map<std::uint64_t, ParkedDelete> parked;  // by the deleted file's inode
  std::unordered_map<std::uint64_t, PendingWrite> pending;
  std::unordered_map<std::uint64_t, std::uint64_t> handles;
  std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::string>> orphans;
  IdSet pending_ids;
  // The modification time a file on disk had when its content was handed over here (its own
  // time, not the entry's): the detach dehydrates such a file only while the disk still shows
  // it. Kept across rebuilds while the inode is in the tree; dropped when its placeholder is
  // refreshed from the service.
  std::unordered_map<std::uint64_t, WallTime> handed_mtimes;
  SavedState saved;
  bool saved_loaded = false;
  // Bumped whenever a change reached the backend, so a rebuild can tell that the tree it
  // loaded may predate it.
  std::uint64_t changes = 0;
  const Clock* clock = nullptr;

  EntryAttributes attributes(std::uint64_t inode) const;
  std::optional<EntryInfo> info(std::uint64_t inode) const;
  std::optional<EntryKind> kind_of(std::uint64_t inode) const;
  std::optional<std::uint64_t> pending_move_from(std::uint64_t parent, std::string_view name) const;
  // A parked deletion at that place, taken out of the table.
  std::optional<ParkedDelete> claim_parked(std::uint64_t parent, std::string_view name);
  void adopt_server_file(std::uint64_t inode, const std::string& file_id, std::int64_t version,
                         bool use_alt_base, std::int64_t alt_base);
  // Drops a closed, clean record of a file the service holds, keeping its size on the entry.
  void settle_pending(std::uint64_t inode);
  void rename_new_file(std::uint64_t inode, std::uint64_t new_parent, std::string new_name);
  void rehome(std::uint64_t inode, std::uint64_t wanted_parent, const std::string& name);

  // Marks the inode's buffer changed now (creating an empty one when it has none).
  PendingWrite& touch_buffer(std::uint64_t inode);
};

namespace core {

class Core {
 public:
  static std::shared_ptr<Core> create(std::shared_ptr<Backend> backend,
                                      std::shared_ptr<const Clock> clock = system_clock());
  Core(std::shared_ptr<Backend> backend, std::shared_ptr<const Clock> clock);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Rebuild from the backend's tree; the stamp is remembered for rebuild_if_changed. Rebuilds
  // run one at a time, so an older tree never replaces a newer one.
  Result<void> rebuild(std::optional<std::string> stamp);
  Result<bool> rebuild_if_changed();
  void save_if_dirty();
  // save_if_dirty, answering whether the table as it was at the call is stored.
  bool save_table();
  std::optional<EntryInfo> entry_info(std::uint64_t inode);
  DriveResult<std::vector<EntryInfo>> children_of(std::uint64_t inode);

  // The saved table's disk versions and the view-only set.
  std::pair<bool, std::int64_t> disk_version(std::uint64_t inode);
  void set_disk_version(std::uint64_t inode, std::int64_t version);
  void forget_disk_version(std::uint64_t inode);
  // The file's own modification time on disk when its content was handed over (see
  // EngineState::handed_mtimes).
  void note_handed_mtime(std::uint64_t inode, WallTime mtime);
  std::optional<WallTime> handed_mtime(std::uint64_t inode);
  bool in_inode_set(std::uint64_t inode);

  // Content through handles.
  DriveResult<std::uint64_t> content_for(std::uint64_t inode, bool write, bool truncate);
  DriveResult<WipedBytes> read_pending(std::uint64_t handle, std::uint64_t offset,
                                       std::uint32_t length);
  void release(std::uint64_t handle);
  DriveResult<std::uint64_t> refetch_content(std::uint64_t inode, bool truncate, bool set_base,
                                             std::int64_t disk_version);
  // Read-only hydration in bounded memory (for the placeholder layer's fetch-data callback,
  // in place of content_for + read_pending + release): hands the file's content to the sink
  // in order, in pieces of at most kStreamPiece bytes, and keeps no content buffer for it. A
  // file with a buffer (open or changed here) is read from that buffer; any other comes from
  // Backend::stream_content, which hands on nothing before the whole content passed its
  // integrity check. Answers the bytes handed over.
  // Engine stopped: Access; unknown inode: NotFound; folder: IsDir; a backend or sink failure:
  // Io (the sink may have had part of the content). The sink must not call into the engine.
  // For the fetch-data callback (drive/provider): each piece can go to Transfer::transfer_data
  // at the running offset as it comes; the content's length is known only from the answer at
  // the end (EntryInfo::size is the tree's), so a length check against the placeholder's size
  // moves after the call. The sink runs on the calling thread.
  static constexpr std::size_t kStreamPiece = 1048576;
  DriveResult<std::uint64_t> stream_content(std::uint64_t inode, const ContentSink& sink);

  // Local writes and their hand-over.
  DriveResult<std::uint32_t> write_chunk(std::uint64_t handle, std::uint64_t offset,
                                         std::span<const std::uint8_t> data);
  std::uint64_t flush_pending(SteadyTime now, bool force);
  // Hands this inode's closed, changed content to the backend now, whatever its quiet time;
  // true once nothing of it is left to hand over (its content and queued operation are in the
  // store). The platform marks a file in sync only after this.
  // With `save_table` false the saved table is left for the caller's save_table(): a caller
  // that hands several files over in a row saves once for all of them, and marks none of them
  // on disk before that save (a crash in between must not leave a placeholder whose number
  // the stored table does not hold).
  bool commit_now(std::uint64_t inode, bool save_table = true);
  DriveResult<std::string> conflicted_copy(std::uint64_t inode,
                                           std::span<const std::uint8_t> content);
  void drop_pending(std::uint64_t inode);
  void forget_pending();
  // A file on disk (its path in the drive) larger than kMaxWriteEnd: it is not taken, and the
  // user is told through the backend.
  void refuse_too_large(std::string_view path);

  // Changes seen on disk.
  struct Created {
    std::uint64_t inode = 0;
    std::uint64_t handle = 0;
    EntryAttributes attributes;
  };
  DriveResult<std::pair<std::uint64_t, EntryAttributes>> lookup(std::uint64_t parent,
                                                                std::string_view name);
  DriveResult<Created> create_file(std::uint64_t parent, std::string_view name);
  DriveResult<std::pair<std::uint64_t, EntryAttributes>> create_folder(std::uint64_t parent,
                                                                       std::string_view name);
  DriveResult<void> delete_file(std::uint64_t parent, std::string_view name);
  DriveResult<void> delete_folder(std::uint64_t parent, std::string_view name);
  DriveResult<void> rename(std::uint64_t old_parent, std::string_view old_name,
                           std::uint64_t new_parent, std::string_view new_name, bool no_replace);
  bool should_report(std::string_view name);

  // Quota, activity and the files safely on the service.
  DriveResult<void> touch();
  std::chrono::steady_clock::duration idle_for(SteadyTime now);
  std::optional<Quota> quota();
  void refresh_quota(SteadyTime now);
  // Asks the watchdog's next refresh_quota to fetch the quota early (as a NoSpace refusal does).
  void want_quota_refresh() { quota_refresh_wanted_ = true; }
  Result<std::unordered_set<std::uint64_t>> synced_inodes();
  bool running() const { return running_.load(); }

  // Runs f with the state locked (for the platform layer's walks and for tests).
  template <class F>
  auto inspect(F&& f) {
    std::lock_guard l(state_m_);
    return f(static_cast<const EngineState&>(state_));
  }

 private:
  struct Target {
    std::uint64_t inode;
    EntryKind kind;
  };
  // Sends the parked deletions that are due (all with `force`, or those under `folder`), each
  // to the trash or, for a file whose upload is still queued, discarded; answers how many.
  std::uint64_t send_parked(SteadyTime now, bool force, std::optional<std::uint64_t> folder);
  struct FlushJob;
  std::uint64_t run_jobs(std::vector<FlushJob>& jobs, bool save_table = true);
  DriveResult<void> rename_local_file(std::uint64_t source, std::uint64_t new_parent,
                                      const std::string& new_name, std::optional<Target> target);
  DriveResult<void> rename_server_file(std::uint64_t source, const EntryKind& kind,
                                       std::uint64_t new_parent, const std::string& new_name,
                                       std::optional<Target> target);
  DriveResult<void> rename_folder(std::uint64_t source, const EntryKind& kind,
                                  std::uint64_t old_parent, std::uint64_t new_parent,
                                  const std::string& old_name, const std::string& new_name,
                                  bool target_exists);
  // Fetches a renamed-away file's content (no lock held); then, under the lock, turns it into
  // a local file that keeps its temporary name and gives its identity to `receiver`.
  DriveResult<void> take_over(std::uint64_t renamed_away, const EntryKind& kind,
                              std::uint64_t receiver,
                              std::optional<std::pair<std::uint64_t, std::string>> move_to);
  // Under the lock: the receiving inode now stands for that server file.
  void discard_target(EngineState& st, std::uint64_t target, bool& was_dirty,
                      std::int64_t& dirty_base);
  static std::uint64_t next_handle();

  std::shared_ptr<Backend> backend_;
  std::shared_ptr<const Clock> clock_;

  std::mutex state_m_;
  EngineState state_;

  std::mutex activity_m_;
  SteadyTime last_activity_;

  std::mutex quota_m_;
  std::optional<Quota> quota_;
  std::optional<SteadyTime> last_quota_fetch_;

  std::mutex create_m_;
  std::optional<std::pair<std::string, SteadyTime>> last_create_;

  std::mutex stamp_m_;
  std::optional<std::string> stamp_;

  std::mutex rebuild_m_;
  std::mutex save_m_;
  std::mutex flush_m_;
  std::atomic<bool> running_{true};
  std::atomic<bool> quota_refresh_wanted_{false};
};

}  // namespace core
}  // namespace quillmere::drive
