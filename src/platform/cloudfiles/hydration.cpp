// Placeholders filled through the mount: a placeholder folder asks for its entries once, and a
// placeholder file's content is fetched into the folder's own file while its readers wait for
// the ranges they need. A fetch that fails leaves nothing partial behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/cloudfiles/mount.hpp"

namespace quillmere::platform::cloudfiles::detail {

// `have` maps start to end with no touching ranges, so only the last range starting at or before
// `from` can hold it. With {0:100, 200:300}, 50..100 is covered and 50..150 is not. An empty span
// counts as covered, which is also how a zero-size file completes.
bool Hydration::covered(std::uint64_t from, std::uint64_t to) const {
  if (from >= to) return true;
  auto it = have.upper_bound(from);
  if (it == have.begin()) return false;
  --it;
  return it->second >= to;
}

// Keeps the ranges merged, on which `covered` relies. Adding 100..200 to {0:100, 200:300} first
// absorbs the range before it (now 0..200), then the loop takes in 200..300, leaving {0:300}.
void Hydration::add(std::uint64_t from, std::uint64_t to) {
  if (from >= to) return;
  auto it = have.upper_bound(from);
  if (it != have.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= from) {
      from = prev->first;
      to = std::max(to, prev->second);
      it = have.erase(prev);
    }
  }
  while (it != have.end() && it->first <= to) {
    to = std::max(to, it->second);
    it = have.erase(it);
  }
  have.emplace(from, to);
}

// A placeholder folder not yet populated asks for its entries once.
void Mount::populate(const std::string& rel) {
  if (!cb_.fetch_placeholders) return;
  Raw raw;
  if (!detail::read_raw(attr_path(rel), raw) || !(raw.flags & detail::kFolder) ||
      (raw.flags & detail::kPopulated))
    return;
  // Held through the callback, so folders of this mount are filled one at a time. The record is
  // read again because another thread may have populated the folder during the wait.
  std::lock_guard l(populate_m_);
  if (!detail::read_raw(attr_path(rel), raw) || (raw.flags & detail::kPopulated)) return;
  struct Sink final : PlaceholderSink {
    Mount* m;
    std::string rel;
    bool transfer_placeholders(std::span<const PlaceholderCreate> items, bool success,
                               bool disable) override {
      if (!success) return true;
      if (!items.empty() && !create_placeholders(m->abs_of(rel), items)) return false;
      // Only a successful transfer with `disable` set marks the folder populated; until then each
      // later call asks again.
      if (disable) {
        Raw r;
        if (detail::read_raw(m->attr_path(rel), r)) {
          r.flags |= detail::kPopulated;
          return static_cast<bool>(detail::write_raw(m->attr_path(rel), r));
        }
      }
      return true;
    }
  } sink;
  sink.m = this;
  sink.rel = rel;
  cb_.fetch_placeholders(abs_of(rel), sink);
}

// Fetches are keyed by the underlying inode, so later callers join the one already running.
// `active_` is raised before the thread exists, so `finish_stop` can't overlook it, and the
// thread's shared pointer keeps the mount alive.
std::shared_ptr<Hydration> Mount::start_hydration(const std::string& rel, const Raw& raw,
                                                  ino_t uino) {
  std::lock_guard l(hyd_m_);
  if (auto it = hydrations_.find(uino); it != hydrations_.end()) return it->second;
  auto h = std::make_shared<Hydration>();
  h->size = raw.size;
  hydrations_[uino] = h;
  ++active_;
  std::thread([self = shared_from_this(), h, rel, raw, uino] {
    self->run_fetch(h, rel, raw, uino);
  }).detach();
  return h;
}

