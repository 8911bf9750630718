// The drive's life cycle: its settings and records in the store's key/value table, the attach
// (register and mount the drive folder, lay the engine's tree out) and the resume after an
// unlock, the detach with dehydration of what the service already holds, the removal, the quit
// decision and the idle detach, and what the drive commands answer.
//
//   control::Env env = ...;                       // the holders and the application's services
//   auto root = control::attach_worker(env, "Work");
//   control::detach(env, /*forced=*/false, /*background=*/false);
//   control::remove(env, control::RemoveMode::CheckUnsent);
//
// The application holds one DriveState (the drive holder the commands are given): the attached
// drive, the label kept for a resume and the thread of a background detach, each behind its own
// mutex, locked only for a take, a put or a copy, and never together with the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "crypto/state.hpp"
#include "drive/core/core.hpp"
#include "drive/provider/provider.hpp"
#include "net/http_client.hpp"
#include "records/drive.hpp"
#include "records/drive_settings.hpp"
#include "store/state.hpp"

namespace quillmere::drive::control {

using base::Result;
using records::Activity;
using records::OpenFile;

struct DriveState;

// What the drive needs of the application. Copyable; the holders outlive every drive thread.
struct Env {
  DriveState* drive = nullptr;
  store::StoreState* store = nullptr;
  store::SpoolState* spool = nullptr;
  crypto::CryptoState* crypto = nullptr;
  net::HttpClient* http = nullptr;
  // Sends an event with a JSON payload; target "" is every window, else a window's label.
  std::function<void(std::string_view event, std::string_view target, std::string payload)> emit;
  // Asks the window "main" to come forward and sends it the quit question; false when it could
  // not be sent.
  std::function<bool()> ask_main;
  std::function<Result<std::filesystem::path>()> data_dir;
  std::function<Result<std::filesystem::path>()> log_dir;
  // The user's home folder; the environment's HOME when not set.
  std::function<Result<std::filesystem::path>()> home;
  // Registers a handler of an event the interface sends (any thread may run it) and answers
  // the listener's id; unlisten removes it. Without them no listener is registered.
  std::function<std::uint64_t(std::string_view event, std::function<void(std::string_view)>)> listen;
  std::function<void(std::uint64_t id)> unlisten;
  std::string product = "Quillmere";
  std::string identifier = "com.quillmere.desktop";
};

// ---- settings and records ------------------------------------------------------------------

using store::kStoreNotOpen;
inline constexpr std::string_view kDriveLeft = "drive_left";
inline constexpr std::string_view kDriveOnQuit = "drive_on_quit";
using records::kDriveDetachSleep;
using records::kDriveIdleHours;
inline constexpr std::string_view kDriveWarned = "drive_warned";
inline constexpr std::string_view kDesktopDrive = "Desktop drive";

// The drive commands' argument records are the records module's.
using records::ActivityUpdate;
using records::DriveAuto;

// None when no store is open, the key is absent or the read fails.
std::optional<std::string> kv_read(const Env& env, std::string_view key);
// "store not open", or the store error's text.
Result<void> kv_write(const Env& env, std::string_view key, std::string_view value);

// Queue a (file id, version) upload, or a (local id, server id) promotion, for the engine's
// next rebuild. A failure (the store's disk full) leaves the queue as it was.
Result<void> record_upload(store::Connection& db, std::string_view file_id, std::uint64_t version);
Result<void> record_promotion(store::Connection& db, std::string_view local_id,
                              std::string_view server_id);
// The same through the store holder, for the commands that set a file's version and copy content
// between file ids; nothing when no store is open.
Result<void> record_upload(store::StoreState& store, std::string_view file_id,
                           std::int64_t version);
Result<void> record_promotion(store::StoreState& store, std::string_view local_id,
                              std::string_view server_id);
std::optional<std::string> promotion_for(store::Connection& db, std::string_view local_id);
std::vector<std::string> chosen_folders(store::Connection& db);
void note_activity(store::Connection& db, std::string_view id, std::optional<std::string> name,
                   std::string_view state, std::string_view why);
std::vector<Activity> load_activity(store::Connection& db);

// The drive folder of the label in the home folder: "{product} ({label})" with NUL and "/"
// dropped from the label and blanks trimmed, or the product name for an empty label.
Result<std::filesystem::path> drive_root_path(const Env& env, std::string_view label);
void emit_drive_state(const Env& env, bool attached);

// Strict unsigned decimal: an optional "+" then ASCII digits, in range; else none.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
// The quit choice as stored: "ask" unless exactly "remove" or "keep".
std::string quit_choice(const Env& env);
DriveAuto get_auto(const Env& env);
Result<void> set_auto(const Env& env, const DriveAuto& a);
Result<void> set_quit(const Env& env, std::string_view choice);
records::DriveNotice take_notice(const Env& env);

// ---- the attached drive ----------------------------------------------------------------------

struct AttachedDrive {
  std::string label;
  std::filesystem::path root;
  std::unique_ptr<provider::SyncRootConnection> connection;
  std::shared_ptr<core::Core> engine;
  std::optional<std::uint64_t> synced_listener;  // "quillmere://files-synced"
  // This process's hold on the folder, let go once the detach has unmounted it.
  platform::cloudfiles::FolderLock folder_lock;
};

// The drive holder: at most one drive is attached through it.
struct DriveState {
  DriveState() = default;
  DriveState(const DriveState&) = delete;
  DriveState& operator=(const DriveState&) = delete;
  // A background detach still running finishes before the holder goes.
  ~DriveState();

