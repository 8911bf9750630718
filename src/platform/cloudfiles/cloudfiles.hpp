// Placeholder files and on-demand content for the drive folder.
//
// The drive folder holds real files and folders. A placeholder is one of them that carries the
// provider's identity (8 bytes, the engine's inode) and an in-sync mark in an extended
// attribute; a dehydrated placeholder holds no bytes on disk, only its logical size. While the
// folder is connected, a file system of ours is mounted over it and passes every operation
// through to the folder's own files (reached through a directory descriptor opened before the
// mount), and:
//   - a program that reads a dehydrated file waits while the fetch-data callback fills it; it
//     never sees a byte that was not fetched;
//   - a listing of a placeholder folder not yet populated first asks the fetch-placeholders
//     callback for its entries;
//   - deletes and renames are offered to the notify callbacks first and refused when they say no;
//   - every change is reported on the connection's change feed;
//   - a write clears the placeholder's in-sync mark.
// The placeholder functions below take paths; under a connected folder they act on the
// folder's own files, never through the mount (so the provider can call them from any thread,
// also from inside a callback).
//
//   auto conn = must(cloudfiles::connect(root, callbacks));
//   auto changes = conn->read_changes(250ms);          // the watcher's feed
//   must(cloudfiles::create_placeholders(root, batch));
//   conn->disconnect();                                // unmounts; the folder shows its files
//
// Detach, quit and the end of a test release the mount; a mount left by a process that ended
// without releasing it is found and cleaned by release_stale_mount before the next connect.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace quillmere::platform::cloudfiles {

using base::Result;
using WallTime = std::chrono::system_clock::time_point;

// ---- the per-user registry of sync roots -------------------------------------------------

struct SyncRootInfo {
  std::string id;
  std::string path;          // the folder, absolute
  std::string display_name;
  std::string icon;
  std::string provider_id;   // "{GUID}"
  std::string version;
  int hydration_policy = 2;  // full
  int population_policy = 1;
};

// The registry file of the current user in an application data folder.
std::filesystem::path registry_file(const std::filesystem::path& app_data_dir);
// Adds or replaces the registration of info.path (a folder is registered once).
Result<void> register_sync_root(const std::filesystem::path& registry, const SyncRootInfo& info);
// The id registered for the folder; an error when none is.
Result<std::string> sync_root_of_folder(const std::filesystem::path& registry,
                                        const std::filesystem::path& folder);
// Removes the registration with that id (nothing when there is none).
Result<void> unregister_sync_root(const std::filesystem::path& registry, std::string_view id);

// One process holds a drive folder at a time: an exclusive lock on a file beside the registry,
// named after the folder, held for as long as the holder lives (the system drops it when the
// process ends, however it ends).
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&&) noexcept = default;
  FolderLock& operator=(FolderLock&&) noexcept = default;

 private:
  friend Result<FolderLock> lock_folder(const std::filesystem::path&, const std::filesystem::path&);
  explicit FolderLock(base::Fd fd) : fd_(std::move(fd)) {}
  base::Fd fd_;
};
// Takes the folder's lock; fails with EWOULDBLOCK (Error::code) while another process holds it.
Result<FolderLock> lock_folder(const std::filesystem::path& registry, const std::filesystem::path& folder);
// The current user's own text for ids: "uid-" and the numeric user id.
std::string user_id_text();

// ---- placeholders on disk ----------------------------------------------------------------

enum class State : std::uint8_t { Plain, InSync, Changed };

struct PlaceholderInfo {
  State state = State::Plain;
  std::optional<std::uint64_t> identity;  // present only when exactly 8 bytes
  bool hydrated = true;
  bool folder = false;
  std::uint64_t size = 0;  // the logical size
};

struct Metadata {
  WallTime mtime{};
  std::uint64_t size = 0;
  bool folder = false;
  bool read_only = false;
};

struct PlaceholderCreate {
  std::string name;
  Metadata metadata;
  std::uint64_t identity = 0;
  bool mark_in_sync = true;
};

// The error code (Error::code) of a path that is not a placeholder.
inline constexpr int kNotACloudFile = 0x178;

// Fails with kNotACloudFile for a plain item, with the system error when it cannot be read.
Result<PlaceholderInfo> placeholder_info(const std::string& path);
// Creates the items in the folder as placeholders: folders empty and not yet populated,
// files dehydrated with their logical size. Items whose name exists are left alone.
Result<void> create_placeholders(const std::string& folder, std::span<const PlaceholderCreate> items);
Result<void> convert_to_placeholder(const std::string& path, std::uint64_t identity,
                                    bool mark_in_sync);
// New metadata (when given), identity, in-sync mark; dehydrate drops the file's bytes, unless a
// program has the file open (held_by_caller: the caller holds it with open_exclusive), or
// another file took its name meanwhile, or (only_in_sync) it is no longer marked in sync: those
// fail with EBUSY (Error::code) and leave it as it is.
Result<void> update_placeholder(const std::string& path, const std::optional<Metadata>& metadata,
                                std::uint64_t identity, bool mark_in_sync, bool dehydrate,
                                bool held_by_caller = false, bool only_in_sync = false);
