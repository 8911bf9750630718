// The watcher (the mount's change feed into the ChangeQueue) and the hand-over thread, which
// turns paths quiet for 2 s into engine operations and placeholder states.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "base/helpers.hpp"
#include "base/secret.hpp"
#include "drive/core/names.hpp"
#include "drive/provider/provider.hpp"

namespace quillmere::drive::provider {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kRootInode = 1;
constexpr std::size_t kChunk = 1048576;

std::string outcome(const Result<void>& r) {
  if (r) return "None";
  return fmt::format("Some({})", r.error().chain());
}

enum class End { Done, Later };

// A file whose content is with the engine keeps its mark on disk (placeholder, in sync) for
// after the saved table holding its number is stored: a pass saves the table once for the
// files it handed over (up to kBatch files, or kBatchFor), then marks them, holding each until
// then. Marked before the save, a crash would leave a placeholder whose number the stored
// table does not know. The batch is short: a program opening a held file is refused (EBUSY),
// and a pass of one file holds it no longer than before.
using Finish = std::move_only_function<End(cloudfiles::ExclusiveFile&)>;
struct Step {
  End end = End::Done;
  Finish finish;
  std::optional<cloudfiles::ExclusiveFile> file;  // held until finished
};
constexpr std::size_t kBatch = 32;
constexpr auto kBatchFor = 50ms;

// Once a file's content is with the engine: its own modification time on disk (the file is
// still held, so no program changed it since it was read), which the detach compares with the
// disk to know that the service holds these bytes.
void note_handed(core::Core& engine, const std::string& path, std::uint64_t inode) {
  if (auto st = cloudfiles::stat_item(path)) engine.note_handed_mtime(inode, st->mtime);
}

// A file larger than the drive takes is refused once for each change: the user is told, the
// file stays on this computer as it is (never opened for this, so the user's own programs
// keep it), and it is looked at again only when a change to it is seen.
End too_large(core::Core& engine, const std::string& root, const std::string& path, std::uint64_t size) {
  drive_log(fmt::format("watch: {} ({} bytes) not handed over — larger than the {} bytes the drive takes", path,
                        size, kMaxWriteEnd));
  std::string_view rel(path);
  if (rel.size() > root.size() && rel.starts_with(root)) rel.remove_prefix(root.size() + 1);
  engine.refuse_too_large(rel);
  return End::Done;
}

// The mark of a file whose content the engine has for `inode`: a plain file becomes its
// placeholder (`convert`), a placeholder takes the number; in sync either way.
Finish mark_handed(core::Core& engine, std::string path, std::uint64_t inode, std::uint64_t size, bool convert,
                   bool made_new) {
  return [&engine, path = std::move(path), inode, size, convert, made_new](cloudfiles::ExclusiveFile& held) {
    if (!held.still_at(path)) return End::Later;  // another file took the name meanwhile
    auto r = convert ? cloudfiles::convert_to_placeholder(path, inode, true)
                     : cloudfiles::update_placeholder(path, std::nullopt, inode, true, false);
    if (r) note_handed(engine, path, inode);
    if (made_new)
      drive_log(fmt::format("watch: new {} ({} bytes) → {}: convert {}", path, size, inode, outcome(r)));
    else
      drive_log(fmt::format("watch: {} ({} bytes) saved over → {}: in-sync {}", path, size, inode, outcome(r)));
    return End::Done;
  };
}

// The bytes of the file on disk become the content of the engine's file at that place: a
// program that saved by writing a new file and renaming it over the old one, or by deleting
// the old one first, saved the same file. It is marked in sync only once the engine has its
// content and its queued operation in the store.
Step replace_known(core::Core& engine, const std::string& root, const std::string& path, std::uint64_t inode,
                   cloudfiles::ExclusiveFile& file, std::uint64_t size, bool convert) {
  auto [has_disk, disk] = engine.disk_version(inode);
  auto handle = engine.refetch_content(inode, true, true, has_disk ? disk : 0);
  if (!handle) {
    drive_log(fmt::format("watch: {} → {}: open refused {}", path, inode, drive_error_name(handle.error())));
    return {End::Done};
  }
  auto handed = hand_over_file(file, engine, *handle);
  engine.release(*handle);
  if (!handed || !engine.commit_now(inode, false)) {
    engine.drop_pending(inode);
    if (!handed && handed.error() == DriveError::TooBig) return {too_large(engine, root, path, size)};
    drive_log(fmt::format("watch: {} not handed over ({}), later", path,
                          handed ? std::string("not stored") : drive_error_name(handed.error())));
    return {End::Later};
  }
  return {End::Done, mark_handed(engine, path, inode, size, convert, false)};
}

Step new_file(core::Core& engine, const std::string& root, const std::string& path,
              const std::vector<std::string>& comps, cloudfiles::ExclusiveFile& file, std::uint64_t size,
              bool convert) {
  auto parent = parent_of(engine, comps);
  if (!parent) {
    drive_log(fmt::format("watch: {} parent not on the drive yet, later", path));
    return {End::Later};
  }
  if (auto known = engine.lookup(*parent, comps.back()); known && known->second.kind == 1) {
    if (auto e = engine.entry_info(known->first); e && !e->is_folder && e->writable)
      return replace_known(engine, root, path, known->first, file, size, convert);
  }
  if (auto q = engine.quota()) {
    std::uint64_t free = q->usedBytes > q->limitBytes ? 0 : q->limitBytes - q->usedBytes;
    if (q->isReadOnly || size > free) {
      // Fetched again soon by the watchdog, never here: the user may be freeing space now.
      engine.want_quota_refresh();
      drive_log(fmt::format("watch: {} ({} bytes) not handed over — no room in Quillmere storage", path, size));
      return {End::Done};
    }
  }
  auto created = engine.create_file(*parent, comps.back());
  if (!created) {
    drive_log(fmt::format("watch: create {} refused: {}", path, drive_error_name(created.error())));
    return {End::Done};
  }
  auto handed = hand_over_file(file, engine, created->handle);
  engine.release(created->handle);
  if (!handed || !engine.commit_now(created->inode, false)) {
    engine.drop_pending(created->inode);
    if (!handed && handed.error() == DriveError::TooBig) return {too_large(engine, root, path, size)};
    drive_log(fmt::format("watch: new {} not handed over ({}), later", path,
                          handed ? std::string("not stored") : drive_error_name(handed.error())));
    return {End::Later};
  }
  return {End::Done, mark_handed(engine, path, created->inode, size, convert, true)};
}

End view_only(core::Core& engine, const std::string& path, std::uint64_t inode,
              cloudfiles::ExclusiveFile& file, const cloudfiles::ItemStat& st) {
  auto entry = engine.entry_info(inode);
  if (!entry) return End::Done;
  auto apart = st.mtime > entry->mtime ? st.mtime - entry->mtime : entry->mtime - st.mtime;
  bool unchanged = apart < 2s && st.size == entry->size;
  if (!unchanged) {
    WipedBytes content;
    std::vector<std::uint8_t> chunk(kChunk);
    for (;;) {
      auto n = file.read(chunk);
      if (!n) {
        drive_log(fmt::format("watch: {} view-only, unreadable: {}", path, base::error_text(std::move(n.error()))));
        base::secure_wipe(chunk.data(), chunk.size());
        return End::Done;
      }
      if (*n == 0) break;
      content.insert(content.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    base::secure_wipe(chunk.data(), chunk.size());
    auto copy = engine.conflicted_copy(inode, content);
    if (!copy) {
      drive_log(fmt::format("watch: {} view-only, edit not kept: {}", path, drive_error_name(copy.error())));
      return End::Done;
    }
    drive_log(fmt::format("watch: {} view-only, edit kept as {}", path, *copy));
  }
  // Put back from under this hold: the file stays shut to programs until its bytes are gone.
  auto r = cloudfiles::update_placeholder(path, metadata_of(*entry), inode, true, true,
                                          /*held_by_caller=*/true);
  if (r) {
    engine.forget_disk_version(inode);
  } else {
    drive_log(fmt::format("watch: {} view-only, not restored: {}", path, base::error_text(std::move(r.error()))));
    (void)cloudfiles::set_in_sync(path, true);
  }
  return End::Done;
}

Step handle_path(core::Core& engine, const std::string& root, const std::string& path) {
  auto comps = path_components(root, path);
  if (!comps || comps->empty()) return {End::Done};
  for (const auto& c : *comps)
    if (is_ignored_name(c)) return {End::Done};
  auto st = cloudfiles::stat_item(path);
  if (!st) return {End::Done};
  // A link is not content of the drive.
  if (st->symlink) return {End::Done};
  // Only files and folders go to the service. A pipe, a socket or a device node stays on this
  // computer: reading one may never end (a pipe waits for a writer, a device may never run dry).
  if (st->special) {
    log_once(fmt::format("watch: {} is not a file or a folder — kept on this computer", path));
    return {End::Done};
  }
  if (!st->folder && st->read_only) mark_read_only(path, false);

  if (st->folder) {
    auto info = cloudfiles::placeholder_info(path);
    if (info) {
      if (info->state != cloudfiles::State::InSync) (void)cloudfiles::set_in_sync(path, true);
      return {End::Done};
    }
    auto parent = parent_of(engine, *comps);
    if (!parent) {
      drive_log(fmt::format("watch: {} parent not on the drive yet, later", path));
      return {End::Later};
    }
    auto made = engine.create_folder(*parent, comps->back());
    if (!made && made.error() == DriveError::Exists) {
      // The service has the folder already (one made by an earlier try whose record came in
      // with a sync): this is it, as the reconciliation matches it by name.
      auto known = engine.lookup(*parent, comps->back());
      if (known && known->second.kind == 0) made = std::move(*known);
    }
    if (!made) {
      // Folders are made on the service at once: one refused for a passing reason (the
      // service out of reach) is tried again like a file, and what it holds waits for it.
      bool passing = made.error() == DriveError::Offline || made.error() == DriveError::Busy;
      drive_log(fmt::format("watch: mkdir {} refused: {}{}", path, drive_error_name(made.error()),
                            passing ? ", later" : ""));
      return {passing ? End::Later : End::Done};
    }
    auto r = cloudfiles::convert_to_placeholder(path, made->first, true);
    drive_log(fmt::format("watch: folder {} → {}, convert {}", path, made->first, outcome(r)));
    return {End::Done};
  }

  if (st->size > kMaxWriteEnd) {
    auto info = cloudfiles::placeholder_info(path);
    if (!info || info->state != cloudfiles::State::InSync) return {too_large(engine, root, path, st->size)};
  }
  auto file = cloudfiles::open_exclusive(path);
  if (!file) {
    drive_log(fmt::format("watch: {} busy, later", path));
    return {End::Later};
  }
  // A step whose mark waits for the table's save keeps the file held until then.
  auto held = [&](Step step) {
    if (step.finish) step.file.emplace(std::move(*file));
    return step;
  };
  auto info = cloudfiles::placeholder_info(path);
  // The size that counts is the held file's (it may have grown since it was looked at): one
  // larger than the drive takes is refused without reading any of it.
  if (struct ::stat held {}; ::fstat(file->fd(), &held) == 0 &&
                             static_cast<std::uint64_t>(held.st_size) > kMaxWriteEnd &&
                             (!info || info->state != cloudfiles::State::InSync))
    return {too_large(engine, root, path, static_cast<std::uint64_t>(held.st_size))};
  if (!info) return held(new_file(engine, root, path, *comps, *file, st->size, true));
  if (info->state == cloudfiles::State::InSync) return {End::Done};
  if (!info->identity) {
    drive_log(fmt::format("watch: {} placeholder without identity", path));
    return {End::Done};
  }
  std::uint64_t inode = *info->identity;
  if (engine.in_inode_set(inode)) return {view_only(engine, path, inode, *file, *st)};
  auto [has_disk, disk] = engine.disk_version(inode);
  auto handle = engine.refetch_content(inode, true, true, has_disk ? disk : 0);
  if (!handle) {
    if (handle.error() == DriveError::NotFound) {
      drive_log(fmt::format("watch: {} deleted in Quillmere — kept as a new file", path));
      return held(new_file(engine, root, path, *comps, *file, st->size, false));
    }
    drive_log(fmt::format("watch: {} changed → {}: open refused {}", path, inode, drive_error_name(handle.error())));
    return {End::Done};
  }
  auto handed = hand_over_file(*file, engine, *handle);
  engine.release(*handle);
  if (!handed) {
    engine.drop_pending(inode);
    if (handed.error() == DriveError::TooBig) return {too_large(engine, root, path, st->size)};
    drive_log(fmt::format("watch: {} unreadable, later", path));
    return {End::Later};
  }
  // In sync only once the content and its queued replacement are in the store: a crash before
  // that leaves the file changed, and the next attach hands it over again.
  if (!engine.commit_now(inode, false)) {
    engine.drop_pending(inode);
    drive_log(fmt::format("watch: {} not stored, later", path));
    return {End::Later};
  }
  return held({End::Done, [&engine, path, inode, size = st->size](cloudfiles::ExclusiveFile& file) {
                 if (!file.still_at(path)) return End::Later;  // another file took the name meanwhile
                 auto r = cloudfiles::set_in_sync(path, true);
                 if (r) note_handed(engine, path, inode);
                 drive_log(fmt::format("watch: {} changed ({} bytes) → {}: in-sync {}", path, size, inode, outcome(r)));
                 return End::Done;
               }});
}

}  // namespace

DriveResult<std::uint64_t> hand_over_file(cloudfiles::ExclusiveFile& file, core::Core& engine,
                                          std::uint64_t handle) {
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t offset = 0;
  DriveResult<std::uint64_t> result = 0;
  for (;;) {
    auto n = file.read(buf);
    if (!n) {
      result = std::unexpected(DriveError::Io);
      break;
    }
    if (*n == 0) break;
    auto w = engine.write_chunk(handle, offset, std::span<const std::uint8_t>(buf.data(), *n));
    if (!w) {
      result = std::unexpected(w.error());
      break;
    }
    offset += *n;
  }
  base::secure_wipe(buf.data(), buf.size());
  if (result) result = offset;
  return result;
}

void watch_folder(cloudfiles::Connection& connection, std::shared_ptr<std::atomic<bool>> stop,
                  std::shared_ptr<ChangeQueue> queue) {
  while (!stop->load()) {
    auto changes = connection.read_changes(250ms);
    if (!changes) return;
    if (changes->empty()) continue;
    auto now = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    for (const auto& p : *changes) bytes += p.size();
    drive_log(fmt::format("watch: {} bytes of changes", bytes));
    std::lock_guard l(queue->m);
    for (auto& p : *changes) queue->paths[std::move(p)] = now;
  }
}

void handle_change(core::Core& engine, const std::string& root, ChangeQueue& queue) {
  auto now = std::chrono::steady_clock::now();
  std::vector<std::string> ripe;
  {
    std::lock_guard l(queue.m);
    for (const auto& [p, t] : queue.paths)
      if (now - t >= 2s) ripe.push_back(p);
  }
  std::stable_sort(ripe.begin(), ripe.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
  });
  // A path below a folder still waiting in the queue (not made on the service yet) waits with
  // it, untouched, until the folder is done.
  auto waits_for_folder = [&](const std::string& p) {
    for (auto slash = p.rfind('/'); slash != std::string::npos && slash > root.size();
         slash = p.rfind('/', slash - 1))
      if (queue.paths.contains(p.substr(0, slash))) return true;
    return false;
  };
  auto settle = [&](const std::string& p, SteadyTime seen, End end) {
    std::lock_guard l(queue.m);
    auto it = queue.paths.find(p);
    if (it == queue.paths.end()) return;
    if (end == End::Later) {
      it->second = std::chrono::steady_clock::now();
    } else if (it->second == seen) {
      queue.paths.erase(it);
    }
    // A notification that came while the path was handled stays for another pass.
  };
  struct Handed {
    std::string path;
    SteadyTime seen;
    Step step;
  };
  std::vector<Handed> batch;
  auto batch_began = std::chrono::steady_clock::now();
  auto finish_batch = [&] {
    if (batch.empty()) return;
    // Not stored (the store's disk full): nothing is marked, and the files are handed over again.
    const bool stored = engine.save_table();
    for (auto& h : batch) settle(h.path, h.seen, stored ? h.step.finish(*h.step.file) : End::Later);
    batch.clear();  // lets go of the files
  };
  for (const auto& p : ripe) {
    std::optional<SteadyTime> seen;
    {
      std::lock_guard l(queue.m);
      auto it = queue.paths.find(p);
      if (it == queue.paths.end() || waits_for_folder(p)) continue;
      seen = it->second;
    }
    Step step = handle_path(engine, root, p);
    if (!step.finish) {
      settle(p, *seen, step.end);
      continue;
    }
    if (batch.empty()) batch_began = std::chrono::steady_clock::now();
    batch.push_back({p, *seen, std::move(step)});
    if (batch.size() >= kBatch || std::chrono::steady_clock::now() - batch_began >= kBatchFor) finish_batch();
  }
  finish_batch();
}

void hand_over_loop(std::string root, std::weak_ptr<core::Core> engine, std::shared_ptr<ChangeQueue> queue,
                    std::shared_ptr<std::atomic<bool>> stop,
                    std::optional<std::unordered_set<std::uint64_t>> left_on_disk) {
  if (auto e = engine.lock()) {
    catch_up(*e, root, left_on_disk, *queue);
    reconcile(*e, root, kRootInode);
  }
  drive_log("hand-over: running");
  std::string reason;
  for (;;) {
    if (stop->load()) {
      reason = "detached";
      break;
    }
    for (int i = 0; i < 10 && !stop->load(); ++i) std::this_thread::sleep_for(50ms);
    if (stop->load()) continue;
    auto e = engine.lock();
    if (!e) {
      reason = "the drive is gone";
      break;
    }
    if (!e->running()) {
      reason = "the drive is shut";
      break;
    }
    handle_change(*e, root, *queue);
  }
  drive_log("hand-over: stopped — " + reason);
}

}  // namespace quillmere::drive::provider
