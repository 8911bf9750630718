// Content through handles, local writes and their hand-over to the backend.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "drive/core/core.hpp"
#include "drive/core/names.hpp"

namespace quillmere::drive::core {

namespace {

// Open files live in memory as one buffer per inode in state_.pending, and state_.handles maps
// each handle to its inode. content_for loads or creates the buffer, read_pending and write_chunk
// work on it, and release gives the handle up. Once a changed buffer has no open handle,
// flush_pending or commit_now makes a job of it and run_jobs passes it to the backend. state_m_
// guards the tables and is let go around backend calls; flush_m_ serialises hand-overs and is
// taken before state_m_. Each change to a buffer raises its generation, which tells a finished
// hand-over whether newer content arrived meanwhile.
bool is_local_id(std::string_view id) { return id.starts_with("local:"); }

// The subtraction is unsigned, so usage above the limit has to be caught first: 120 used of 100
// gives 0, not a huge number.
std::uint64_t free_bytes(const Quota& q) {
  return q.usedBytes > q.limitBytes ? 0 : q.limitBytes - q.usedBytes;
}

}  // namespace

// Answers a new handle and counts it in the record's open_count. Each handle must go back through
// release, because job_for passes over a buffer that is still open and its changes would stay in
// memory.
DriveResult<std::uint64_t> Core::content_for(std::uint64_t inode, bool write, bool truncate) {
  if (auto t = touch(); !t) return std::unexpected(t.error());
  if (write && in_inode_set(inode)) return std::unexpected(DriveError::Access);
  // A record found here may be evicted (a hand-over finished) before it is registered below;
  // the file is still there, so load it again rather than answer NotFound.
  for (int attempt = 0;; ++attempt) {
    std::optional<EntryKind> kind;
    bool has_record = false;
    {
      std::lock_guard l(state_m_);
      kind = state_.kind_of(inode);
      has_record = state_.pending.contains(inode);
    }
    if (!kind) return std::unexpected(DriveError::NotFound);
    switch (kind->tag) {
      case EntryKind::Tag::Folder:
        return std::unexpected(DriveError::IsDir);
      case EntryKind::Tag::File:
        if (!has_record) {
          WipedBytes data;
          // An open that truncates throws the old content away, so it skips the fetch and also
          // works when the backend could not deliver the content.
          if (!(write && truncate)) {
            auto fetched = backend_->fetch_content(kind->file_id);
            if (!fetched) return std::unexpected(DriveError::Io);
            data = std::move(*fetched);
          }
          std::lock_guard l(state_m_);
          // The lock was free during the fetch, so the record may exist by now, perhaps with
          // writes in it; it must not be replaced by the fetched content.
          if (!state_.pending.contains(inode)) {
            state_.pending.emplace(
                inode, PendingWrite{.last_write = clock_->now(),
                                    .content = std::make_shared<WipedBytes>(std::move(data)),
                                    .base_version = kind->version});
          }  // else another opener filled it first; `data` is wiped as it goes
        }
        break;
      case EntryKind::Tag::Hint: {
        if (write) return std::unexpected(DriveError::Access);
        std::lock_guard l(state_m_);
        if (!state_.pending.contains(inode))
          state_.pending.emplace(
              inode, PendingWrite{.last_write = clock_->now(),
                                  .content = std::make_shared<WipedBytes>(to_bytes(kNoticeText))});
        break;
      }
      case EntryKind::Tag::LocalFile: {
        std::lock_guard l(state_m_);
        if (!state_.pending.contains(inode))
          state_.pending.emplace(inode, PendingWrite{.last_write = clock_->now()});
        break;
      }
    }
    // The fetch may have taken long and the engine may have stopped in the meantime; no handle is
    // given out then.
    if (!running()) return std::unexpected(DriveError::Access);
    std::lock_guard l(state_m_);
    auto it = state_.pending.find(inode);
    if (it == state_.pending.end()) {
      // Attempts 0, 1 and 2 start over and attempt 3 gives up, so a record that keeps vanishing
      // costs at most four rounds.
      if (attempt < 3) continue;
      return std::unexpected(DriveError::NotFound);
    }
    auto& p = it->second;
    ++p.open_count;
    // Truncation puts in a new buffer instead of clearing the old one, which a hand-over or stream
    // may still be reading. The raised generation keeps a hand-over already under way from marking
    // the emptied file as saved.
    if (write && truncate) {
      p.content = std::make_shared<WipedBytes>();
      p.dirty = true;
      p.last_write = clock_->now();
      ++p.generation;
    }
    const auto h = next_handle();
    state_.handles[h] = inode;
    return h;
  }
}

// Answers a copy, so the caller holds no reference into the buffer once the lock is released.
// Reading at or past the end gives an empty result, not an error.
DriveResult<WipedBytes> Core::read_pending(std::uint64_t handle, std::uint64_t offset,
                                           std::uint32_t length) {
  if (auto t = touch(); !t) return std::unexpected(t.error());
  std::lock_guard l(state_m_);
  auto h = state_.handles.find(handle);
  if (h == state_.handles.end()) return std::unexpected(DriveError::Io);
  auto p = state_.pending.find(h->second);
  if (p == state_.pending.end()) return std::unexpected(DriveError::Io);
  const auto& c = *p->second.content;
  // The offset is clamped before the length is added, so the sum cannot wrap. With 10 bytes held,
  // offset 8 and length 4 give the range 8 to 10, and offset 20 gives 10 to 10.
  const auto start = std::min<std::uint64_t>(offset, c.size());
  const auto end = std::min<std::uint64_t>(start + length, c.size());
  return WipedBytes(c.begin() + static_cast<std::ptrdiff_t>(start),
                    c.begin() + static_cast<std::ptrdiff_t>(end));
}

// Hands content over without a handle and without creating a record. A buffer in memory goes
// before the backend's content, so writes not yet handed over are included.
DriveResult<std::uint64_t> Core::stream_content(std::uint64_t inode, const ContentSink& sink) {
  if (auto t = touch(); !t) return std::unexpected(t.error());
  std::optional<EntryKind> kind;
  std::shared_ptr<const WipedBytes> buffer;
  {
    std::lock_guard l(state_m_);
    kind = state_.kind_of(inode);
    // A buffer is shared, and a write replaces it rather than change it in place while a
    // reference is held (copy on write), so this one stays as it is while it is handed over.
    if (auto p = state_.pending.find(inode); p != state_.pending.end()) buffer = p->second.content;
  }
  if (!kind) return std::unexpected(DriveError::NotFound);
  if (kind->tag == EntryKind::Tag::Folder) return std::unexpected(DriveError::IsDir);
  auto in_pieces = [&](std::span<const std::uint8_t> all) -> DriveResult<std::uint64_t> {
    // Empty content never reaches the sink and answers 0. A sink failure stops the loop at once,
    // with the earlier pieces already delivered.
    for (std::size_t off = 0; off < all.size(); off += kStreamPiece)
      if (!sink(all.subspan(off, std::min(kStreamPiece, all.size() - off))))
        return std::unexpected(DriveError::Io);
    return all.size();
  };
  if (buffer) return in_pieces(*buffer);
  switch (kind->tag) {
    case EntryKind::Tag::Hint:
      return in_pieces(std::span(reinterpret_cast<const std::uint8_t*>(kNoticeText.data()),
                                 kNoticeText.size()));
    case EntryKind::Tag::LocalFile:
      return 0;
    default:
      break;
  }
  // Pieces larger than kStreamPiece from the backend are passed on in kStreamPiece parts.
  auto sent = backend_->stream_content(kind->file_id, [&](std::span<const std::uint8_t> piece) -> Result<void> {
    if (!in_pieces(piece)) return fail("the content was not taken");
    return {};
  });
  if (!sent) return std::unexpected(DriveError::Io);
  // A stop during the stream turns the answer into Access even though the sink may already have
  // taken everything.
  if (!running()) return std::unexpected(DriveError::Access);
  return *sent;
}

// An unknown handle is ignored, which also covers one already dropped by forget_pending.
void Core::release(std::uint64_t handle) {
  std::lock_guard l(state_m_);
  auto h = state_.handles.find(handle);
  if (h == state_.handles.end()) return;
  const auto inode = h->second;
  state_.handles.erase(h);
  auto p = state_.pending.find(inode);
  if (p == state_.pending.end()) return;
  if (p->second.open_count > 0) --p->second.open_count;
  // Closing restarts the quiet time, so flush_pending leaves the file alone for two more seconds
  // in case it is opened again straight away.
  if (p->second.dirty) p->second.last_write = clock_->now();
  if (p->second.open_count == 0) state_.orphans.erase(inode);
  state_.settle_pending(inode);
}

// Opens for writing, then makes disk_version the version the replacement expects on the server. If
// the tree knows version 7 but the disk copy came from 5, replace_content is given 5. A
// disk_version of 0 or less leaves the record's base as it is.
DriveResult<std::uint64_t> Core::refetch_content(std::uint64_t inode, bool truncate, bool set_base,
                                                 std::int64_t disk_version) {
  auto h = content_for(inode, true, truncate);
  if (!h) return h;
  if (set_base && disk_version > 0) {
    std::lock_guard l(state_m_);
    if (auto p = state_.pending.find(inode); p != state_.pending.end())
      p->second.base_version = disk_version;
  }
  return h;
}

DriveResult<std::uint32_t> Core::write_chunk(std::uint64_t handle, std::uint64_t offset,
                                             std::span<const std::uint8_t> data) {
  if (auto t = touch(); !t) return std::unexpected(t.error());
  std::uint64_t end = 0;
  // Without the overflow check, an offset near the top of the range would wrap to a small end,
  // pass the limit and send the copy below outside the buffer.
  if (__builtin_add_overflow(offset, data.size(), &end) || end > kMaxWriteEnd)
    return std::unexpected(DriveError::TooBig);
  const auto q = quota();
  std::lock_guard l(state_m_);
  auto& st = state_;
  auto h = st.handles.find(handle);
  if (h == st.handles.end()) return std::unexpected(DriveError::Io);
  const auto inode = h->second;
  // Writing to an orphan puts it back under its old parent and name. The pair is copied out
  // because the erase destroys it, and the entry is looked up only afterwards so that it reflects
  // the new place.
  if (auto o = st.orphans.find(inode); o != st.orphans.end()) {
    const auto [parent, name] = o->second;
    st.orphans.erase(o);
    st.rehome(inode, parent, name);
  }
  const auto* e = st.inodes.find(inode);
  if (e != nullptr && e->kind.is_hint()) return std::unexpected(DriveError::Access);

  // Every refusal asks for a fresh quota. With discard, the buffer is emptied and marked
  // unchanged, so a new file that was refused is not handed over in part.
  auto refuse = [&](bool discard) -> DriveResult<std::uint32_t> {
    if (auto p = st.pending.find(inode); p != st.pending.end() && discard) {
      p->second.content = std::make_shared<WipedBytes>();
      p->second.dirty = false;
    }
    quota_refresh_wanted_ = true;
    return std::unexpected(DriveError::NoSpace);
  };
  // With no known quota nothing is refused here. A new file is measured by its whole size: with
  // 1000 bytes free, 200 bytes at offset 900 end at 1100 and are refused. Ignored names skip the
  // size test, as job_for never hands them over. For a file the backend already has, only the
  // read-only state counts.
  if (q) {
    if (e != nullptr && e->kind.is_local_file()) {
      const bool ignored = is_ignored_name(e->name);
      if (q->isReadOnly) return refuse(!ignored);
      if (!ignored && end > free_bytes(*q)) return refuse(true);
    } else if (q->isReadOnly) {
      return refuse(false);
    }
  }

  auto p = st.pending.find(inode);
  if (p == st.pending.end()) return std::unexpected(DriveError::Io);
  auto& w = p->second;
  // A second owner is a job or a stream reading without the lock, so the write goes to a private
  // copy.
  if (w.content.use_count() > 1)
    w.content = std::make_shared<WipedBytes>(*w.content);  // in a hand-over
  // Only grows: in a 10-byte buffer, 4 bytes at offset 3 leave the size at 10, while 4 bytes at
  // offset 12 make it 16.
  if (end > w.content->size()) w.content->resize(end);
  if (!data.empty()) std::memcpy(w.content->data() + offset, data.data(), data.size());
  w.dirty = true;
  w.last_write = clock_->now();
  ++w.generation;
  return static_cast<std::uint32_t>(data.size());
}

// A snapshot taken under state_m_, so the backend can work without the lock. The content is
// shared, not copied; holding it is what makes write_chunk copy before it changes anything.
struct Core::FlushJob {
  bool create = false;
  std::string id;  // file id (replace) or target folder id (create)
  std::string name;
  std::shared_ptr<WipedBytes> content;
  std::uint64_t inode = 0;
  std::uint64_t generation = 0;
  std::int64_t base_version = 0;
};

namespace {

// The hand-over job of a closed, changed buffer, if its entry makes one (under the lock).
template <class Job>
std::optional<Job> job_for(const EngineState& st, std::uint64_t ino, const PendingWrite& p) {
  // A buffer with an open handle waits, so a file still being written is not handed over half
  // done.
  if (!p.dirty || p.open_count != 0) return std::nullopt;
  const auto* e = st.inodes.find(ino);
  if (e == nullptr) return std::nullopt;
  if (e->kind.is_file())
    return Job{.id = e->kind.file_id,
               .content = p.content,
               .inode = ino,
               .generation = p.generation,
               .base_version = p.base_version};
  // New files with ignored names get no job: they stay changed in memory, and commit_now answers
  // false for them.
  if (!e->kind.is_local_file() || is_ignored_name(e->name)) return std::nullopt;
  auto folder = st.inodes.folder_id(e->parent);
  if (!folder) return std::nullopt;
  return Job{.create = true,
             .id = *folder,
             .name = e->name,
             .content = p.content,
             .inode = ino,
             .generation = p.generation};
}

}  // namespace

// Hands over closed, changed buffers that have been quiet for two seconds, then sends the parked
// deletes that are due. With force neither waiting time applies. The answer counts files only, not
// deletes.
std::uint64_t Core::flush_pending(SteadyTime now, bool force) {
  std::lock_guard flush_lock(flush_m_);
  std::vector<FlushJob> jobs;
  {
    std::lock_guard l(state_m_);
    for (const auto& [ino, p] : state_.pending) {
      if (!force) {
        // A write may be later than the caller's now, which counts as no quiet time. Whole seconds
        // are compared, so 1.9 seconds becomes 1 and still waits.
        const auto quiet =
            now < p.last_write
                ? 0
                : std::chrono::duration_cast<std::chrono::seconds>(now - p.last_write).count();
        if (quiet < 2) continue;
      }
      if (auto job = job_for<FlushJob>(state_, ino, p)) jobs.push_back(std::move(*job));
    }
  }
  // Runs after state_m_ is released, because run_jobs takes that lock itself.
  auto count = run_jobs(jobs);
  auto sent = send_parked(now, force, std::nullopt);
  if (count > 0) quota_refresh_wanted_ = true;
  if (count > 0 || sent > 0) backend_->request_sync();
  return count;
}

// Hands over one file without the quiet time. True means nothing of it is left unsaved, which
// includes a file with no record; false means it is still open, makes no job, was refused by the
// backend or changed again.
bool Core::commit_now(std::uint64_t inode, bool save_table) {
  std::lock_guard flush_lock(flush_m_);
  std::vector<FlushJob> jobs;
  {
    std::lock_guard l(state_m_);
    auto p = state_.pending.find(inode);
    if (p == state_.pending.end() || !p->second.dirty) return true;
    auto job = job_for<FlushJob>(state_, inode, p->second);
    if (!job) return false;
    jobs.push_back(std::move(*job));
  }
  if (run_jobs(jobs, save_table) == 0) return false;
  quota_refresh_wanted_ = true;
  backend_->request_sync();
  // A write during the hand-over leaves the buffer changed, so the state is read again instead of
  // trusting the finished job.
  std::lock_guard l(state_m_);
  auto p = state_.pending.find(inode);
  return p == state_.pending.end() || !p->second.dirty;
}

// Called with flush_m_ held and state_m_ free. A job the backend refuses is skipped and its buffer
// stays changed, so a later flush tries again. With save_table false, a changed inode table is
// left for the caller to save.
std::uint64_t Core::run_jobs(std::vector<FlushJob>& jobs, bool save_table) {
  std::uint64_t count = 0;
  for (auto& job : jobs) {
    if (!job.create) {
      if (!backend_->replace_content(job.id, *job.content, job.base_version)) continue;
      std::string name;
      {
        std::lock_guard l(state_m_);
        auto& st = state_;
        ++st.changes;
        // The drive's own replacement: the upload recorded for it later is the version on disk.
        // A file still known by its local id is carried to its service id by the promotion
        // (or already was, by a rebuild while this job ran).
        std::string own = job.id;
        if (const auto* e = st.inodes.find(job.inode); e != nullptr && e->kind.is_file())
          if (is_local_id(own) && !is_local_id(e->kind.file_id)) own = e->kind.file_id;
        auto [it, inserted] = st.saved.inodes.uploading.try_emplace(own, job.inode);
        if (inserted || it->second != job.inode) {
          it->second = job.inode;
          st.saved.dirty = true;
        }
        if (!is_local_id(own)) st.pending_ids.insert(own);
        if (auto* e = st.inodes.find(job.inode)) {
          e->mtime = clock_->wall_now();
          name = e->name;
        }
        // If the job was taken at generation 5 and a write made it 6 meanwhile, the flag stays set
        // and the next flush hands over the newer content.
        if (auto p = st.pending.find(job.inode);
            p != st.pending.end() && p->second.generation == job.generation)
          p->second.dirty = false;
        st.settle_pending(job.inode);
      }
      backend_->note_queued(job.id, name);
      ++count;
    } else {
      auto id = backend_->create_file(job.id, job.name, *job.content);
      if (!id) continue;
      backend_->note_queued(*id, job.name);
      {
        std::lock_guard l(state_m_);
        auto& st = state_;
        ++st.changes;
        st.local_files.erase(job.inode);
        const auto key = file_key(*id);
        // Ties the new id to the inode the file already has, so it keeps its number.
        auto [m, inserted] = st.saved.inodes.map.try_emplace(key, job.inode);
        if (inserted || m->second != job.inode) {
          m->second = job.inode;
          st.saved.dirty = true;
        }
        auto [d, fresh] = st.saved.inodes.disk.try_emplace(job.inode, 0);
        if (fresh || d->second != 0) {
          d->second = 0;
          st.saved.dirty = true;
        }
        // From here on the entry is a backend file, so its next change becomes a replacement
        // instead of creating a second file.
        if (auto* e = st.inodes.find(job.inode)) e->kind = EntryKind::file(*id, 0);
        if (auto p = st.pending.find(job.inode);
            p != st.pending.end() && p->second.generation == job.generation)
          p->second.dirty = false;
        st.settle_pending(job.inode);
      }
      // Saved after each created file rather than once at the end, so a batch cut short has
      // already tried to store the numbers of the earlier files.
      if (save_table) save_if_dirty();
      ++count;
    }
  }
  if (save_table) save_if_dirty();
  return count;
}

// With a folder given, only deletes parked under it go, whatever their age; without one, those
// parked for at least kParkedFor go. force sends all of them. Answers how many the backend
// accepted.
std::uint64_t Core::send_parked(SteadyTime now, bool force, std::optional<std::uint64_t> folder) {
  std::vector<std::pair<std::uint64_t, ParkedDelete>> due;
  {
    // Taken out of the table before the backend hears of them, so that a file landing on
    // the place meanwhile is a new file rather than a trashed one.
    std::lock_guard l(state_m_);
    for (auto it = state_.parked.begin(); it != state_.parked.end();) {
      const bool ripe = force || (folder ? it->second.parent == *folder : now - it->second.since >= kParkedFor);
      if (!ripe) {
        ++it;
        continue;
      }
      due.emplace_back(it->first, std::move(it->second));
      it = state_.parked.erase(it);
    }
  }
  std::uint64_t sent = 0;
  for (auto& [ino, rec] : due) {
    // A local id names a file the service never received, so it is dropped together with its
    // queued upload instead of being moved to the trash.
    auto r = is_local_id(rec.file_id) ? backend_->discard_local_file(rec.file_id)
                                      : backend_->trash_file(rec.file_id);
    std::lock_guard l(state_m_);
    if (r) {
      ++state_.changes;
      ++sent;
    } else {
      state_.parked.emplace(ino, std::move(rec));  // tried again at the next flush
    }
  }
  return sent;
}

// Stores the content as a new file at the top of the account, under a name made from the entry's
// name and the local time. The original entry and its buffer are left alone.
DriveResult<std::string> Core::conflicted_copy(std::uint64_t inode,
                                               std::span<const std::uint8_t> content) {
  if (auto t = touch(); !t) return std::unexpected(t.error());
  if (const auto q = quota(); q && (q->isReadOnly || content.size() > free_bytes(*q))) {
    quota_refresh_wanted_ = true;
    return std::unexpected(DriveError::NoSpace);
  }
  std::string name;
  {
    std::lock_guard l(state_m_);
    const auto* e = state_.inodes.find(inode);
    if (e == nullptr) return std::unexpected(DriveError::NotFound);
    // Copied because the entry may change or vanish once the lock is released.
    name = e->name;
  }
  const auto t = std::chrono::system_clock::to_time_t(clock_->wall_now());
  std::tm local{};
  // Fills a local struct, whereas std::localtime shares one buffer between threads.
  localtime_r(&t, &local);
  auto copy = conflicted_name(name, local);
  if (!backend_->create_root_file(copy, content)) return std::unexpected(DriveError::Io);
  backend_->view_only_kept_as(name, copy);
  backend_->request_sync();
  return copy;
}

// Reports the same limit that write_chunk enforces with TooBig.
void Core::refuse_too_large(std::string_view path) { backend_->too_large_kept(path, kMaxWriteEnd); }

// Discards a closed buffer, unsaved changes included; an open one is left untouched.
void Core::drop_pending(std::uint64_t inode) {
  std::lock_guard l(state_m_);
  auto& st = state_;
  if (auto p = st.pending.find(inode); p != st.pending.end()) {
    if (p->second.open_count != 0) return;
    st.pending.erase(p);
  }
  // A file the backend does not have yet existed only in that buffer, so its entry goes too.
  // run_jobs takes created files out of local_files, so those keep their entry and can be fetched
  // again.
  if (st.local_files.erase(inode) > 0) st.inodes.remove_subtree(inode);
}

// Drops unsaved content and parked deletes without handing them over, so whatever must survive has
// to be flushed first. Handles still held by callers answer Io afterwards.
void Core::forget_pending() {
  // Cleared before waiting for the lock, so an open or stream returning from the backend can
  // already see the stop.
  running_ = false;
  std::lock_guard l(state_m_);
  state_.pending.clear();
  state_.handles.clear();
  state_.local_files.clear();
  state_.pending_moves.clear();
  state_.parked.clear();
}

}  // namespace quillmere::drive::core
