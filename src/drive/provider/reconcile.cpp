// Placeholder reconciliation (the disk follows the engine's tree) and the catch-up (what the
// user did in the folder while it was not connected reaches the engine).
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "base/helpers.hpp"
#include "drive/core/names.hpp"
#include "drive/provider/provider.hpp"

namespace quillmere::drive::provider {
namespace {

// Brings the folder on disk and the engine's tree into agreement, in both directions. The catch-up
// walks the disk, replays moves in the engine, queues new and edited files for the hand-over, and
// then deletes in the engine what was on disk at the last detach and is now gone. The
// reconciliation walks the engine's tree, creates missing placeholders, refreshes stale ones and
// removes those the engine no longer has. Both identify a file by the inode stored in its
// placeholder. Both hold back where something could not be read or has unsent changes, as acting
// then could lose data.
constexpr std::uint64_t kRootInode = 1;

std::string join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

std::string relative(const std::string& root, const std::string& path) {
  // The length test comes first, so the index is within the path. The slash test keeps /d/Drive2/x
  // from counting as below /d/Drive; such a path comes back unchanged.
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')
    return path.substr(root.size() + 1);
  return path;
}

std::string some_or_none(std::optional<std::int64_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// "None" stands for no error, so it is the successful outcome in the log.
std::string drive_outcome(const DriveResult<void>& r) {
  return r ? std::string("None") : fmt::format("Some({})", drive_error_name(r.error()));
}

// What one walk gathers: the identities met anywhere on disk, and the absolute paths to hand over.
struct Walk {
  std::unordered_set<std::uint64_t> seen;
  std::vector<std::string> changes;
  // Folders the walk could not read: what lies in them was not seen, so nothing of it may
  // count as deleted.
  bool unreadable = false;
};

// The flag says whether the folder matches an engine entry, whose number is then in inode. Below a
// folder the engine does not know the flag is false and the number 0 is not used.
void walk_disk(core::Core& engine, const std::string& root, const std::string& folder, bool known,
               std::uint64_t inode, Walk& w) {
  auto items = cloudfiles::list_folder(folder);
  if (!items) {
    w.unreadable = true;
    drive_log(fmt::format("catch-up: {} unreadable ({}) — nothing below it counts as deleted",
                          relative(root, folder), base::error_text(std::move(items.error()))));
    return;
  }
  for (const auto& item : *items) {
    if (is_ignored_name(item.name) || item.symlink) continue;
    std::string path = join(folder, item.name);
    std::string rel = relative(root, path);
    auto ds = placeholder_state(path);
    // Recorded before any decision, so a file that was moved or edited is not taken for a deleted
    // one.
    if (ds.identity) w.seen.insert(*ds.identity);
    if (!ds.state || *ds.state == cloudfiles::State::Plain) {
      if (!ds.state) {
        auto info = cloudfiles::placeholder_info(path);
        // An item whose state cannot be read may be a placeholder with an identity that was not
        // recorded. Unless this second look says it is no cloud file, the whole walk counts as
        // incomplete and no deletions are replayed.
        if (!info && info.error().code() != cloudfiles::kNotACloudFile) w.unreadable = true;
      }
      w.changes.push_back(path);
      // The contents of a new folder are walked too, as placeholders may have been moved into it.
      if (item.folder) walk_disk(engine, root, path, false, 0, w);
      continue;
    }
    std::optional<EntryInfo> entry = ds.identity ? engine.entry_info(*ds.identity) : std::nullopt;
    if (entry) {
      if (known) {
        // If entry a.txt of folder 1 is found as b.txt in folder 7, the engine is told to rename
        // (1, a.txt) to (7, b.txt).
        if (entry->parent != inode || entry->name != item.name) {
          auto r = engine.rename(entry->parent, entry->name, inode, item.name, true);
          drive_log(fmt::format("catch-up: {} renamed/moved while disconnected: {}", rel, drive_outcome(r)));
        }
      } else {
        drive_log(fmt::format("catch-up: {} moved into a folder new to Quillmere — stays where it was there", rel));
      }
      // A moved file can be edited as well, so its content is queued in addition to the rename.
      if (!item.folder && *ds.state == cloudfiles::State::Changed) w.changes.push_back(path);
      if (item.folder) walk_disk(engine, root, path, true, entry->inode, w);
      continue;
    }
    // The identity has no entry any more. Edited files are queued, unedited ones are left alone
    // here, and folders are still searched for edited files.
    if (!item.folder && *ds.state == cloudfiles::State::Changed) {
      drive_log(fmt::format("catch-up: {} edited, but gone from Quillmere — kept as a new file", rel));
      w.changes.push_back(path);
    } else if (item.folder) {
      walk_disk(engine, root, path, false, 0, w);
    }
  }
}

}  // namespace

DiskState placeholder_state(const std::string& path) {
  auto info = cloudfiles::placeholder_info(path);
  if (!info) {
    // An ordinary file is a normal answer with the state Plain; the empty result below stands for
    // a state that could not be read.
    if (info.error().code() == cloudfiles::kNotACloudFile) return {cloudfiles::State::Plain, std::nullopt};
    return {};
  }
  return {info->state, info->identity};
}

bool all_in_sync(const std::string& folder) {
  auto items = cloudfiles::list_folder(folder);
  // A folder that cannot be read may hold unsent files: it does not count as in sync.
  if (!items) return false;
  for (const auto& item : *items) {
    std::string path = join(folder, item.name);
    // Folders come before the name check, so one with an ignored name is searched as well.
    if (item.folder) {
      if (!all_in_sync(path)) return false;
      continue;
    }
    if (is_ignored_name(item.name)) continue;
    // A state that could not be read compares unequal too, so it counts as unsent, just like a
    // plain or changed file.
    if (placeholder_state(path).state != cloudfiles::State::InSync) return false;
  }
  return true;
}

void unsent_files_on_disk(const std::string& folder, const std::string& root,
                          const std::optional<std::unordered_set<std::uint64_t>>& synced,
                          std::vector<std::string>& out) {
  auto items = cloudfiles::list_folder(folder);
  if (!items) return;
  for (const auto& item : *items) {
    std::string path = join(folder, item.name);
    if (item.folder) {
      unsent_files_on_disk(path, root, synced, out);
      continue;
    }
    if (is_ignored_name(item.name)) continue;
    auto ds = placeholder_state(path);
    // Without a set, being in sync is enough. With one, the identity must be in it too: given {5},
    // an in-sync file with identity 9 is still listed.
    if (ds.state == cloudfiles::State::InSync && (!synced || (ds.identity && synced->contains(*ds.identity))))
      continue;
    out.push_back(relative(root, path));
  }
}

std::unordered_set<std::uint64_t> collect_placeholder_ids(const std::string& folder) {
  std::unordered_set<std::uint64_t> out;
  auto items = cloudfiles::list_folder(folder);
  if (!items) return out;
  for (const auto& item : *items) {
    if (item.symlink) continue;
    std::string path = join(folder, item.name);
    // Folders carry identities as well, and they are collected along with the files.
    if (auto ds = placeholder_state(path); ds.identity) out.insert(*ds.identity);
    if (item.folder)
      for (auto id : collect_placeholder_ids(path)) out.insert(id);
  }
  return out;
}

void catch_up(core::Core& engine, const std::string& root,
              const std::optional<std::unordered_set<std::uint64_t>>& left_on_disk, ChangeQueue& queue) {
  // Dated two seconds back, so the paths already count as quiet at the next hand-over pass instead
  // of waiting out the period.
  auto ripe = std::chrono::steady_clock::now() - std::chrono::seconds(2);
  Walk w;
  walk_disk(engine, root, root, true, kRootInode, w);
  {
    // The lock is taken after the walk, so the slow disk work does not block others that use the
    // queue.
    std::lock_guard l(queue.m);
    for (const auto& p : w.changes) queue.paths[p] = ripe;
  }
  // Without the identities left at the last detach, a file that was deleted cannot be told from
  // one that was never on disk.
  if (!left_on_disk) return;
  if (w.unreadable) {
    drive_log("catch-up: part of the folder could not be read — no deletions replayed");
    return;
  }
  struct Gone {
    std::size_t depth;
    EntryInfo entry;
  };
  std::vector<Gone> gone;
  for (std::uint64_t id : *left_on_disk) {
    if (w.seen.contains(id)) continue;
    auto entry = engine.entry_info(id);
    if (!entry) continue;
    std::size_t depth = 1;
    std::uint64_t at = entry->parent;
    // Counts the levels up to the root: for A/B/f.txt the file gets 3, B gets 2 and A gets 1. The
    // limit of 64 ends the climb even if the parents formed a loop.
    while (at != kRootInode && depth < 64) {
      auto p = engine.entry_info(at);
      if (!p) break;
      at = p->parent;
      ++depth;
    }
    gone.push_back({depth, std::move(*entry)});
  }
  // Deepest first, so the deleted contents of a folder are gone from the engine before the
  // folder's own turn comes.
  std::stable_sort(gone.begin(), gone.end(), [](const Gone& a, const Gone& b) { return a.depth > b.depth; });
  for (const auto& g : gone) {
    auto r = g.entry.is_folder ? engine.delete_folder(g.entry.parent, g.entry.name)
                               : engine.delete_file(g.entry.parent, g.entry.name);
    drive_log(fmt::format("catch-up: {} deleted while disconnected → Quillmere Trash: {}", g.entry.name,
                          drive_outcome(r)));
  }
}

void reconcile(core::Core& engine, const std::string& folder, std::uint64_t inode) {
  auto entries = engine.children_of(inode);
  if (!entries) return;
  // Names match exactly: the folder's file system tells "Work" from "work".
  std::unordered_map<std::string, EntryInfo> by_name;
  // Entries are copied, not moved, because the list is read again to find the missing ones.
  for (auto& e : *entries) by_name[e.name] = e;
  std::unordered_map<std::string, cloudfiles::DirItem> on_disk;
  bool listed = false;
  if (auto items = cloudfiles::list_folder(folder)) {
    listed = true;
    // Ignored names and symbolic links are kept in the map, so no placeholder is created over
    // them.
    for (auto& i : *items) on_disk[i.name] = i;
  }
  if (!listed) return;  // never create over what could not be seen

  std::vector<EntryInfo> missing;
  for (const auto& e : *entries)
    if (!on_disk.contains(e.name)) missing.push_back(e);
  missing = keep_windows_names(std::move(missing), folder);
  if (!missing.empty()) {
    auto batch = placeholder_batch(missing);
    if (auto r = cloudfiles::create_placeholders(folder, batch); !r)
      drive_log(fmt::format("reconcile: {} — {} new placeholders refused ({})", folder, batch.size(),
                            base::error_text(std::move(r.error()))));
    // The new folders are filled now too: the whole tree is on disk, also once detached.
    for (const auto& e : missing)
      if (e.is_folder) on_disk.emplace(e.name, cloudfiles::DirItem{.name = e.name, .folder = true});
  }

  for (const auto& [name, item] : on_disk) {
    if (item.symlink) continue;
    std::string path = join(folder, name);
    auto ds = placeholder_state(path);
    auto it = by_name.find(name);
    if (it != by_name.end()) {
      const EntryInfo& e = it->second;
      // Plain, changed or unreadable files are left alone, and so is a name that is a file on one
      // side and a folder on the other.
      if (ds.state == cloudfiles::State::InSync && !e.is_folder && !item.folder) {
        auto st = cloudfiles::stat_item(path);
        std::uint64_t size = st ? st->size : 0;
        auto [has_disk, disk] = engine.disk_version(e.inode);
        std::optional<std::int64_t> disk_v = has_disk ? std::optional(disk) : std::nullopt;
        bool identity_differs = ds.identity && *ds.identity != e.inode;
        // Another identity under the same name is stale whatever its version. Otherwise a recorded
        // version decides: 3 on disk against 5 in the engine is stale, while 5 against 5 is not,
        // even if the sizes differ. With no record, differing sizes make it stale.
        bool stale = identity_differs || (disk_v ? *disk_v < e.version : size != e.size);
        if (!stale) {
          bool ro = st && st->read_only;
          // Equal values mean disagreement, as one says read-only and the other writable: a
          // read-only file that the engine calls writable gets its mark cleared.
          if (ro == e.writable) {
            mark_read_only(path, !e.writable);
          } else if (size != e.size) {
            log_once(fmt::format("reconcile: {} left — disk {} ({} bytes), Quillmere v{} ({} bytes)", path,
                                 some_or_none(disk_v), size, e.version, e.size));
          }
          continue;
        }
        // A file the service does not have all of yet (made or changed here, its upload still
        // to come) cannot be fetched back: the bytes on disk are kept until it has them.
        if (e.pending) {
          log_once(fmt::format("reconcile: {} left — file {} not all on Quillmere yet", path, e.inode));
          continue;
        }
        // What was looked at may have been renamed over since: only the file seen is replaced.
        if (auto now = placeholder_state(path); now.state != cloudfiles::State::InSync || now.identity != ds.identity)
          continue;
        // The mark is cleared before the update; the metadata passed along carries the one the
        // engine wants.
        if (st && st->read_only) mark_read_only(path, false);
        // The exclusive hold fails while a program has the file open, and the update refuses a
        // file written or renamed over since it was looked at; it is left for next time.
        auto r = cloudfiles::update_placeholder(path, metadata_of(e), e.inode, true, true,
                                                /*held_by_caller=*/false, /*only_in_sync=*/true);
        if (!r && r.error().code() == EBUSY) {
          drive_log(fmt::format("reconcile: {} stale but in use, left ({})", path,
                                base::error_text(std::move(r.error()))));
          continue;
        }
        if (!r) {
          drive_log(fmt::format("reconcile: {} refresh failed ({}) — disk {}, Quillmere v{}", path,
                                base::error_text(std::move(r.error())), some_or_none(disk_v), e.version));
          continue;
        }
        // The recorded version belonged to the replaced content. Until a fetch records a new one,
        // the next passes compare sizes.
        engine.forget_disk_version(e.inode);
        if (identity_differs)
          drive_log(fmt::format("reconcile: {} now holds file {} (was {}, gone from Quillmere)", path, e.inode,
                                *ds.identity));
        else
          drive_log(fmt::format("reconcile: {} refreshed — disk {} ({} bytes), Quillmere v{} ({} bytes)", path,
                                some_or_none(disk_v), size, e.version, e.size));
      } else if (e.is_folder && item.folder) {
        reconcile(engine, path, e.inode);
      }
      continue;
    }
    // The engine has nothing of this name here. Only an in-sync item may go; anything plain,
    // changed or unreadable stays on disk.
    if (ds.state != cloudfiles::State::InSync) continue;
    // A placeholder of a file the engine still has, elsewhere, with changes the service has
    // not got yet is never deleted here: the catch-up or the hand-over deals with it.
    if (ds.identity)
      if (auto e = engine.entry_info(*ds.identity); e && e->pending) continue;
    if (item.folder) {
      // One unsent or unreadable item at any depth keeps the whole folder.
      if (all_in_sync(path))
        (void)cloudfiles::remove_tree(path);
      else
        drive_log(fmt::format("reconcile: {} gone from Quillmere, kept — unsent files in it", path));
    } else if (auto r = cloudfiles::remove_file(path); !r) {
      drive_log(fmt::format("reconcile: {} gone from Quillmere, left ({})", path, base::error_text(std::move(r.error()))));
    }
  }
}

void placeholder_worker(std::string root, std::shared_ptr<core::Core> engine) {
  if (!engine->running()) return;
  auto rebuilt = engine->rebuild_if_changed();
  // Nothing is done when the rebuild fails or reports no change.
  if (rebuilt && *rebuilt) reconcile(*engine, root, kRootInode);
}

void reconcile_worker(std::string root, std::shared_ptr<core::Core> engine) {
  // Runs without asking for a rebuild, against the tree as the engine has it now.
  reconcile(*engine, root, kRootInode);
}

}  // namespace quillmere::drive::provider
