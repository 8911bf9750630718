// The attached drive's life cycle: attach and resume, detach with dehydration, removal, the
// quit decision, the watchdog with its idle check, and the drive commands' answers.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "drive/backend/app_backend.hpp"
#include "drive/core/names.hpp"
#include "drive/control/control.hpp"
#include "platform/cloudfiles/cloudfiles.hpp"
#include "platform/restart_manager/open_files.hpp"
#include "records/sharing.hpp"
#include "store/kv.hpp"
#include "store/outbox.hpp"

namespace quillmere::drive::control {
namespace {

namespace cf = platform::cloudfiles;
using namespace std::chrono_literals;

// An empty folder gives the bare name, and a trailing slash is not doubled: "a/" and "b" give
// "a/b", as do "a" and "b".
std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The character after the prefix must be a slash, so "/d/ab" does not count as lying under "/d/a".
// A path outside root comes back unchanged, and root has to be given without a trailing slash.
std::string relative(const std::string& path, const std::string& root) {
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/')
    return path.substr(root.size() + 1);
  return path;
}

std::string state_text(const std::optional<cf::State>& s) {
  if (!s) return "None";
  switch (*s) {
    case cf::State::Plain: return "Some(Plain)";
    case cf::State::InSync: return "Some(InSync)";
    case cf::State::Changed: return "Some(Changed)";
  }
  return "None";
}

std::string id_text(const std::optional<std::uint64_t>& id) {
  return id ? fmt::format("Some({})", *id) : "None";
}

// Dereferences the four holders, so callers check holders_present first. The lambda keeps its own
// copy of emit and does not depend on env staying alive; an empty emit drops the event.
std::shared_ptr<backend::AppBackend> make_backend(const Env& env) {
  auto emit = env.emit;
  backend::AppBackend::Holders h{*env.store, *env.spool, *env.crypto, *env.http,
                                 [emit](std::string_view e, std::string_view t, std::string p) {
                                   if (emit) emit(e, t, std::move(p));
                                 }};
  return std::make_shared<backend::AppBackend>(h);
}

bool holders_present(const Env& env) { return env.store && env.spool && env.crypto && env.http; }

std::optional<std::string> find_desktop_drive_entry(const Env& env) {
  if (!holders_present(env)) return std::nullopt;
  auto tree = make_backend(env)->load_tree();
  if (!tree) return std::nullopt;
  // A match has no parent, no kind and the drive's name, the same test ensure_desktop_drive_folder
  // uses before it creates one. A tree that fails to load gives the same empty answer as a missing
  // folder.
  for (const auto& f : tree->folders)
    if (!f.parent_id && !f.kind && f.name == kDesktopDrive) return f.id;
  return std::nullopt;
}

// Folders add their own identity as well as those of their contents. Symlinks are not followed, so
// a link back up the tree cannot make the walk endless.
void collect_placeholder_ids(const std::string& folder, std::vector<std::uint64_t>& out) {
  auto items = cf::list_folder(folder);
  if (!items) return;
  for (const auto& it : *items) {
    std::string path = join(folder, it.name);
    if (auto info = cf::placeholder_info(path); info && info->identity) out.push_back(*info->identity);
    if (it.folder && !it.symlink) collect_placeholder_ids(path, out);
  }
}

// The end of a detach: stop the threads, dehydrate, note what stays on disk, unmount.
std::vector<std::uint64_t> disconnect(provider::SyncRootConnection& c,
                                      const std::unordered_set<std::uint64_t>& synced,
                                      core::Core* engine) {
  // The flag has to be set before the joins, or they would wait on threads that were not told to
  // stop. Both threads are over before the tree is walked, so neither works on the files while
  // they are dehydrated.
  if (c.stop_flag) c.stop_flag->store(true);
  if (c.watcher_thread.joinable()) c.watcher_thread.join();
  if (c.hand_over_thread.joinable()) c.hand_over_thread.join();
  std::string root = c.root.string();
  std::uint64_t count = 0;
  dehydrate_tree(root, root, synced, engine, count);
  provider::drive_log(fmt::format("detach: {} files dehydrated", count));
  // The ids are read after the dehydration and before provider::disconnect, while the placeholders
  // can still be listed through the mount.
  std::vector<std::uint64_t> ids;
  collect_placeholder_ids(root, ids);
  provider::disconnect(c);
  return ids;
}

// Writes a JSON array: 3 and 7 give "[3,7]". No ids give "[]", which is not empty text, so
// attach_worker can tell an empty list from a cleared record.
std::string u64_array(const std::vector<std::uint64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

// Everything is taken by value because detach may run this on a thread that outlives its own call.
// The folder lock goes only after the unmount, so another process cannot take the folder while it
// is still mounted here. A null connection skips the unmount and records an empty list.
void finish_detach(Env env, std::unique_ptr<provider::SyncRootConnection> connection,
                   std::unordered_set<std::uint64_t> synced, std::shared_ptr<core::Core> engine,
                   cf::FolderLock folder_lock) {
  std::vector<std::uint64_t> ids;
  if (connection) ids = disconnect(*connection, synced, engine.get());
  { auto released = std::move(folder_lock); }
  (void)kv_write(env, records::kDriveOnDisk, u64_array(ids));
  emit_drive_state(env, false);
}

void clear_resume_label(const Env& env) {
  if (!env.drive) return;
  std::lock_guard lock(env.drive->resume_m);
  env.drive->resume_label.reset();
}

// Holds the engine weakly between passes, so this thread does not keep a detached engine alive.
// The loop ends at the first pass that finds the engine gone or no longer running.
void watchdog(Env env, std::weak_ptr<core::Core> weak) {
  std::uint32_t tick = 0;
  for (;;) {
    std::this_thread::sleep_for(500ms);
    auto engine = weak.lock();
    if (!engine || !engine->running()) return;
    auto now = std::chrono::steady_clock::now();
    engine->flush_pending(now, false);
    engine->refresh_quota(now);
    ++tick;
    // 60 ticks of 500 ms make one idle check about every 30 seconds. The running state and the
    // time are read again because the flush and the quota refresh above may have taken a while.
    if (tick % 60 == 0 && engine->running()) idle_check(env, *engine, std::chrono::steady_clock::now());
  }
}

// Lists files, not folders, that are not known to be with the service. A file whose placeholder
// info cannot be read counts as unsent, so doubt leads to a report rather than to silence.
void walk_unsent(const std::string& folder, const std::string& root,
                 const std::optional<std::unordered_set<std::uint64_t>>& synced,
                 std::vector<std::string>& out) {
  auto items = cf::list_folder(folder);
  if (!items) return;
  for (const auto& it : *items) {
    std::string path = join(folder, it.name);
    if (it.folder && !it.symlink) {
      walk_unsent(path, root, synced, out);
      continue;
    }
    if (is_ignored_name(it.name)) continue;
    auto info = cf::placeholder_info(path);
    bool in_sync = info && info->state == cf::State::InSync;
    // Without a synced set, as when no engine is attached, the in-sync mark alone decides. With
    // one, the file's identity must also be in the set.
    bool known = !synced || (info && info->identity && synced->contains(*info->identity));
    if (!in_sync || !known) out.push_back(relative(path, root));
  }
}

// Folders are added after their contents, so the list runs from the deepest up and each can be
// removed once emptied. Unless everything is asked for, only ignored names and in-sync files are
// listed; a file with unreadable info is left out and stays.
void collect_for_removal(const std::string& folder, bool everything,
                         std::vector<std::string>& files, std::vector<std::string>& folders) {
  auto items = cf::list_folder(folder);
  if (!items) return;
  for (const auto& it : *items) {
    std::string path = join(folder, it.name);
    if (it.folder && !it.symlink) {
      collect_for_removal(path, everything, files, folders);
      folders.push_back(path);
      continue;
    }
    if (everything || is_ignored_name(it.name)) {
      files.push_back(path);
      continue;
    }
    auto info = cf::placeholder_info(path);
    if (info && info->state == cf::State::InSync) files.push_back(path);
  }
}

void unregister(const Env& env, const std::string& root, const std::string& id, bool everything) {
  std::vector<std::string> files, folders;
  collect_for_removal(root, everything, files, folders);
  if (env.data_dir) {
    if (auto dir = env.data_dir())
      (void)cf::unregister_sync_root(cf::registry_file(*dir), id);
  }
  std::size_t deleted = 0;
  for (const auto& f : files)
    if (cf::remove_file(f)) ++deleted;
  std::error_code ec;
  // std::filesystem::remove takes a directory only when it is empty. A folder holding a kept file
  // therefore stays, as do its parents up to root, and the error in ec is expected then.
  for (const auto& d : folders) std::filesystem::remove(d, ec);
  std::filesystem::remove(root, ec);
  bool gone = !std::filesystem::exists(root, ec);
  provider::drive_log(fmt::format("remove: {} of {} files deleted, {}", deleted, files.size(),
                                  gone ? "folder removed" : "folder kept (files left in it)"));
}

}  // namespace

// A std::thread destroyed while joinable ends the program, so a background detach is waited for
// here. The thread is swapped out under the lock and joined outside it, so detach_m is not held
// during the wait.
DriveState::~DriveState() {
  std::optional<std::thread> t;
  {
    std::lock_guard lock(detach_m);
    t.swap(detach_thread);
  }
  if (t && t->joinable()) t->join();
}

// Copies label, root and engine under state_m, so callers work without the lock and the engine
// stays alive for them. The drive may be detached meanwhile, so a caller that does slow work has
// to ask again afterwards.
std::optional<AttachedView> attached(const Env& env) {
  if (!env.drive) return std::nullopt;
  std::lock_guard lock(env.drive->state_m);
  const auto& a = env.drive->attached;
  if (!a) return std::nullopt;
  return AttachedView{a->label, a->root, a->engine};
}

// ---- open files ----------------------------------------------------------------------------

Result<std::vector<OpenFile>> open_files(const std::filesystem::path& root_path) {
  // Two sources fill one map keyed by the path relative to root: lock files found in the folders,
  // and the programs the system reports. The map merges a document found both ways and leaves the
  // result sorted by path.
  std::string root = root_path.string();
  std::map<std::string, std::vector<std::string>> map;
  // Documents with an editor's lock file next to them count as open.
  std::function<void(const std::string&)> walk = [&](const std::string& folder) {
    auto items = cf::list_folder(folder);
    if (!items) return;
    for (const auto& it : *items) {
      std::string path = join(folder, it.name);
      if (it.folder && !it.symlink) {
        walk(path);
        continue;
      }
      if (!is_ignored_name(it.name)) continue;
      // Looks in the same folder for the document this lock file belongs to. Indexing the map is
      // enough to create its entry, so a document known only by its lock file appears with no
      // program named.
      for (const auto& doc : *items)
        if (!doc.folder && is_lock_file_of(it.name, doc.name))
          map[relative(join(folder, doc.name), root)];
    }
  };
  walk(root);
  // Reported paths are cut against the resolved root, because a symlink within root would make the
  // prefixes differ and relative would return them whole. realpath allocates the buffer, hence the
  // free; if it fails, root is used as given.
  std::string real = root;
  if (char* r = ::realpath(root.c_str(), nullptr)) {
    real = r;
    std::free(r);
  }
  // A failed scan is returned as an error, not as an empty list, so callers such as idle_check do
  // not take it for "nothing is open".
  for (auto& f : QM_TRY(platform::restart_manager::list_open_files(root))) {
    std::string rel = relative(f.path, real);
    auto& programs = map[rel];
    // Several processes of one program, or several handles, name it once.
    if (!f.program.empty() && std::find(programs.begin(), programs.end(), f.program) == programs.end())
      programs.push_back(f.program);
  }
  std::vector<OpenFile> out;
  for (auto& [path, programs] : map) out.push_back({path, fmt::format("{}", fmt::join(programs, ", "))});
  return out;
}

Result<std::vector<OpenFile>> attached_open_files(const Env& env) {
  auto a = attached(env);
  if (!a) return std::vector<OpenFile>{};
  return open_files(a->root);
}

// ---- attach and resume -----------------------------------------------------------------------

void ensure_desktop_drive_folder(const Env& env) {
  if (!holders_present(env)) return;
  auto be = make_backend(env);
  auto tree = be->load_tree();
  if (!tree) return;
  // A saved choice stands if it is an empty list, meaning no folders, or if at least one of its
  // ids is still in the tree. With no choice, an unreadable one, or one whose folders are all
  // gone, the default folder below is chosen.
  if (auto chosen = kv_read(env, records::kDriveFolders)) {
    if (auto ids = records::parse_json_string_list(*chosen)) {
      if (ids->empty()) return;
      for (const auto& id : *ids)
        for (const auto& f : tree->folders)
          if (f.id == id) return;
    }
  }
  std::optional<std::string> id;
  // An existing folder is reused before one is created, so repeated attaches do not pile up
  // folders of the same name.
  for (const auto& f : tree->folders)
    if (!f.parent_id && !f.kind && f.name == kDesktopDrive) {
      id = f.id;
      break;
    }
  if (!id) {
    // If creation fails, the saved choice is left as it was and the attach goes on.
    auto made = be->create_folder("", kDesktopDrive);
    if (!made) return;
    id = *made;
  }
  (void)kv_write(env, records::kDriveFolders, records::write(std::vector<std::string>{*id}));
}

Result<std::string> attach_worker(const Env& env, std::string_view label) {
  base::log_line(fmt::format("drive attach label={}", label));
  if (!env.crypto || !env.crypto->is_unlocked()) return base::fail("Unlock Quillmere first.");
  if (!env.drive) return base::fail("the drive is not available");
  // Held to the end, so attaches run one after the other. A second one then finds the drive
  // attached and returns its folder, even if it asked for another label.
  std::lock_guard attach_guard(env.drive->attach_lock);
  // A background detach still running has to finish first: it holds the mount and the folder lock,
  // and it writes the on-disk list that is read further down.
  join_background_detach(env);
  if (auto a = attached(env)) return records::lossy_utf8(a->root.string());
  ensure_desktop_drive_folder(env);
  if (!holders_present(env)) return base::fail(std::string(kStoreNotOpen));
  std::shared_ptr<Backend> be = make_backend(env);
  auto engine = core::Core::create(be);
  auto root = QM_TRY(drive_root_path(env, label));
  std::string account = provider::account_of(label);
  std::filesystem::path registry;
  if (env.data_dir) {
    if (auto d = env.data_dir()) registry = cf::registry_file(*d);
  }
  // One process holds the folder: a second one is refused here, before it could touch the
  // first one's live mount.
  cf::FolderLock folder_lock;
  // With no data folder the registry path is empty: no lock is taken and own stays false, so a
  // folder with anything in it is refused below.
  if (!registry.empty()) {
    auto locked = cf::lock_folder(registry, root);
    if (!locked && locked.error().code() == EWOULDBLOCK)
      return base::fail(fmt::format("The drive folder {} is attached by another {} that is still running. "
                                    "Quit that one first, then attach again.",
                                    records::lossy_utf8(root.string()), env.product));
    if (!locked) return base::fail("Couldn't attach the drive: " + base::error_text(std::move(locked.error())));
    // The lock stays in this local until the attach succeeds, so each failed return below lets it
    // go again.
    folder_lock = std::move(*locked);
  }
  // A mount left by a process of ours that ended without letting go answers nothing
  // ("Transport endpoint is not connected"), and nothing can be made or listed under it: it
  // goes first.
  cf::release_stale_mount(root);
  // A folder registered for this product and account may hold files from an earlier attach. Any
  // other folder must be empty or missing.
  bool own = !registry.empty() && provider::is_own_sync_root(registry, root, env.product, account);
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  // A missing folder sets ec and passes this test; create_directories then makes it or reports why
  // it cannot.
  if (!ec && it != std::filesystem::directory_iterator() && !own)
    return base::fail(fmt::format(
        "The folder {} already exists and isn't empty. Rename or move it, then attach again.",
        root.string()));
  std::filesystem::create_directories(root, ec);
  if (ec) return base::fail(fmt::format("Couldn't create {}: {}", root.string(), ec.message()));
  // Read before the rebuild, so a change that arrives while the tree is being built is not covered
  // by this stamp.
  auto stamp = be->change_stamp();
  QM_TRY(engine->rebuild(stamp ? std::optional<std::string>(*stamp) : std::nullopt));
  if (env.log_dir) {
    if (auto dir = env.log_dir()) {
      // The drive log is opened only when an entry named drive-debug exists in the log folder or
      // the identifier ends in ".dev".
      if (std::filesystem::exists(*dir / "drive-debug", ec) || env.identifier.ends_with(".dev"))
        provider::set_drive_log(*dir / "drive.log");
    }
  }
  std::optional<std::unordered_set<std::uint64_t>> left;
  if (own) {
    // The list is read and cleared at once, so it serves a single attach. If this process ends
    // without a detach, the next attach finds no list instead of an outdated one.
    auto text = kv_read(env, records::kDriveOnDisk);
    (void)kv_write(env, records::kDriveOnDisk, "");
    if (text && !text->empty())
      if (auto set = records::parse_json_number_set(*text)) left = std::move(*set);
  }
  auto conn = provider::connect({.engine = engine,
                                 .root = root,
                                 .provider = env.product,
                                 .account = account,
                                 .provider_id = std::string(provider::provider_id(env.product)),
                                 .left_on_disk = std::move(left),
                                 .registry = registry});
  if (!conn) {
    std::filesystem::remove(root, ec);  // only when empty
    return base::fail(conn.error());
  }
  // After each sync pass of the interface the placeholders catch up with the store.
  std::optional<std::uint64_t> listener;
  if (env.listen) {
    // The listener holds the engine weakly, so the subscription does not keep it alive. Each event
    // starts a thread with a strong reference, so the sender does not wait and the engine lasts
    // until that pass is done.
    std::weak_ptr<core::Core> weak = engine;
    listener = env.listen(kFilesSynced, [root = root.string(), weak](std::string_view) {
      if (auto strong = weak.lock()) std::thread(provider::placeholder_worker, root, strong).detach();
    });
  }
  std::thread(watchdog, env, std::weak_ptr<core::Core>(engine)).detach();
  (void)kv_write(env, kDriveLeft, label);
  // The folder as text for the interface: bytes that are not UTF-8 become U+FFFD.
  std::string answer = records::lossy_utf8(root.string());
  {
    // The drive is published only now, when everything has succeeded, so attached never shows a
    // half-made one. The connection and the folder lock change owner here.
    std::lock_guard lock(env.drive->state_m);
    env.drive->attached = AttachedDrive{std::string(label), root, std::move(*conn), engine, listener,
                               std::move(folder_lock)};
  }
  emit_drive_state(env, true);
  return answer;
}

// The label is swapped out, so it serves one resume; a failed attach does not put it back. With no
// label the result is a success holding nothing.
Result<std::optional<std::string>> resume(const Env& env) {
  std::optional<std::string> label;
  if (env.drive) {
    std::lock_guard lock(env.drive->resume_m);
    label.swap(env.drive->resume_label);
  }
  if (!label) return std::optional<std::string>();
  return std::optional<std::string>(QM_TRY(attach_worker(env, *label)));
}

std::optional<std::string> home_folder(const Env& env) { return find_desktop_drive_entry(env); }

// ---- detach ------------------------------------------------------------------------------------

void join_background_detach(const Env& env) {
  // Takes the thread out of its slot under the lock and waits outside it, so the slot stays usable
  // during a long dehydration.
  if (!env.drive) return;
  std::optional<std::thread> t;
  {
    std::lock_guard lock(env.drive->detach_m);
    t.swap(env.drive->detach_thread);
  }
  if (t && t->joinable()) t->join();
}

// Frees the content of files the service is known to hold and leaves the rest as they are. counter
// grows only for files actually dehydrated; the other outcomes go to the drive log, apart from
// files that held no content to begin with.
void dehydrate_tree(const std::string& folder, const std::string& root,
                    const std::unordered_set<std::uint64_t>& synced, core::Core* engine,
                    std::uint64_t& counter) {
  auto items = cf::list_folder(folder);
  if (!items) return;
  for (const auto& it : *items) {
    std::string path = join(folder, it.name);
    if (it.folder && !it.symlink) {
      dehydrate_tree(path, root, synced, engine, counter);
      continue;
    }
    std::string rel = relative(path, root);
    // A pipe, a socket or a device node holds nothing of the service's and is never opened.
    if (it.special) {
      provider::drive_log(fmt::format("detach: {} kept on disk (not a file)", rel));
      continue;
    }
    auto before = cf::placeholder_info(path);
    if (before && !before->hydrated) continue;  // holds no content already
    auto t0 = std::chrono::steady_clock::now();
    auto ms = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
    };
    // The exclusive hold lasts until the dehydration is over, so the checks and the freeing of the
    // content apply to the same bytes. A file that cannot be opened this way is skipped.
    auto file = cf::open_exclusive(path);
    if (!file) {
      provider::drive_log(fmt::format("detach: {} in use, left as it is ({} ms)", rel, ms()));
      continue;
    }
    auto opened = ms();
    std::optional<cf::State> state;
    std::optional<std::uint64_t> id;
    // Asked again because the first answer was read before the file was held and may have changed
    // since.
    auto info = cf::placeholder_info(path);
    if (info) {
      state = info->state;
      id = info->identity;
    } else if (info.error().code() == cf::kNotACloudFile) {
      // Only this error shows an ordinary file. Other errors leave the state unset, logged as
      // "None"; either way the content stays.
      state = cf::State::Plain;
    }
    // The in-sync mark alone is not proof that the service holds these bytes: the file's
    // current size must still be the one the engine knows for the inode (whose number is the
    // placeholder's identity), and its modification time the one the engine gave it or, for a
    // file made or edited here, the file's own time when its content was handed over; else the
    // content stays on disk.
    bool matches = false;
    // The cheap conditions come first. An empty synced set or a null engine means nothing matches,
    // so all content stays on disk.
    if (id && state == cf::State::InSync && synced.contains(*id) && engine) {
      auto entry = engine->entry_info(*id);
      auto st = cf::stat_item(path);
      // The entry must be a file with no pending change and the same size as on disk. A failed
      // lookup on either side counts as no match.
      if (entry && st && !entry->is_folder && !entry->pending && entry->size == st->size) {
        auto handed = engine->handed_mtime(*id);
        // Either time will do. The handed-over time must be exactly equal, while the engine's own
        // is compared in whole seconds: 5.9 s and 5.1 s both floor to 5 and match, 5.9 s and 6.0 s
        // do not.
        matches = (handed && *handed == st->mtime) ||
                  std::chrono::floor<std::chrono::seconds>(entry->mtime) ==
                      std::chrono::floor<std::chrono::seconds>(st->mtime);
      }
    }
    std::optional<Result<void>> done;
    // done stays empty when nothing was tried, which lets the log below tell a kept file from a
    // failed dehydration. The flag tells the call that the exclusive handle is still open here.
    if (matches) done = cf::dehydrate_placeholder(path, /*held_by_caller=*/true);
    { auto closing = std::move(*file); }
    // Measured after the handle is closed, so the total includes the closing.
    if (ms() > 1000)
      provider::drive_log(fmt::format("detach: {} slow — opened in {} ms, done in {} ms (state {})",
                                      rel, opened, ms(), state_text(state)));
    if (done && *done)
      ++counter;
    else if (done)
      provider::drive_log(fmt::format("detach: {} dehydrate failed: {}", rel, done->error().outer()));
    else
      provider::drive_log(fmt::format("detach: {} kept on disk (state {}, id {})", rel,
                                      state_text(state), id_text(id)));
  }
}

// Takes the drive out of the shared state, sends what is pending, stops the engine, then unmounts
// here or on a thread of its own. With nothing attached it only waits for an earlier background
// detach.
void detach(const Env& env, bool forced, bool background) {
  base::log_line(fmt::format("drive detach forced={} background={}", forced, background));
  if (!env.drive) return;
  join_background_detach(env);
  std::optional<AttachedDrive> drive;
  {
    // From this swap on attached finds nothing, and of two callers only one gets the drive; the
    // other returns below.
    std::lock_guard lock(env.drive->state_m);
    drive.swap(env.drive->attached);
  }
  if (!drive) return;
  // Open files do not stop a forced detach; their list is saved as a notice. A failed scan is only
  // logged.
  if (forced) {
    auto open = open_files(drive->root);
    if (!open)
      base::log_line(fmt::format("drive: cannot tell which files are open: {}", open.error().chain()));
    else if (!open->empty())
      (void)kv_write(env, records::kDriveNotice, records::write(*open));
  }
  // Pending changes are flushed before the synced set is read, and both come before forget_pending
  // stops the engine.
  drive->engine->flush_pending(std::chrono::steady_clock::now(), true);
  auto set = drive->engine->synced_inodes();
  // If the set cannot be read it is taken as empty, so no file passes the check in dehydrate_tree
  // and all content stays on disk.
  std::unordered_set<std::uint64_t> synced = set ? std::move(*set) : std::unordered_set<std::uint64_t>{};
  // The engine keeps its tree for the size and time check of the dehydration; it stops running
  // so the watchdog ends and the callbacks refuse.
  drive->engine->forget_pending();
  if (drive->synced_listener && env.unlisten) env.unlisten(*drive->synced_listener);
  if (background) {
    // Connection, engine and folder lock move into the thread, which is kept in detach_thread so
    // that the next attach, detach or the destructor can wait for it.
    std::thread t(finish_detach, env, std::move(drive->connection), std::move(synced), drive->engine,
                  std::move(drive->folder_lock));
    std::lock_guard lock(env.drive->detach_m);
    auto& running = env.drive->detach_thread;
    // Assigning over a joinable std::thread ends the program. The slot was emptied at the start,
    // so this matters only if another detach filled it in between; that thread is then left to
    // finish alone.
    if (running && running->joinable()) running->detach();
    running = std::move(t);
    return;
  }
  finish_detach(env, std::move(drive->connection), std::move(synced), drive->engine,
                std::move(drive->folder_lock));
}

void detach_now(const Env& env) {
  // Cleared first, so a later resume does not bring back a drive that was detached on purpose.
  clear_resume_label(env);
  detach(env, true, false);
}

// The label is read before the detach, which empties the shared state, and stored after it for
// resume. The unmount runs in the background, so the caller does not wait for the dehydration.
void suspend_for_lock(const Env& env) {
  std::optional<std::string> label;
  if (auto a = attached(env)) label = a->label;
  detach(env, false, true);
  if (label && env.drive) {
    std::lock_guard lock(env.drive->resume_m);
    env.drive->resume_label = label;
  }
}

// ---- removal, quit and idle ------------------------------------------------------------------

Result<records::UnsentFiles> unsent(const Env& env) {
  records::UnsentFiles out;
  if (!env.store) return base::fail(std::string(kStoreNotOpen));
  // Starts as a failure, so a null connection leaves the "store not open" error in place instead
  // of an empty queue.
  Result<std::set<std::string>> ids = base::fail(std::string(kStoreNotOpen));
  env.store->with_connection([&](store::Connection* db) {
    if (db) ids = store::queued_file_payloads(*db);
  });
  out.pending = QM_TRY(std::move(ids)).size();
  if (auto a = attached(env)) {
    // A failure here or in the open-file scan is returned as an error. remove then stops, rather
    // than reading an unknown state as nothing unsent.
    auto synced = QM_TRY(a->engine->synced_inodes());
    // The engine's own notice file (shown while no folder is chosen) has nothing to send.
    a->engine->inspect([&](const EngineState& st) {
      for (const auto& [ino, e] : st.inodes.entries)
        if (e.kind.is_hint()) synced.insert(ino);
    });
    // Open files count as unsent even when marked in sync, since a program may still write to
    // them.
    for (auto& f : QM_TRY(open_files(a->root))) out.files.push_back(f.path);
    walk_unsent(a->root.string(), a->root.string(), synced, out.files);
  } else if (auto left = kv_read(env, kDriveLeft); left && !left->empty()) {
    // With no drive attached, the folder of the last one is checked. There is no engine to ask, so
    // the in-sync mark alone decides.
    auto root = QM_TRY(drive_root_path(env, *left)).string();
    walk_unsent(root, root, std::nullopt, out.files);
  }
  // Paths as text for the interface: bytes that are not UTF-8 become U+FFFD.
  for (auto& f : out.files) f = records::lossy_utf8(f);
  // std::unique drops only neighbouring duplicates, hence the sort. A file that is both open and
  // changed is listed once.
  std::sort(out.files.begin(), out.files.end());
  out.files.erase(std::unique(out.files.begin(), out.files.end()), out.files.end());
  return out;
}

Result<void> remove(const Env& env, RemoveMode mode) {
  // The check comes before anything is touched, so a refusal leaves the drive attached. Two listed
  // files and one queued item give 3 and the plural wording.
  if (mode == RemoveMode::CheckUnsent) {
    auto u = QM_TRY(unsent(env));
    std::uint64_t n = u.files.size() + u.pending;
    if (n > 0)
      return base::fail(fmt::format("{} {} not in Quillmere yet, so the drive stays on this computer.",
                                    n, n == 1 ? "file is" : "files are"));
  }
  // Read before the detach, which clears the attached state. With nothing attached, the label
  // saved by the last attach is used, so a folder left on disk can still be removed.
  std::optional<std::string> label;
  if (auto a = attached(env))
    label = a->label;
  else if (auto left = kv_read(env, kDriveLeft); left && !left->empty())
    label = *left;
  clear_resume_label(env);
  // Runs in the foreground, so the unmount is over before files are deleted. It also writes the
  // on-disk list, which is why that record is cleared only afterwards.
  detach(env, false, false);
  if (!label) return {};
  auto root = QM_TRY(drive_root_path(env, *label));
  auto id = QM_TRY(provider::sync_root_id(env.product, provider::account_of(*label)));
  unregister(env, root.string(), id, mode == RemoveMode::DeleteAll);
  (void)kv_write(env, records::kDriveOnDisk, "");
  (void)kv_write(env, kDriveLeft, "");
  // finish_detach may already have sent this state; it is sent again now that the records of the
  // left folder are cleared.
  emit_drive_state(env, false);
  return {};
}

// The answer is true only when the saved choice is neither "keep" nor "remove" and ask_main
// returns true.
bool on_quit_requested(const Env& env) {
  if (!attached(env)) return false;
  std::string choice = quit_choice(env);
  if (choice == "keep") return false;
  // The result of the removal is not used: with unsent files the drive stays attached and the
  // answer is false all the same.
  if (choice == "remove") {
    (void)remove(env, RemoveMode::CheckUnsent);
    return false;
  }
  return env.ask_main ? env.ask_main() : false;
}

// A refused or failed removal falls back to a plain detach, so the content not yet sent stays in
// the folder.
void drive_quit(const Env& env, bool remove_drive) {
  if (remove_drive) {
    if (!remove(env, RemoveMode::CheckUnsent)) detach_now(env);
  } else {
    detach_now(env);
  }
}

// Called from the watchdog thread. No setting, an unreadable one or zero hours turns the idle
// detach off.
void idle_check(const Env& env, core::Core& engine, SteadyTime now) {
  auto text = kv_read(env, kDriveIdleHours);
  if (!text) return;
  auto hours = parse_unsigned(*text, UINT64_MAX);
  if (!hours || *hours == 0) return;
  auto idle = std::chrono::duration_cast<std::chrono::seconds>(engine.idle_for(now)).count();
  // The division guards the multiplication: a setting whose seconds would overflow counts as not
  // reached. Two hours mean 7200 s, so 7199 s of idling is not enough.
  if (*hours > UINT64_MAX / 3600 || static_cast<std::uint64_t>(idle) < *hours * 3600) return;
  auto a = attached(env);
  if (!a) return;
  // A scan that fails tells nothing of what is open: the drive stays until one succeeds.
  auto open = open_files(a->root);
  if (!open) {
    base::log_line(fmt::format("drive: idle, but cannot tell which files are open: {}", open.error().chain()));
    return;
  }
  if (!open->empty()) return;
  base::log_line(fmt::format("drive: idle for {} s, detaching", idle));
  // Runs on the watchdog's own thread, which waits for the unmount. The engine is stopped by it,
  // so the watchdog's next pass ends the loop.
  detach(env, false, false);
}

// ---- commands ----------------------------------------------------------------------------------

records::DriveStatus status(const Env& env) {
  records::DriveStatus s;
  auto a = attached(env);
  s.attached = a.has_value();
  if (a) s.mountpoint = records::lossy_utf8(a->root.string());
  // With the store closed, warned and leftOnDisk keep their defaults. For warned the record only
  // has to exist, whatever it holds, while leftOnDisk needs a non-empty label and no attached
  // drive.
  if (env.store && env.store->is_open()) {
    s.warned = kv_read(env, kDriveWarned).has_value();
    if (!a) {
      auto left = kv_read(env, kDriveLeft);
      s.leftOnDisk = left && !left->empty();
    }
  }
  return s;
}

Result<void> set_folders(const Env& env, const std::vector<std::string>& ids) {
  // Saved before the rebuild, and a failed write stops here with the engine unchanged. With no
  // drive attached, saving is all there is to do.
  QM_TRY(kv_write(env, records::kDriveFolders, records::write(ids)));
  auto a = attached(env);
  if (!a) return {};
  // The stamp is the engine backend's; a fresh backend over the same holders gives the same.
  std::optional<std::string> stamp;
  if (holders_present(env))
    if (auto s = make_backend(env)->change_stamp()) stamp = *s;
  QM_TRY(a->engine->rebuild(stamp));
  // Asked again because the drive may have been detached during the rebuild. The worker gets its
  // own reference to the engine and runs apart, so the command returns without waiting for the
  // folder to catch up.
  if (auto still = attached(env))
    std::thread(provider::reconcile_worker, still->root.string(), still->engine).detach();
  return {};
}

}  // namespace quillmere::drive::control