// The fetch of one placeholder's content into the folder's own file.
void Mount::run_fetch(std::shared_ptr<Hydration> h, std::string rel, Raw raw, ino_t uino) {
  // Must outlive `ap`, which names a descriptor by number under /proc/self/fd.
  const Reach a = at(rel);
  const std::string ap = a.attr();
  const std::uint64_t first_size = raw.size;
  base::Fd file(::openat(a.fd, a.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  const int fd = file.get();
  struct ::stat before {};
  // The status is taken before truncating, as that changes the modification time that is put back
  // at the end.
  bool ok = fd >= 0 && ::fstat(fd, &before) == 0 && ::ftruncate(fd, 0) == 0;
  struct timespec mtime = before.st_mtim;
  if (ok) {
    raw.flags |= detail::kHydrating;
    ok = static_cast<bool>(detail::write_raw(ap, raw));
  }
  if (ok && cb_.fetch_data) {
    struct Impl final : Transfer {
      Mount* m;
      Hydration* h;
      Raw* raw;
      int fd;
      std::string ap;
      struct timespec* mtime;
      bool transfer_data(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        {
          // The lock is dropped during the writes so that readers can go on checking their ranges.
          std::lock_guard l(h->m);
          if (h->failed || offset + data.size() > h->size) return false;
        }
        std::size_t done = 0;
        while (done < data.size()) {
          ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                               static_cast<off_t>(offset + done));
          if (n < 0) {
            if (errno == EINTR) continue;
            return false;
          }
          done += static_cast<std::size_t>(n);
        }
        // Recorded only once every byte is in the file, so no reader is woken for data that isn't
        // there yet.
        std::lock_guard l(h->m);
        h->add(offset, offset + data.size());
        h->cv.notify_all();
        return true;
      }
      // Starts over with a new size and identity: earlier content and its ranges are dropped, and
      // waiters check again against the new size.
      bool restart_hydration(const Metadata& md, std::uint64_t identity) override {
        if (::ftruncate(fd, 0) != 0) return false;
        raw->size = md.size;
        raw->identity = identity;
        raw->flags |= detail::kHasIdentity;
        // Times before 1970 become 0, since a negative remainder is no valid nanosecond field.
        // 1500000000 ns gives 1 s and 500000000 ns.
        std::int64_t ns = std::max<std::int64_t>(0, detail::to_ns(md.mtime));
        *mtime = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        if (!detail::write_raw(ap, *raw)) return false;
        std::lock_guard l(h->m);
        h->size = md.size;
        h->have.clear();
        h->cv.notify_all();
        return true;
      }
      bool fail() override {
        std::lock_guard l(h->m);
        h->failed = true;
        h->cv.notify_all();
        return true;
      }
    } t;
    t.m = this;
    t.h = h.get();
    t.raw = &raw;
    t.fd = fd;
    t.ap = ap;
    t.mtime = &mtime;
    FetchDataRequest request{.path = abs_of(rel),
                             .identity = (raw.flags & detail::kHasIdentity)
                                             ? std::optional<std::uint64_t>(raw.identity)
                                             : std::nullopt,
                             .file_size = raw.size,
                             .required_offset = 0,
                             .required_length = raw.size};
    // Runs on this thread, and `t` lives on its stack: all transfers have to be over when the call
    // returns, as completeness is judged right after.
    cb_.fetch_data(request, t);
  }
  bool complete = false;
  {
    std::lock_guard l(h->m);
    complete = ok && cb_.fetch_data && !h->failed && h->covered(0, h->size);
  }
  if (complete) {
    struct timespec ts[2] = {mtime, mtime};
    ::futimens(fd, ts);
    struct ::stat after {};
    ::fstat(fd, &after);
    raw.flags |= detail::kHydrated;
    raw.flags &= static_cast<std::uint8_t>(~detail::kHydrating);
    // Taken after the time is restored, so the fingerprint matches the file as it is left. If the
    // record can't be written, the fetch counts as failed and the content is dropped below.
    detail::take_fingerprint(raw, after);
    complete = static_cast<bool>(detail::write_raw(ap, raw));
  }
  if (!complete) {
    // Nothing partial stays behind: the file is a placeholder without content again.
    if (fd >= 0) (void)!::ftruncate(fd, 0);
    Raw now;
    // Starts from the stored record, and takes a new fingerprint because the truncation changed
    // the file.
    if (detail::read_raw(ap, now)) {
      now.flags &= static_cast<std::uint8_t>(~(detail::kHydrating | detail::kHydrated));
      struct ::stat st {};
      if (fd >= 0 && ::fstat(fd, &st) == 0) detail::take_fingerprint(now, st);
      (void)detail::write_raw(ap, now);
    }
  }
  file.reset();
  // A restart changed the size, so the kernel's cached attributes are stale; offset -1 drops those
  // alone. `nodes_m_` is released before the call.
  if (raw.size != first_size && se_ && !stopping_) {
    std::uint64_t ino = 0;
    {
      std::shared_lock l(nodes_m_);
      if (auto it = by_uino_.find(uino); it != by_uino_.end()) ino = it->second;
    }
    if (ino) fuse_lowlevel_notify_inval_inode(se_, ino, -1, 0);
  }
  {
    std::lock_guard l(h->m);
    if (complete)
      h->done = true;
    else
      h->failed = true;
    h->cv.notify_all();
  }
  // The entry goes only after the outcome is set: a caller arriving in between gets the finished
  // fetch, a later one may start anew. `finish_stop` waits for `active_` to reach 0.
  std::lock_guard l(hyd_m_);
  if (auto it = hydrations_.find(uino); it != hydrations_.end() && it->second == h)
    hydrations_.erase(it);
  --active_;
  hyd_cv_.notify_all();
}

// The range is cut at the current size, reread on each wake: with size 1000, 200 bytes at 900 wait
// for 900..1000 only. When the mount stops, a range already present still succeeds.
bool Mount::wait_for(Hydration& h, std::uint64_t off, std::uint64_t len) {
  std::unique_lock l(h.m);
  h.cv.wait(l, [&] {
    return h.failed || h.done || stopping_ || h.covered(off, std::min(off + len, h.size));
  });
  if (h.failed || (stopping_ && !h.done && !h.covered(off, std::min(off + len, h.size))))
    return false;
  return true;
}

// Waits for the whole file; false when the fetch failed or the mount stopped first.
bool Mount::wait_done(Hydration& h) {
  std::unique_lock l(h.m);
  h.cv.wait(l, [&] { return h.failed || h.done || stopping_; });
  return h.done;
}

// Writes only when the mark is set, so repeated calls cost a read and no write.
void Mount::clear_in_sync(const std::string& rel) {
  Raw raw;
  const auto ap = attr_path(rel);
  if (detail::read_raw(ap, raw) && (raw.flags & detail::kInSync)) {
    raw.flags &= static_cast<std::uint8_t>(~detail::kInSync);
    (void)detail::write_raw(ap, raw);
  }
}

}  // namespace quillmere::platform::cloudfiles::detail
