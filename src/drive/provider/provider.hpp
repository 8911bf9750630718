// The drive provider: the drive folder as a sync root of the current user, connected to the
// engine through the placeholder layer (platform/cloudfiles). It answers the layer's callbacks
// from the engine, watches the folder's change feed and hands settled changes to the engine,
// and keeps the placeholders on disk in step with the engine's tree.
//
//   auto conn = provider::connect({.engine = core, .root = root, .provider = "Quillmere",
//                                  .account = label, .provider_id = provider::provider_id(name),
//                                  .registry = cloudfiles::registry_file(app_data)});
//   ...                         // attach: register + connect (mounts over the folder)
//   provider::disconnect(*conn); // detach: stop the threads, unmount
//
// Threads: the layer's callback threads (several at once, each holding a strong engine
// reference only for its call), one watcher thread and one hand-over thread per connection.
// The callbacks and the hand-over thread hold only weak references between calls.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "drive/core/core.hpp"
#include "platform/cloudfiles/cloudfiles.hpp"

namespace quillmere::drive::provider {

namespace cloudfiles = platform::cloudfiles;
using base::Result;

// ---- the drive log --------------------------------------------------------------------------

// Switches the drive log on, writing to the file (set once per process; later calls do nothing).
void set_drive_log(const std::filesystem::path& file);
// Appends "{ms since 1970} {text}\n" when the log is on. Never fails.
void drive_log(std::string_view text);
// Appends the text unless the same text was passed before in this process.
void log_once(std::string_view text);

// ---- records of a connection ---------------------------------------------------------------

// Changed paths (absolute) and the instant of their latest notification.
struct ChangeQueue {
  std::mutex m;
  std::map<std::string, SteadyTime> paths;
};

struct CallbackContext {
  std::string root;  // the drive folder as the layer names paths below it
  std::weak_ptr<core::Core> engine;
};

struct SyncRootConnection {
  SyncRootConnection() = default;
  SyncRootConnection(const SyncRootConnection&) = delete;
  SyncRootConnection& operator=(const SyncRootConnection&) = delete;
  // Disconnects when that was not done: the mount never outlives its connection.
  ~SyncRootConnection();

  std::filesystem::path root;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<ChangeQueue> change_queue;
  std::unique_ptr<cloudfiles::Connection> connection;
  std::shared_ptr<CallbackContext> callback_context;
  std::thread watcher_thread;
  std::thread hand_over_thread;
};

// ---- registration and connection -----------------------------------------------------------

inline constexpr std::string_view kDevProviderId = "{7F0C1A7A-96FF-47BE-89DA-9A912F6CBB4C}";
inline constexpr std::string_view kProviderId = "{2A51750C-0327-40C3-B742-5CC79A975B10}";

// The provider id for the product name: the development id for exactly "DevQuillmere".
std::string_view provider_id(std::string_view product_name);
// The label with Unicode white space removed at both ends.
std::string account_of(std::string_view label);
// "{provider}!{user}!{account}".
Result<std::string> sync_root_id(std::string_view provider, std::string_view account);
// "{provider} ({account})", or the provider alone for an empty account.
std::string display_name(std::string_view provider, std::string_view account);
// The callback root of a folder: absolute, normalised, without a trailing slash.
std::string callback_root(const std::filesystem::path& folder);

Result<std::string> sync_root_of_folder(const std::filesystem::path& registry,
                                        const std::filesystem::path& folder);
bool is_own_sync_root(const std::filesystem::path& registry, const std::filesystem::path& folder,
                      std::string_view provider, std::string_view account);
Result<void> register_sync_root(const std::filesystem::path& registry, const std::string& id,
                                const std::filesystem::path& folder, const std::string& display,
                                std::string_view provider_id);

struct ConnectParams {
  std::shared_ptr<core::Core> engine;
  std::filesystem::path root;
  std::string provider;
  std::string account;
  std::string provider_id;
  std::optional<std::unordered_set<std::uint64_t>> left_on_disk;
  std::filesystem::path registry;
};

// Registers the folder, mounts over it with the callbacks, and starts the watcher and the
// hand-over thread. Errors are the texts an attach answers.
Result<std::unique_ptr<SyncRootConnection>> connect(ConnectParams params);
// Sets the stop flag, ends both threads and unmounts; the folder shows its files again.
void disconnect(SyncRootConnection& connection);

// ---- callbacks (answered from the engine) ---------------------------------------------------

void on_fetch_data(const CallbackContext& ctx, const cloudfiles::FetchDataRequest& request,
                   cloudfiles::Transfer& transfer);
void on_fetch_placeholders(const CallbackContext& ctx, const std::string& folder,
                           cloudfiles::PlaceholderSink& sink);
bool on_notify_delete(const CallbackContext& ctx, const std::string& path, bool is_dir);
bool on_notify_rename(const CallbackContext& ctx, const std::string& path, const std::string& target,
                      bool is_dir);

// The components below the root, or none when the path is not under it; the root gives none.
std::optional<std::vector<std::string>> path_components(std::string_view root, std::string_view path);
// The parent inode of the last component, walking the others from the root; none when one of
// them is missing.
std::optional<std::uint64_t> parent_of(core::Core& engine, const std::vector<std::string>& components);
bool delete_by_path(core::Core& engine, const std::vector<std::string>& components, bool is_dir);
void mark_read_only(const std::string& path, bool read_only);
std::vector<EntryInfo> keep_windows_names(std::vector<EntryInfo> entries, const std::string& folder);
cloudfiles::Metadata metadata_of(const EntryInfo& e);
std::vector<cloudfiles::PlaceholderCreate> placeholder_batch(const std::vector<EntryInfo>& entries);

// ---- watcher and hand-over ------------------------------------------------------------------

void watch_folder(cloudfiles::Connection& connection, std::shared_ptr<std::atomic<bool>> stop,
                  std::shared_ptr<ChangeQueue> queue);
void hand_over_loop(std::string root, std::weak_ptr<core::Core> engine,
                    std::shared_ptr<ChangeQueue> queue, std::shared_ptr<std::atomic<bool>> stop,
                    std::optional<std::unordered_set<std::uint64_t>> left_on_disk);
// One pass over the paths quiet for 2 s.
void handle_change(core::Core& engine, const std::string& root, ChangeQueue& queue);
DriveResult<std::uint64_t> hand_over_file(cloudfiles::ExclusiveFile& file, core::Core& engine,
                                          std::uint64_t handle);

// ---- reconciliation and catch-up -----------------------------------------------------------

struct DiskState {
  std::optional<cloudfiles::State> state;  // none when it cannot be read
  std::optional<std::uint64_t> identity;
};
DiskState placeholder_state(const std::string& path);
bool all_in_sync(const std::string& folder);
void unsent_files_on_disk(const std::string& folder, const std::string& root,
                          const std::optional<std::unordered_set<std::uint64_t>>& synced,
                          std::vector<std::string>& out);
void catch_up(core::Core& engine, const std::string& root,
              const std::optional<std::unordered_set<std::uint64_t>>& left_on_disk, ChangeQueue& queue);
void reconcile(core::Core& engine, const std::string& folder, std::uint64_t inode);
// The identities of the placeholders under the folder (what a detach leaves on disk).
std::unordered_set<std::uint64_t> collect_placeholder_ids(const std::string& folder);
// After a sync pass: rebuild when the tree changed, then reconcile. After the chosen folders
// changed: reconcile.
void placeholder_worker(std::string root, std::shared_ptr<core::Core> engine);
void reconcile_worker(std::string root, std::shared_ptr<core::Core> engine);

}  // namespace quillmere::drive::provider