Result<void> set_in_sync(const std::string& path, bool in_sync);
Result<void> dehydrate_placeholder(const std::string& path, bool held_by_caller = false);

// ---- plain file work under the drive folder ----------------------------------------------

struct ItemStat {
  bool folder = false;
  bool symlink = false;
  bool special = false;    // neither file, folder nor link: a pipe, a socket or a device node
  bool read_only = false;  // no write permission bit
  std::uint64_t size = 0;  // the logical size for a dehydrated placeholder
  WallTime mtime{};
};
struct DirItem {
  std::string name;
  bool folder = false;   // a real folder, not a link to one
  bool symlink = false;
  bool special = false;  // a pipe, a socket or a device node
};

Result<ItemStat> stat_item(const std::string& path);
Result<std::vector<DirItem>> list_folder(const std::string& path);
Result<void> remove_file(const std::string& path);
// Removes a folder and everything in it, never following a symbolic link.
Result<void> remove_tree(const std::string& path);
Result<void> set_read_only(const std::string& path, bool read_only);

// A file opened exclusively: it fails with EBUSY while a program has it open through the
// mount, and programs cannot open it through the mount while it is held.
class ExclusiveFile {
 public:
  ExclusiveFile(ExclusiveFile&&) noexcept;
  ExclusiveFile& operator=(ExclusiveFile&&) = delete;
  ~ExclusiveFile();
  int fd() const { return fd_.get(); }
  // Reads up to n bytes from the current position; 0 at the end.
  Result<std::size_t> read(std::span<std::uint8_t> into);
  // Whether the path still names this file (a program may have renamed another file over it
  // while it was held).
  bool still_at(const std::string& path) const;

 private:
  friend Result<ExclusiveFile> open_exclusive(const std::string& path);
  ExclusiveFile(base::Fd fd, std::function<void()> on_close)
      : fd_(std::move(fd)), on_close_(std::move(on_close)) {}
  base::Fd fd_;
  std::function<void()> on_close_;
};
Result<ExclusiveFile> open_exclusive(const std::string& path);

// ---- the connection ------------------------------------------------------------------------

struct FetchDataRequest {
  std::string path;  // absolute, below the root
  std::optional<std::uint64_t> identity;
  std::uint64_t file_size = 0;
  std::uint64_t required_offset = 0;
  std::uint64_t required_length = 0;
};

// The answers of a fetch-data callback.
class Transfer {
 public:
  virtual ~Transfer() = default;
  // Writes a range of the file's content; false when the layer refuses it.
  virtual bool transfer_data(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
  // The content has another length than the placeholder said: new metadata first.
  virtual bool restart_hydration(const Metadata& metadata, std::uint64_t identity) = 0;
  // The fetch failed; waiting readers get an I/O error.
  virtual bool fail() = 0;
};

// The answer of a fetch-placeholders callback.
class PlaceholderSink {
 public:
  virtual ~PlaceholderSink() = default;
  virtual bool transfer_placeholders(std::span<const PlaceholderCreate> items, bool success,
                                     bool disable_on_demand_population) = 0;
};

struct Callbacks {
  std::function<void(const FetchDataRequest&, Transfer&)> fetch_data;
  std::function<void(const std::string& folder, PlaceholderSink&)> fetch_placeholders;
  std::function<bool(const std::string& path, bool is_dir)> notify_delete;
  std::function<bool(const std::string& path, const std::string& target, bool is_dir)> notify_rename;
  // The names the folder may hold: a file, folder, node or link made under any other name, and
  // a rename to one, is refused alike with EINVAL before anything changes. None: every name.
  std::function<bool(std::string_view name)> name_allowed;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // The changed paths (absolute) reported since the last call; waits up to `wait` for one.
  // None once the connection is gone.
  virtual std::optional<std::vector<std::string>> read_changes(std::chrono::milliseconds wait) = 0;
  // Ends the callbacks and unmounts; the folder shows its own files again at once. A program
  // that still has a file open keeps it: its reads and writes go on to the folder's own file
  // until it closes it. Safe to call twice.
  virtual void disconnect() = 0;
  virtual const std::filesystem::path& root() const = 0;
};

// The one error a system without FUSE gives.
inline constexpr std::string_view kNoFuse = "the drive needs FUSE (/dev/fuse), which this system lacks";

// Mounts over the folder (which must exist) and starts the callbacks' threads.
Result<std::unique_ptr<Connection>> connect(const std::filesystem::path& root, Callbacks callbacks);
// Whether the folder has a mount of ours that no live connection of this process serves and
// that no process answers for any more (left by a process that ended without releasing it:
// the system answers "Transport endpoint is not connected"); unmounts it. A mount that another
// live process serves is never touched. True when one was cleaned.
bool release_stale_mount(const std::filesystem::path& root);
// Every mount of ours under the folder (or anywhere when empty), live or not, as listed by the
// system.
std::vector<std::string> mounts_of_ours(const std::filesystem::path& under = {});

}  // namespace quillmere::platform::cloudfiles