  std::mutex attach_lock;  // one attach at a time
  std::mutex state_m;
  std::optional<AttachedDrive> attached;
  std::mutex resume_m;
  std::optional<std::string> resume_label;  // kept by a key lock for the resume
  std::mutex detach_m;
  std::optional<std::thread> detach_thread;
};

// Copies of what a reader needs of the attached drive.
struct AttachedView {
  std::string label;
  std::filesystem::path root;
  std::shared_ptr<core::Core> engine;
};
// None without a drive holder or an attached drive.
std::optional<AttachedView> attached(const Env& env);

// ---- open files and the drive log ------------------------------------------------------------

// The files under the root that other programs hold open, with their programs; a document
// with an editor's lock file next to it is listed with no program. Ordered by path. Fails when
// the programs' open files cannot be read at all.
Result<std::vector<OpenFile>> open_files(const std::filesystem::path& root);

// ---- attach and resume -----------------------------------------------------------------------

Result<std::string> attach_worker(const Env& env, std::string_view label);
// None when no label was kept by a key lock.
Result<std::optional<std::string>> resume(const Env& env);
std::optional<std::string> home_folder(const Env& env);
void ensure_desktop_drive_folder(const Env& env);
inline constexpr std::string_view kFilesSynced = "quillmere://files-synced";

// ---- detach ------------------------------------------------------------------------------------

void detach(const Env& env, bool forced, bool background);
void detach_now(const Env& env);
void suspend_for_lock(const Env& env);
void join_background_detach(const Env& env);

// Dehydrates the in-sync placeholders under the folder whose identity is in the set and whose
// size and modification time on disk are still those the engine holds for that inode; counts
// them. Everything else keeps its bytes.
void dehydrate_tree(const std::string& folder, const std::string& root,
                    const std::unordered_set<std::uint64_t>& synced, core::Core* engine,
                    std::uint64_t& counter);

// ---- removal, quit and idle ------------------------------------------------------------------

enum class RemoveMode : std::uint8_t { CheckUnsent = 0, SkipCheck = 1, DeleteAll = 2 };

Result<records::UnsentFiles> unsent(const Env& env);
Result<void> remove(const Env& env, RemoveMode mode);
bool on_quit_requested(const Env& env);
void drive_quit(const Env& env, bool remove_drive);
// Detaches the drive when it has been idle for the chosen hours at `now` and no program holds
// one of its files.
void idle_check(const Env& env, core::Core& engine, SteadyTime now);

// The status, the chosen folders' change and the open files of the drive commands.
records::DriveStatus status(const Env& env);
Result<void> set_folders(const Env& env, const std::vector<std::string>& ids);
Result<std::vector<OpenFile>> attached_open_files(const Env& env);

}  // namespace quillmere::drive::control
