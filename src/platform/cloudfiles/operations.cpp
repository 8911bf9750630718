// The file system's requests, served on the folder's own files through the mount's directory
// descriptor, and the open counts behind exclusive holds.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "base/secret.hpp"
#include "platform/cloudfiles/mount.hpp"

namespace quillmere::platform::cloudfiles::detail {
namespace {

std::string join_rel(const std::string& parent, std::string_view name) {
  return parent == "." ? std::string(name) : parent + "/" + std::string(name);
}

// A range larger than a pipe holds (the kernel asks for up to 1 MiB once a folder's
// read-ahead is raised) is read into this thread's own buffer: the library's way for it maps
// and unmaps a fresh buffer for every request, which is several times slower than the read.
// Aligned for a file opened with O_DIRECT; wiped when it goes (it holds a file's content).
struct ReadBuffer {
  static constexpr std::align_val_t kAlign{4096};
  char* data = nullptr;
  size_t size = 0;
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { drop(); }
  void drop() {
    if (!data) return;
    base::secure_wipe(data, size);
    ::operator delete(data, kAlign);
    data = nullptr;
    size = 0;
  }
  char* at_least(size_t n) {
    if (n > size) {
      drop();
      data = static_cast<char*>(::operator new(n, kAlign));
      size = n;
    }
    return data;
  }
};

void read_through_buffer(fuse_req_t req, int fd, size_t size, off_t off) {
  thread_local ReadBuffer buffer;
  char* into = buffer.at_least(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, into + got, size - got, off + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return (void)fuse_reply_err(req, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  fuse_reply_buf(req, into, got);
}

// What a program makes through the mount takes the mode it asked for (the kernel has applied
// the program's umask to it already), while the process keeps its own umask for its private
// files: for the call, the serving thread's own umask is 0. A thread gets file-system
// attributes of its own (umask, working folder) the first time; where it cannot, the
// process's umask stays as it is rather than change for every thread.
class CallersMode {
 public:
  CallersMode() {
    thread_local const bool own = ::unshare(CLONE_FS) == 0;
    if (own) old_ = ::umask(0);
  }
  ~CallersMode() {
    if (old_) ::umask(*old_);
  }
  CallersMode(const CallersMode&) = delete;
  CallersMode& operator=(const CallersMode&) = delete;

 private:
  std::optional<mode_t> old_;
};

}  // namespace

std::size_t pipe_limit() {
  std::ifstream in("/proc/sys/fs/pipe-max-size");
  std::size_t v = 0;
  if (in >> v && v >= 4096) return v;
  return 1u << 20;
}

bool Mount::hold(std::uint64_t uino) {
  std::unique_lock l(open_m_);
  // The kernel hands over a program's last close a moment after close() returned: a file
  // just closed is given that moment before it counts as in use.
  open_cv_.wait_for(l, std::chrono::milliseconds(500), [&] { return !open_count_.contains(uino); });
  if (open_count_.contains(uino)) return false;
  if (held_.contains(uino)) return false;
  held_.insert(uino);
  return true;
}

void Mount::unhold(std::uint64_t uino) {
  {
    std::lock_guard l(open_m_);
    held_.erase(uino);
  }
  open_cv_.notify_all();
}

std::optional<std::unique_lock<std::mutex>> Mount::lock_unheld(ino_t a, ino_t b) {
  std::unique_lock l(open_m_);
  // A hold lasts as long as its holder's work on the file; a name change waits that long at most.
  if (!open_cv_.wait_for(l, std::chrono::seconds(30),
                         [&] { return !held_.contains(a) && (b == 0 || !held_.contains(b)); }))
    return std::nullopt;
  return l;
}

// ---- operations ----
void Mount::op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto prel = rel_of(parent);
  if (!prel) return (void)fuse_reply_err(req, ENOENT);
  populate(*prel);
  std::string rel = join_rel(*prel, name);
  fuse_entry_param e{};
  auto a = at(rel);
  if (::fstatat(a.fd, a.c_str(), &e.attr, AT_SYMLINK_NOFOLLOW) != 0)
    return (void)fuse_reply_err(req, errno);
  e.ino = remember(parent, name, e.attr);
  present(a.attr(), e.attr, e.ino);
  e.attr_timeout = kTimeout;
  e.entry_timeout = kTimeout;
  fuse_reply_entry(req, &e);
}

// The kernel's entry for a name just made. A file made by a create comes with its open handle,
// which is counted (open and writer, by the folder's own inode) before the change is fed, so
// that nothing takes the file while its creator may still write it.
void Mount::reply_new_entry(fuse_req_t req, fuse_ino_t parent, const char* name,
                            const std::string& rel, fuse_file_info* fi) {
  fuse_entry_param e{};
  auto* fh = fi ? reinterpret_cast<FileHandle*>(fi->fh) : nullptr;
  auto a = at(rel);
  int r = fh ? ::fstat(fh->fd.get(), &e.attr) : ::fstatat(a.fd, a.c_str(), &e.attr, AT_SYMLINK_NOFOLLOW);
  if (r != 0) {
    int err = errno;
    if (fh) release_handle(fh);
    return (void)fuse_reply_err(req, err);
  }
  e.ino = remember(parent, name, e.attr);
  // e.attr.st_ino is ours from here on
  if (fh)
    present(fh->fd.get(), e.attr, e.ino);
  else
    present(a.attr(), e.attr, e.ino);
  e.attr_timeout = kTimeout;
  e.entry_timeout = kTimeout;
  if (!fh) return (void)fuse_reply_entry(req, &e);
  fh->ino = e.ino;
  {
    std::lock_guard l(open_m_);
    handles_[e.ino].push_back(fh);
  }
  after_store(fh->uino, [this, req, e, f = *fi, fh] {
    if (fuse_reply_create(req, &e, &f) != 0) release_handle(fh);
  });
}

void Mount::op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct ::stat st {};
  if (auto rel = rel_of(ino)) {
    auto a = at(*rel);
    if (::fstatat(a.fd, a.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return (void)fuse_reply_err(req, errno);
    present(a.attr(), st, ino);
  } else {
    base::Fd fd = open_descriptor(ino);
    if (!fd) return (void)fuse_reply_err(req, ENOENT);
    if (::fstat(fd.get(), &st) != 0) return (void)fuse_reply_err(req, errno);
    present(fd.get(), st, ino);
  }
  fuse_reply_attr(req, &st, kTimeout);
}

void Mount::op_setattr(fuse_req_t req, fuse_ino_t ino, struct ::stat* attr, int to_set,
                       fuse_file_info* fi) {
  if (to_set & FUSE_SET_ATTR_SIZE) {
    // The size changes only once no piece of the old content is on its way into the cache.
    auto rel = rel_of(ino);
    struct ::stat st {};
    bool found = false;
    if (rel) {
      auto a = at(*rel);
      found = ::fstatat(a.fd, a.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    } else if (base::Fd fd = open_descriptor(ino)) {
      found = ::fstat(fd.get(), &st) == 0;
    }
    if (found) {
      std::optional<fuse_file_info> f;
      if (fi) f = *fi;
      return after_store(st.st_ino, [this, req, ino, a = *attr, to_set, f]() mutable {
        setattr_now(req, ino, &a, to_set, f ? &*f : nullptr);
      });
    }
  }
  setattr_now(req, ino, attr, to_set, fi);
}

void Mount::setattr_now(fuse_req_t req, fuse_ino_t ino, struct ::stat* attr, int to_set,
                        fuse_file_info* fi) {
  auto rel = rel_of(ino);
  // Without a name, only through a descriptor a program holds open.
  base::Fd held;
  if (!rel) {
    held = open_descriptor(ino);
    if (!held) return (void)fuse_reply_err(req, ENOENT);
  }
  const Reach a = rel ? at(*rel) : Reach{};
  const char* p = a.c_str();
  const int dir = a.fd;
  const int fd = held.get();
  if (to_set & FUSE_SET_ATTR_MODE) {
    int r = rel ? ::fchmodat(dir, p, attr->st_mode & 07777, 0) : ::fchmod(fd, attr->st_mode & 07777);
    if (r != 0) return (void)fuse_reply_err(req, errno);
  }
  if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
    uid_t u = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
    gid_t g = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
    int r = rel ? ::fchownat(dir, p, u, g, AT_SYMLINK_NOFOLLOW) : ::fchown(fd, u, g);
    if (r != 0) return (void)fuse_reply_err(req, errno);
  }
  if (to_set & FUSE_SET_ATTR_SIZE) {
    if (rel) {
      Raw raw;
      const std::string ap = a.attr();
      struct ::stat st {};
      if (::fstatat(dir, p, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return (void)fuse_reply_err(req, errno);
      if (detail::read_raw(ap, raw) && !detail::info_from(raw, st).hydrated) {
        if (attr->st_size != 0) {
          auto h = start_hydration(*rel, raw, st.st_ino);
          if (!wait_done(*h)) return (void)fuse_reply_err(req, EIO);
        } else if (detail::read_raw(ap, raw)) {
          raw.flags |= detail::kHydrated;
          raw.flags &= static_cast<std::uint8_t>(~detail::kHydrating);
          (void)detail::write_raw(ap, raw);
        }
      }
      int r = fi ? ::ftruncate(reinterpret_cast<FileHandle*>(fi->fh)->fd.get(), attr->st_size)
                 : ::truncate(ap.c_str(), attr->st_size);
      if (r != 0) return (void)fuse_reply_err(req, errno);
      clear_in_sync(*rel);
      feed(abs_of(*rel));
    } else {
      // Nothing of the drive's is left under a name: only the program's own file changes.
      int r = ::ftruncate(fi ? reinterpret_cast<FileHandle*>(fi->fh)->fd.get() : fd, attr->st_size);
      if (r != 0) return (void)fuse_reply_err(req, errno);
    }
  }
  if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
    struct timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (to_set & FUSE_SET_ATTR_ATIME_NOW)
      ts[0].tv_nsec = UTIME_NOW;
    else if (to_set & FUSE_SET_ATTR_ATIME)
      ts[0] = attr->st_atim;
    if (to_set & FUSE_SET_ATTR_MTIME_NOW)
      ts[1].tv_nsec = UTIME_NOW;
    else if (to_set & FUSE_SET_ATTR_MTIME)
      ts[1] = attr->st_mtim;
    int r = rel ? ::utimensat(dir, p, ts, AT_SYMLINK_NOFOLLOW) : ::futimens(fd, ts);
    if (r != 0) return (void)fuse_reply_err(req, errno);
    if (rel && (to_set & FUSE_SET_ATTR_MTIME)) feed(abs_of(*rel));
  }
  op_getattr(req, ino, fi);
}

void Mount::op_readlink(fuse_req_t req, fuse_ino_t ino) {
  auto rel = rel_of(ino);
  if (!rel) return (void)fuse_reply_err(req, ENOENT);
  char buf[PATH_MAX + 1];
  auto a = at(*rel);
  ssize_t n = ::readlinkat(a.fd, a.c_str(), buf, PATH_MAX);
  if (n < 0) return (void)fuse_reply_err(req, errno);
  buf[n] = 0;
  fuse_reply_readlink(req, buf);
}

void Mount::op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  if (refused_name(name)) return (void)fuse_reply_err(req, EINVAL);
  auto prel = rel_of(parent);
  if (!prel) return (void)fuse_reply_err(req, ENOENT);
  std::string rel = join_rel(*prel, name);
  {
    CallersMode as_asked;
    auto a = at(rel);
    if (::mknodat(a.fd, a.c_str(), mode, rdev) != 0) return (void)fuse_reply_err(req, errno);
  }
  feed(abs_of(rel));
  reply_new_entry(req, parent, name, rel, nullptr);
}

void Mount::op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  if (refused_name(name)) return (void)fuse_reply_err(req, EINVAL);
  auto prel = rel_of(parent);
  if (!prel) return (void)fuse_reply_err(req, ENOENT);
  std::string rel = join_rel(*prel, name);
  {
    CallersMode as_asked;
    auto a = at(rel);
    if (::mkdirat(a.fd, a.c_str(), mode) != 0) return (void)fuse_reply_err(req, errno);
  }
  feed(abs_of(rel));
  reply_new_entry(req, parent, name, rel, nullptr);
}

void Mount::op_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  if (refused_name(name)) return (void)fuse_reply_err(req, EINVAL);
  auto prel = rel_of(parent);
  if (!prel) return (void)fuse_reply_err(req, ENOENT);
  std::string rel = join_rel(*prel, name);
  if (auto a = at(rel); ::symlinkat(link, a.fd, a.c_str()) != 0) return (void)fuse_reply_err(req, errno);
  feed(abs_of(rel));
  reply_new_entry(req, parent, name, rel, nullptr);
}

void Mount::op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name, bool dir) {
  auto prel = rel_of(parent);
  if (!prel) return (void)fuse_reply_err(req, ENOENT);
  std::string rel = join_rel(*prel, name);
  struct ::stat st {};
  auto a = at(rel);
  if (::fstatat(a.fd, a.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return (void)fuse_reply_err(req, errno);
  if (dir != S_ISDIR(st.st_mode)) return (void)fuse_reply_err(req, dir ? ENOTDIR : EISDIR);
  if (dir) {
    // A folder that still has items is refused before anyone is told of a delete.
    base::Fd fd(::openat(a.fd, a.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return (void)fuse_reply_err(req, errno);
    bool empty = true;
    if (base::Dir d = base::open_dir(std::move(fd))) {
      while (auto* e = ::readdir(d.get()))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) {
          empty = false;
          break;
        }
    }
    if (!empty) return (void)fuse_reply_err(req, ENOTEMPTY);
  }
  // Only placeholders are offered first: a file the provider never saw is the user's alone.
  Raw raw;
  if (cb_.notify_delete && detail::read_raw(a.attr(), raw) &&
      !cb_.notify_delete(abs_of(rel), dir))
    return (void)fuse_reply_err(req, EACCES);
  {
    auto names = lock_unheld(st.st_ino, 0);
    if (!names) return (void)fuse_reply_err(req, EBUSY);
    if (::unlinkat(a.fd, a.c_str(), dir ? AT_REMOVEDIR : 0) != 0)
      return (void)fuse_reply_err(req, errno);
  }
  if (st.st_nlink <= 1 || dir) mark_gone(st.st_ino);
  feed(abs_of(rel));
  fuse_reply_err(req, 0);
}

void Mount::op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                      const char* newname, unsigned int flags) {
  auto prel = rel_of(parent);
  auto nrel = rel_of(newparent);
  if (!prel || !nrel) return (void)fuse_reply_err(req, ENOENT);
  if (flags & RENAME_EXCHANGE) return (void)fuse_reply_err(req, EINVAL);
  if (refused_name(newname)) return (void)fuse_reply_err(req, EINVAL);
  std::string from = join_rel(*prel, name), to = join_rel(*nrel, newname);
  struct ::stat st {
  }, target{};
  auto a = at(from), b = at(to);
  if (::fstatat(a.fd, a.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return (void)fuse_reply_err(req, errno);
  bool replaces = ::fstatat(b.fd, b.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
  if (replaces && (flags & RENAME_NOREPLACE)) return (void)fuse_reply_err(req, EEXIST);
  Raw raw;
  if (cb_.notify_rename && detail::read_raw(a.attr(), raw) &&
      !cb_.notify_rename(abs_of(from), abs_of(to), S_ISDIR(st.st_mode)))
    return (void)fuse_reply_err(req, EACCES);
  {
    auto names = lock_unheld(st.st_ino, replaces ? target.st_ino : 0);
    if (!names) return (void)fuse_reply_err(req, EBUSY);
    if (::renameat2(a.fd, a.c_str(), b.fd, b.c_str(), flags) != 0)
      return (void)fuse_reply_err(req, errno);
  }
  if (replaces && target.st_ino != st.st_ino) {
    mark_gone(target.st_ino);
    // The file now holds the replaced one's content as well as its name; the provider has
    // not stored it as that yet.
    if (S_ISREG(st.st_mode)) clear_in_sync(to);
  }
  {
    std::unique_lock l(nodes_m_);
    auto b = by_uino_.find(st.st_ino);
    if (b != by_uino_.end())
      if (auto n = nodes_.find(b->second); n != nodes_.end()) {
        n->second.parent = newparent;
        n->second.name = newname;
      }
  }
  feed(abs_of(from));
  feed(abs_of(to));
  fuse_reply_err(req, 0);
}

void Mount::op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto rel = rel_of(ino);
  if (!rel) return (void)fuse_reply_err(req, ENOENT);
  struct ::stat st {};
  auto a = at(*rel);
  if (::fstatat(a.fd, a.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return (void)fuse_reply_err(req, errno);
  {
    std::lock_guard l(open_m_);
    if (held_.contains(st.st_ino)) return (void)fuse_reply_err(req, EBUSY);
    ++open_count_[st.st_ino];
  }
  auto h = std::make_unique<FileHandle>();
  h->uino = st.st_ino;
  h->ino = ino;
  int flags = fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY);
  bool writing = (flags & O_ACCMODE) != O_RDONLY;
  // Counted before anything changes the file, so that nothing more is stored ahead of readers.
  if (writing) {
    h->writer = true;
    add_writer(st.st_ino);
  }
  auto fail = [&](int e) {
    if (h->writer) drop_writer(st.st_ino);
    drop_open(st.st_ino);
    fuse_reply_err(req, e);
  };
  bool truncating = (flags & O_TRUNC) && writing;
  Raw raw;
  const std::string ap = a.attr();
  bool placeholder = S_ISREG(st.st_mode) && detail::read_raw(ap, raw);
  bool hydrated = !placeholder || detail::info_from(raw, st).hydrated;
  if (!hydrated) {
    if (truncating) {
      raw.flags |= detail::kHydrated;
      raw.flags &= static_cast<std::uint8_t>(~(detail::kHydrating | detail::kInSync));
      (void)detail::write_raw(ap, raw);
    } else {
      h->hydration = start_hydration(*rel, raw, st.st_ino);
      if (writing && !wait_done(*h->hydration)) return fail(EIO);
    }
  }
  h->fd.reset(::openat(a.fd, a.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!h->fd) return fail(errno);
  if (truncating) {
    h->written = true;
    clear_in_sync(*rel);
    feed(abs_of(*rel));
  }
  fi->keep_cache = hydrated && !h->hydration;
  // A close needs nothing of ours (the release that follows does the work): it is not a round trip.
  fi->noflush = 1;
  // While it fills, its content may turn out longer or shorter than the placeholder said:
  // reads go to us, not by the size the kernel has cached.
  fi->direct_io = h->hydration != nullptr;
  h->cached = !fi->direct_io && !writing && S_ISREG(st.st_mode);
  fi->fh = reinterpret_cast<std::uint64_t>(h.get());
  {
    std::lock_guard l(open_m_);
    handles_[ino].push_back(h.get());
  }
  if (!writing) {
    if (fuse_reply_open(req, fi) != 0) release_handle(h.get());
    h.release();
    return;
  }
  // A writer starts once no piece of the old content is on its way into the cache.
  after_store(st.st_ino, [this, req, f = *fi, fh = h.release()] {
    if (fuse_reply_open(req, &f) != 0) release_handle(fh);
  });
}

void Mount::op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                      fuse_file_info* fi) {
  if (refused_name(name)) return (void)fuse_reply_err(req, EINVAL);
  auto prel = rel_of(parent);
  if (!prel) return (void)fuse_reply_err(req, ENOENT);
  std::string rel = join_rel(*prel, name);
  base::Fd fd;
  {
    CallersMode as_asked;
    auto a = at(rel);
    fd.reset(::openat(a.fd, a.c_str(), (fi->flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC) & ~O_NOCTTY,
                      mode));
  }
  if (!fd) return (void)fuse_reply_err(req, errno);
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return (void)fuse_reply_err(req, errno);
  {
    std::lock_guard l(open_m_);
    // O_CREAT may open a file that exists, and one held is not opened.
    if (held_.contains(st.st_ino)) return (void)fuse_reply_err(req, EBUSY);
    ++open_count_[st.st_ino];
  }
  // It is written from now on.
  add_writer(st.st_ino);
  auto* h = new FileHandle{.fd = std::move(fd), .uino = st.st_ino, .written = true, .writer = true};
  fi->fh = reinterpret_cast<std::uint64_t>(h);
  fi->noflush = 1;  // as for an open
  feed(abs_of(rel));
  reply_new_entry(req, parent, name, rel, fi);
}

void Mount::drop_open(ino_t uino) {
  {
    std::lock_guard l(open_m_);
    auto it = open_count_.find(uino);
    if (it == open_count_.end() || --it->second > 0) return;
    open_count_.erase(it);
    open_cv_.notify_all();
  }
  // Nobody reads the file any more: nothing more of it is stored.
  std::lock_guard l(ahead_m_);
  if (auto a = ahead_.find(uino); a != ahead_.end()) {
    if (a->second.running > 0) {
      a->second.orphan = true;
      ahead_cv_.notify_all();
    } else
      ahead_.erase(a);
  }
}

base::Fd Mount::open_descriptor(std::uint64_t ino) {
  std::lock_guard l(open_m_);
  auto it = handles_.find(ino);
  if (it == handles_.end() || it->second.empty()) return {};
  return base::Fd(::fcntl(it->second.front()->fd.get(), F_DUPFD_CLOEXEC, 0));
}

void Mount::release_handle(FileHandle* h) {
  {
    std::lock_guard l(open_m_);
    if (auto it = handles_.find(h->ino); it != handles_.end()) {
      std::erase(it->second, h);
      if (it->second.empty()) handles_.erase(it);
    }
  }
  if (h->written) {
    if (auto rel = rel_of(h->ino)) feed(abs_of(*rel));
  }
  h->fd.reset();
  if (h->writer) drop_writer(h->uino);
  drop_open(h->uino);
  delete h;
}

// ---- reading ahead ----
namespace {
constexpr std::uint64_t kFirstWindow = 4u << 20;
constexpr std::uint64_t kMostWindow = 64u << 20;
// A piece with its headers fits a pipe of 1 MiB, so it is spliced from the folder's file.
constexpr std::uint64_t kPiece = 512u << 10;
// Storing a piece costs more than reading it from the cache: several pieces go at once.
constexpr int kThreads = 4;
// How long a thread that stored all it was asked for waits for the reader to ask for more.
constexpr auto kIdle = std::chrono::seconds(1);
// A reader that asked for nothing for this long no longer keeps the window from another one.
constexpr auto kReaderGone = std::chrono::milliseconds(100);
}  // namespace

void Mount::add_writer(ino_t uino) {
  std::lock_guard l(ahead_m_);
  ++writers_[uino];
  ahead_cv_.notify_all();  // threads waiting for more of the file end
}

void Mount::drop_writer(ino_t uino) {
  std::lock_guard l(ahead_m_);
  if (auto it = writers_.find(uino); it != writers_.end() && --it->second <= 0) writers_.erase(it);
}

void Mount::after_store(ino_t uino, std::function<void()> then) {
  {
    std::lock_guard l(ahead_m_);
    if (auto it = ahead_.find(uino); it != ahead_.end()) {
      Ahead& a = it->second;
      a.target = a.pos;
      a.last_end = 0;
      a.wire = 0;
      if (a.storing > 0) {
        a.after.push_back(std::move(then));
        return;
      }
    }
  }
  then();
}

void Mount::wait_stored(ino_t uino) {
  std::unique_lock l(ahead_m_);
  auto it = ahead_.find(uino);
  if (it == ahead_.end()) return;
  it->second.target = it->second.pos;
  it->second.last_end = 0;
  it->second.wire = 0;
  ahead_cv_.wait(l, [&] {
    auto a = ahead_.find(uino);
    return a == ahead_.end() || a->second.storing == 0;
  });
}

// Called for every range the kernel asks for through its cache. A read that goes on where the
// last one ended (the first range of a file never counts) moves the window on, doubling it.
// The reader is seen only by the ranges it asks for, so one range halfway into the window is
// left out (the wire): the reader asks for it while a good part of the window is still ahead
// of it, and storing goes on without it ever catching up.
void Mount::read_ahead(fuse_ino_t ino, const FileHandle& h, std::uint64_t off, std::size_t size) {
  const std::uint64_t end = off + size;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard l(ahead_m_);
  if (stopping_ || writers_.contains(h.uino)) return;
  Ahead& a = ahead_[h.uino];
  if (end <= a.last_end) {
    // A range just behind the last one is an earlier one answered late. One well behind it, or
    // the file's start, is a new read from there while the file stays open (by another
    // program, or by the same one from the start again): once the read ahead of it asks for
    // nothing more (while it goes on, a second reader behind it finds its pages cached), the
    // window starts afresh there.
    if (off > 0 && off + kMostWindow >= a.last_end) return;
    if (a.running > 0 && now - a.last_at < kReaderGone) return;
    a.last_end = end;
    a.last_at = now;
    a.pos = a.target = end;
    a.wire = 0;
    a.window = kFirstWindow;
    return;
  }
  bool sequential = off > 0 && off <= std::max(a.last_end, a.target) && a.last_end > 0;
  a.last_end = end;
  a.last_at = now;
  a.hole = std::max<std::uint64_t>(a.hole, (size + 4095) & ~std::uint64_t{4095});
  if (!sequential) {
    a.window = kFirstWindow;
    return;
  }
  // Where the reader has caught up, the kernel's own reads go on; storing goes on a piece
  // further, not in their way.
  if (end > a.pos) a.pos = a.running > 0 ? end + kPiece : end;
  if (end + a.window > a.target) {
    a.target = end + a.window;
    a.wire = std::max(end + a.window / 2, a.pos) & ~std::uint64_t{4095};
  }
  a.window = std::min(a.window * 2, kMostWindow);
  if (a.running > 0) {
    ahead_cv_.notify_all();
    return;
  }
  if (a.pos >= a.target) return;
  // A description of its own: the folder file's read-ahead follows each reader on its own.
  // The pieces' own reads drive it (sequential: a window twice the device's), which reads
  // the folder's file in large folios. Asking for the file ahead (WILLNEED) read it in 4 KiB
  // pages instead, and storing took more work (1.25 against 1.0 CPU seconds for a 1 GiB
  // read): a cold first read with memory at hand went at 2,860 against 3,720 MiB/s (mount
  // bench, medians of 6 paired runs). With memory handed back to the host, asking ahead was
  // the faster (2,890 against 1,650 MiB/s), both above the direct read there.
  a.fd.reset(::open(("/proc/self/fd/" + std::to_string(h.fd.get())).c_str(), O_RDONLY | O_CLOEXEC));
  if (!a.fd) return;
  ::posix_fadvise(a.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  a.ino = ino;
  a.running = kThreads;
  a.orphan = false;
  {
    std::lock_guard hl(hyd_m_);
    active_ += kThreads;
  }
  for (int i = 0; i < kThreads; ++i)
    std::thread([self = shared_from_this(), uino = h.uino] { self->push_ahead(uino); }).detach();
}

// One of the threads storing a file: takes the next piece while the window reaches further,
// and waits a while for the reader to move the window on before it ends.
void Mount::push_ahead(ino_t uino) {
  base::set_thread_name("drive-ahead");
  for (bool stored = false;;) {
    std::vector<std::function<void()>> then;
    fuse_ino_t ino = 0;
    int fd = -1;
    bool more = false;
    std::uint64_t from = 0, len = 0;
    {
      std::unique_lock l(ahead_m_);
      Ahead& a = ahead_.at(uino);
      if (stored && --a.storing == 0) {
        then.swap(a.after);
        ahead_cv_.notify_all();
      }
      stored = false;
      auto idle_until = std::chrono::steady_clock::now() + kIdle;
      for (bool waited_out = false;;) {
        if (stopping_ || a.orphan || writers_.contains(uino)) break;
        struct ::stat st {};
        if (::fstat(a.fd.get(), &st) != 0) break;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        from = a.pos;
        if (a.wire != 0 && from >= a.wire) {
          from = std::max(from, a.wire + a.hole);
          a.wire = 0;
          a.pos = from;
        }
        if (from < a.target && from < size) {
          len = std::min({kPiece, a.target - from, size - from});
          if (a.wire > from) len = std::min(len, a.wire - from);
          a.pos = from + len;
          ++a.storing;
          ino = a.ino;
          fd = a.fd.get();
          break;
        }
        // Callbacks waiting for the pieces run first; then the thread waits for more.
        if (!then.empty()) {
          more = true;
          break;
        }
        // Looked at once more after the wait ran out: the window may have moved just then.
        if (waited_out) break;
        waited_out = ahead_cv_.wait_until(l, idle_until) == std::cv_status::timeout;
      }
      if (fd < 0 && !more && --a.running == 0) {
        a.fd.reset();
        if (a.orphan) ahead_.erase(uino);
      }
    }
    for (auto& f : then) f();
    if (more) continue;
    if (fd < 0) break;
    stored = true;
    fuse_bufvec buf = FUSE_BUFVEC_INIT(len);
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = fd;
    buf.buf[0].pos = static_cast<off_t>(from);
    if (fuse_lowlevel_notify_store(se_, ino, static_cast<off_t>(from), &buf, FUSE_BUF_SPLICE_MOVE) !=
        0) {
      std::lock_guard l(ahead_m_);
      Ahead& a = ahead_.at(uino);
      a.target = a.pos;
    }
  }
  std::lock_guard l(hyd_m_);
  --active_;
  hyd_cv_.notify_all();
}

void Mount::op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  auto* h = reinterpret_cast<FileHandle*>(fi->fh);
  if (h->hydration && !wait_for(*h->hydration, static_cast<std::uint64_t>(off), size))
    return (void)fuse_reply_err(req, EIO);
  if (h->cached) read_ahead(ino, *h, static_cast<std::uint64_t>(off), size);
  if (size + kReplyHeader > splice_limit_) return read_through_buffer(req, h->fd.get(), size, off);
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = h->fd.get();
  buf.buf[0].pos = off;
  fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void Mount::op_write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t off,
                     fuse_file_info* fi) {
  auto* h = reinterpret_cast<FileHandle*>(fi->fh);
  ssize_t n = ::pwrite(h->fd.get(), data, size, off);
  if (n < 0) return (void)fuse_reply_err(req, errno);
  if (!h->written) {
    h->written = true;
    if (auto rel = rel_of(ino)) {
      clear_in_sync(*rel);
      feed(abs_of(*rel));
    }
  }
  fuse_reply_write(req, static_cast<size_t>(n));
}

void Mount::op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  release_handle(reinterpret_cast<FileHandle*>(fi->fh));
  fuse_reply_err(req, 0);
}

void Mount::op_fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  int fd = reinterpret_cast<FileHandle*>(fi->fh)->fd.get();
  fuse_reply_err(req, (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : errno);
}

void Mount::op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto rel = rel_of(ino);
  if (!rel) return (void)fuse_reply_err(req, ENOENT);
  populate(*rel);
  auto a = at(*rel);
  base::Fd fd(::openat(a.fd, a.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return (void)fuse_reply_err(req, errno);
  base::Dir d = base::open_dir(std::move(fd));
  if (!d) return (void)fuse_reply_err(req, errno);
  auto* h = new DirHandle{.dir = std::move(d)};
  fi->fh = reinterpret_cast<std::uint64_t>(h);
  // The kernel keeps the listing between opens. It drops it itself when the folder changes
  // through the mount; what this layer changes behind the mount (placeholders made or
  // removed) invalidates the folder.
  fi->cache_readdir = 1;
  fi->keep_cache = 1;
  if (fuse_reply_open(req, fi) != 0) delete h;
}

void Mount::op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  auto* d = reinterpret_cast<DirHandle*>(fi->fh);
  std::vector<char> buf(size);
  if (offset != d->offset) {
    ::seekdir(d->dir.get(), offset);
    d->entry = nullptr;
    d->offset = offset;
  }
  std::size_t used = 0;
  for (;;) {
    if (!d->entry) {
      errno = 0;
      d->entry = ::readdir(d->dir.get());
      if (!d->entry) {
        if (errno && used == 0) return (void)fuse_reply_err(req, errno);
        break;
      }
    }
    off_t next = ::telldir(d->dir.get());
    struct ::stat st {};
    st.st_ino = d->entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(d->entry->d_type));
    std::size_t n =
        fuse_add_direntry(req, buf.data() + used, size - used, d->entry->d_name, &st, next);
    if (n > size - used) break;
    used += n;
    d->entry = nullptr;
    d->offset = next;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void Mount::op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<DirHandle*>(fi->fh);
  fuse_reply_err(req, 0);
}

void Mount::op_statfs(fuse_req_t req, fuse_ino_t) {
  struct ::statvfs s {};
  if (::fstatvfs(dirfd(), &s) != 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_statfs(req, &s);
}

fuse_lowlevel_ops make_ops() {
  fuse_lowlevel_ops o{};
  o.init = [](void*, fuse_conn_info* conn) {
    if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
    if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS);
    // Content changes behind the kernel's cache only through this layer, which invalidates the
    // pages itself; reads of cached content then skip the size and time check each time.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
    // The kernel keeps the smaller of this and its own read-ahead (128 KiB unless an
    // administrator raises the mount's read_ahead_kb), so a sequential first read comes in
    // ranges of that size; past its first ranges the mount stores the file in the cache ahead
    // of the reader (read_ahead), and the reader finds most of it there. Cached content is served by the kernel without asking us, from pages
    // of 4 KiB (this kernel gives a FUSE file no larger pages), which copies at about half the
    // speed of a file whose cache has large pages; only the kernel's passthrough of a file to
    // the folder's own file would read at the direct speed, and it takes CAP_SYS_ADMIN to
    // register the backing file, which the desktop user does not have.
    conn->max_readahead = std::max<unsigned>(conn->max_readahead, 1u << 20);
  };
  o.lookup = [](fuse_req_t r, fuse_ino_t p, const char* n) { Mount::self(r).op_lookup(r, p, n); };
  o.forget = [](fuse_req_t r, fuse_ino_t i, uint64_t n) {
    Mount::self(r).forget_one(i, n);
    fuse_reply_none(r);
  };
  o.forget_multi = [](fuse_req_t r, size_t count, fuse_forget_data* f) {
    for (size_t k = 0; k < count; ++k) Mount::self(r).forget_one(f[k].ino, f[k].nlookup);
    fuse_reply_none(r);
  };
  o.getattr = [](fuse_req_t r, fuse_ino_t i, fuse_file_info* fi) {
    Mount::self(r).op_getattr(r, i, fi);
  };
  o.setattr = [](fuse_req_t r, fuse_ino_t i, struct stat* a, int s, fuse_file_info* fi) {
    Mount::self(r).op_setattr(r, i, a, s, fi);
  };
  o.readlink = [](fuse_req_t r, fuse_ino_t i) { Mount::self(r).op_readlink(r, i); };
  o.mknod = [](fuse_req_t r, fuse_ino_t p, const char* n, mode_t m, dev_t d) {
    Mount::self(r).op_mknod(r, p, n, m, d);
  };
  o.mkdir = [](fuse_req_t r, fuse_ino_t p, const char* n, mode_t m) {
    Mount::self(r).op_mkdir(r, p, n, m);
  };
  o.unlink = [](fuse_req_t r, fuse_ino_t p, const char* n) {
    Mount::self(r).op_unlink(r, p, n, false);
  };
  o.rmdir = [](fuse_req_t r, fuse_ino_t p, const char* n) {
    Mount::self(r).op_unlink(r, p, n, true);
  };
  o.symlink = [](fuse_req_t r, const char* l, fuse_ino_t p, const char* n) {
    Mount::self(r).op_symlink(r, l, p, n);
  };
  o.rename = [](fuse_req_t r, fuse_ino_t p, const char* n, fuse_ino_t np, const char* nn,
                unsigned f) { Mount::self(r).op_rename(r, p, n, np, nn, f); };
  o.link = [](fuse_req_t r, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(r, EPERM); };
  o.open = [](fuse_req_t r, fuse_ino_t i, fuse_file_info* fi) { Mount::self(r).op_open(r, i, fi); };
  o.read = [](fuse_req_t r, fuse_ino_t i, size_t s, off_t off, fuse_file_info* fi) {
    Mount::self(r).op_read(r, i, s, off, fi);
  };
  o.write = [](fuse_req_t r, fuse_ino_t i, const char* b, size_t s, off_t off, fuse_file_info* fi) {
    Mount::self(r).op_write(r, i, b, s, off, fi);
  };
  o.flush = [](fuse_req_t r, fuse_ino_t, fuse_file_info*) { fuse_reply_err(r, 0); };
  o.release = [](fuse_req_t r, fuse_ino_t i, fuse_file_info* fi) {
    Mount::self(r).op_release(r, i, fi);
  };
  o.fsync = [](fuse_req_t r, fuse_ino_t i, int d, fuse_file_info* fi) {
    Mount::self(r).op_fsync(r, i, d, fi);
  };
  o.opendir = [](fuse_req_t r, fuse_ino_t i, fuse_file_info* fi) {
    Mount::self(r).op_opendir(r, i, fi);
  };
  o.readdir = [](fuse_req_t r, fuse_ino_t i, size_t s, off_t off, fuse_file_info* fi) {
    Mount::self(r).op_readdir(r, i, s, off, fi);
  };
  o.releasedir = [](fuse_req_t r, fuse_ino_t i, fuse_file_info* fi) {
    Mount::self(r).op_releasedir(r, i, fi);
  };
  o.fsyncdir = [](fuse_req_t r, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(r, 0); };
  o.statfs = [](fuse_req_t r, fuse_ino_t i) { Mount::self(r).op_statfs(r, i); };
  o.create = [](fuse_req_t r, fuse_ino_t p, const char* n, mode_t m, fuse_file_info* fi) {
    Mount::self(r).op_create(r, p, n, m, fi);
  };
  return o;
}

}  // namespace quillmere::platform::cloudfiles::detail
