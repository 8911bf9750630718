// The connection: a FUSE file system (low-level, multithreaded) mounted over the drive folder,
// passing through to the folder's own files through a directory descriptor opened before the
// mount. Nodes are known by their path below the root (parent and name); the kernel's inode
// numbers are ours, kept per underlying inode while the kernel remembers them.
#define FUSE_USE_VERSION 35
#include <fuse3/fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <new>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "base/secret.hpp"
#include "platform/cloudfiles/detail.hpp"

extern char** environ;

namespace quillmere::platform::cloudfiles {
namespace {

namespace fs = std::filesystem;
using detail::Raw;

constexpr double kTimeout = 1.0;
constexpr std::size_t kReplyHeader = 16;  // the header of every reply to the kernel
constexpr long kFuseMagic = 0x65735546;
constexpr const char* kFsName = "quillmere-drive";
constexpr const char* kFsType = "fuse.quillmere";

struct Node {
  std::uint64_t parent = 0;
  std::string name;
  std::uint64_t nlookup = 0;
  ino_t uino = 0;
  bool gone = false;
};

struct Hydration {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::uint64_t, std::uint64_t> have;  // start -> end, merged
  std::uint64_t size = 0;
  bool done = false;
  bool failed = false;

  bool covered(std::uint64_t from, std::uint64_t to) const {
    if (from >= to) return true;
    auto it = have.upper_bound(from);
    if (it == have.begin()) return false;
    --it;
    return it->second >= to;
  }
  void add(std::uint64_t from, std::uint64_t to) {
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
};

struct FileHandle {
  int fd = -1;
  ino_t uino = 0;
  std::uint64_t ino = 0;
  std::shared_ptr<Hydration> hydration;
  bool written = false;
};

struct DirHandle {
  DIR* dir = nullptr;
  off_t offset = 0;
  struct dirent* entry = nullptr;
};

std::string join_rel(const std::string& parent, std::string_view name) {
  return parent == "." ? std::string(name) : parent + "/" + std::string(name);
}

std::string mountinfo_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') ok = false;
        else v = v * 8 + (c - '0');
      }
      if (ok) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string root_text(const fs::path& root) {
  std::string s = fs::absolute(root).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Detaches the mount from the folder (lazily: what programs hold open stays theirs). True when
// it went.
bool unmount_path(const std::string& path) {
  if (::geteuid() == 0) {
    if (::umount2(path.c_str(), MNT_DETACH) == 0) return true;
  }
  const char* argv[] = {"fusermount3", "-u", "-z", "-q", path.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv),
                     environ) != 0)
    return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The most a pipe of ours may hold (the kernel's limit for a process without privileges).
std::size_t pipe_limit() {
  std::ifstream in("/proc/sys/fs/pipe-max-size");
  std::size_t v = 0;
  if (in >> v && v >= 4096) return v;
  return 1u << 20;
}

class Mount final : public detail::MountHooks, public std::enable_shared_from_this<Mount> {
 public:
  Mount(fs::path root, std::string text, int dirfd, Callbacks cb)
      : root_(std::move(root)), text_(std::move(text)), dirfd_(dirfd), cb_(std::move(cb)) {
    nodes_[FUSE_ROOT_ID] = Node{.parent = 0, .name = "", .nlookup = 1};
  }
  ~Mount() override {
    if (dirfd_ >= 0) ::close(dirfd_);
  }

  Result<void> start();
  void stop();
  void finish_stop();

  const fs::path& root() const { return root_; }

  std::optional<std::vector<std::string>> read_changes(std::chrono::milliseconds wait) {
    std::unique_lock l(feed_m_);
    feed_cv_.wait_for(l, wait, [&] { return !feed_.empty() || closed_; });
    if (feed_.empty() && closed_) return std::nullopt;
    std::vector<std::string> out;
    out.swap(feed_);
    return out;
  }

  // MountHooks
  void invalidate(const std::string& rel) override {
    if (!se_ || stopping_) return;
    if (rel == ".") return (void)fuse_lowlevel_notify_inval_inode(se_, FUSE_ROOT_ID, 0, 0);
    struct ::stat st {};
    if (::fstatat(dirfd_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    std::uint64_t ino = 0;
    {
      std::shared_lock l(nodes_m_);
      auto it = by_uino_.find(st.st_ino);
      if (it == by_uino_.end()) return;
      ino = it->second;
    }
    fuse_lowlevel_notify_inval_inode(se_, ino, 0, 0);
  }
  void invalidate_entry(const std::string& rel) override {
    if (!se_ || stopping_) return;
    auto slash = rel.rfind('/');
    std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    std::uint64_t pino = FUSE_ROOT_ID;
    if (parent != ".") {
      struct ::stat st {};
      if (::fstatat(dirfd_, parent.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      std::shared_lock l(nodes_m_);
      auto it = by_uino_.find(st.st_ino);
      if (it == by_uino_.end()) return;
      pino = it->second;
    }
    fuse_lowlevel_notify_inval_entry(se_, pino, name.c_str(), name.size());
    // The folder's cached listing goes too (a folder has no dirty pages, so this never waits).
    fuse_lowlevel_notify_inval_inode(se_, pino, 0, 0);
  }
  bool hold(std::uint64_t uino) override {
    std::unique_lock l(open_m_);
    // The kernel hands over a program's last close a moment after close() returned: a file
    // just closed is given that moment before it counts as in use.
    open_cv_.wait_for(l, std::chrono::milliseconds(500), [&] { return !open_count_.contains(uino); });
    if (open_count_.contains(uino)) return false;
    if (held_.contains(uino)) return false;
    held_.insert(uino);
    return true;
  }
  void unhold(std::uint64_t uino) override {
    std::lock_guard l(open_m_);
    held_.erase(uino);
  }

  // ---- the file system's operations ----
  static Mount& self(fuse_req_t req) { return *static_cast<Mount*>(fuse_req_userdata(req)); }

  std::optional<std::string> rel_of(std::uint64_t ino) {
    std::shared_lock l(nodes_m_);
    std::vector<const std::string*> parts;
    std::uint64_t at = ino;
    for (int depth = 0; at != FUSE_ROOT_ID; ++depth) {
      auto it = nodes_.find(at);
      if (it == nodes_.end() || it->second.gone || depth > 4096) return std::nullopt;
      parts.push_back(&it->second.name);
      at = it->second.parent;
    }
    if (parts.empty()) return std::string(".");
    std::string out;
    for (auto p = parts.rbegin(); p != parts.rend(); ++p) {
      if (!out.empty()) out += '/';
      out += **p;
    }
    return out;
  }
  std::string abs_of(const std::string& rel) const { return rel == "." ? text_ : text_ + "/" + rel; }
  std::string attr_path(const std::string& rel) const {
    return "/proc/self/fd/" + std::to_string(dirfd_) + "/" + rel;
  }

  void feed(std::string path) {
    std::lock_guard l(feed_m_);
    if (closed_) return;
    feed_.push_back(std::move(path));
    feed_cv_.notify_all();
  }

  // The attributes the kernel sees: our inode number, and the logical size of a placeholder
  // without its bytes.
  void present(const std::string& rel, struct ::stat& st, std::uint64_t ino) {
    if (S_ISREG(st.st_mode)) {
      Raw raw;
      if (detail::read_raw(attr_path(rel), raw)) {
        auto info = detail::info_from(raw, st);
        if (!info.hydrated) {
          st.st_size = static_cast<off_t>(info.size);
          st.st_blocks = 0;
        }
      }
    }
    st.st_ino = ino;
  }

  std::uint64_t remember(std::uint64_t parent, std::string_view name, const struct ::stat& st) {
    std::unique_lock l(nodes_m_);
    auto it = by_uino_.find(st.st_ino);
    if (it != by_uino_.end()) {
      auto n = nodes_.find(it->second);
      if (n != nodes_.end()) {
        n->second.parent = parent;
        n->second.name = std::string(name);
        n->second.gone = false;
        ++n->second.nlookup;
        return it->second;
      }
    }
    std::uint64_t ino = next_ino_++;
    nodes_[ino] = Node{.parent = parent, .name = std::string(name), .nlookup = 1, .uino = st.st_ino};
    by_uino_[st.st_ino] = ino;
    return ino;
  }

  void forget_one(std::uint64_t ino, std::uint64_t n) {
    if (ino == FUSE_ROOT_ID) return;
    std::unique_lock l(nodes_m_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return;
    it->second.nlookup = it->second.nlookup > n ? it->second.nlookup - n : 0;
    if (it->second.nlookup == 0) {
      auto b = by_uino_.find(it->second.uino);
      if (b != by_uino_.end() && b->second == ino) by_uino_.erase(b);
      nodes_.erase(it);
    }
  }

  void mark_gone(ino_t uino) {
    std::unique_lock l(nodes_m_);
    auto b = by_uino_.find(uino);
    if (b == by_uino_.end()) return;
    auto n = nodes_.find(b->second);
    if (n != nodes_.end()) n->second.gone = true;
    by_uino_.erase(b);
  }

  // A placeholder folder not yet populated asks for its entries once.
  void populate(const std::string& rel) {
    if (!cb_.fetch_placeholders) return;
    Raw raw;
    if (!detail::read_raw(attr_path(rel), raw) || !(raw.flags & detail::kFolder) ||
        (raw.flags & detail::kPopulated))
      return;
    std::lock_guard l(populate_m_);
    if (!detail::read_raw(attr_path(rel), raw) || (raw.flags & detail::kPopulated)) return;
    struct Sink final : PlaceholderSink {
      Mount* m;
      std::string rel;
      bool transfer_placeholders(std::span<const PlaceholderCreate> items, bool success,
                                 bool disable) override {
        if (!success) return true;
        if (!items.empty() && !create_placeholders(m->abs_of(rel), items)) return false;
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

  std::shared_ptr<Hydration> start_hydration(const std::string& rel, const Raw& raw, ino_t uino) {
    std::lock_guard l(hyd_m_);
    if (auto it = hydrations_.find(uino); it != hydrations_.end()) return it->second;
    auto h = std::make_shared<Hydration>();
    h->size = raw.size;
    hydrations_[uino] = h;
    ++active_;
    std::thread([self = shared_from_this(), h, rel, raw, uino] { self->run_fetch(h, rel, raw, uino); })
        .detach();
    return h;
  }

  void run_fetch(std::shared_ptr<Hydration> h, std::string rel, Raw raw, ino_t uino);

  bool wait_for(Hydration& h, std::uint64_t off, std::uint64_t len) {
    std::unique_lock l(h.m);
    h.cv.wait(l, [&] {
      return h.failed || h.done || stopping_ || h.covered(off, std::min(off + len, h.size));
    });
    if (h.failed || (stopping_ && !h.done && !h.covered(off, std::min(off + len, h.size))))
      return false;
    return true;
  }
  bool wait_done(Hydration& h) {
    std::unique_lock l(h.m);
    h.cv.wait(l, [&] { return h.failed || h.done || stopping_; });
    return h.done;
  }

  void clear_in_sync(const std::string& rel) {
    Raw raw;
    std::string ap = attr_path(rel);
    if (detail::read_raw(ap, raw) && (raw.flags & detail::kInSync)) {
      raw.flags &= static_cast<std::uint8_t>(~detail::kInSync);
      (void)detail::write_raw(ap, raw);
    }
  }

  // A name the folder may not hold: refused before anything changes.
  bool refused_name(const char* name) const { return cb_.name_allowed && !cb_.name_allowed(name); }

  // ---- operations ----
  void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto prel = rel_of(parent);
    if (!prel) return (void)fuse_reply_err(req, ENOENT);
    populate(*prel);
    std::string rel = join_rel(*prel, name);
    fuse_entry_param e{};
    if (::fstatat(dirfd_, rel.c_str(), &e.attr, AT_SYMLINK_NOFOLLOW) != 0)
      return (void)fuse_reply_err(req, errno);
    e.ino = remember(parent, name, e.attr);
    present(rel, e.attr, e.ino);
    e.attr_timeout = kTimeout;
    e.entry_timeout = kTimeout;
    fuse_reply_entry(req, &e);
  }

  void reply_new_entry(fuse_req_t req, fuse_ino_t parent, const char* name, const std::string& rel,
                       fuse_file_info* fi) {
    fuse_entry_param e{};
    if (::fstatat(dirfd_, rel.c_str(), &e.attr, AT_SYMLINK_NOFOLLOW) != 0)
      return (void)fuse_reply_err(req, errno);
    e.ino = remember(parent, name, e.attr);
    present(rel, e.attr, e.ino);
    e.attr_timeout = kTimeout;
    e.entry_timeout = kTimeout;
    if (fi) {
      auto* fh = reinterpret_cast<FileHandle*>(fi->fh);
      fh->uino = e.attr.st_ino;
      fh->ino = e.ino;
      {
        std::lock_guard l(open_m_);
        ++open_count_[e.attr.st_ino];
      }
      if (fuse_reply_create(req, &e, fi) != 0) release_handle(fh);
    } else {
      fuse_reply_entry(req, &e);
    }
  }

  void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    auto rel = rel_of(ino);
    if (!rel) return (void)fuse_reply_err(req, ENOENT);
    struct ::stat st {};
    if (::fstatat(dirfd_, rel->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return (void)fuse_reply_err(req, errno);
    present(*rel, st, ino);
    fuse_reply_attr(req, &st, kTimeout);
  }

  void op_setattr(fuse_req_t req, fuse_ino_t ino, struct ::stat* attr, int to_set, fuse_file_info* fi) {
    auto rel = rel_of(ino);
    if (!rel) return (void)fuse_reply_err(req, ENOENT);
    const char* p = rel->c_str();
    if (to_set & FUSE_SET_ATTR_MODE) {
      if (::fchmodat(dirfd_, p, attr->st_mode & 07777, 0) != 0) return (void)fuse_reply_err(req, errno);
    }
    if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
      uid_t u = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
      gid_t g = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
      if (::fchownat(dirfd_, p, u, g, AT_SYMLINK_NOFOLLOW) != 0) return (void)fuse_reply_err(req, errno);
    }
    if (to_set & FUSE_SET_ATTR_SIZE) {
      Raw raw;
      std::string ap = attr_path(*rel);
      struct ::stat st {};
      if (::fstatat(dirfd_, p, &st, AT_SYMLINK_NOFOLLOW) != 0) return (void)fuse_reply_err(req, errno);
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
      int r = fi ? ::ftruncate(reinterpret_cast<FileHandle*>(fi->fh)->fd, attr->st_size)
                 : ::truncate(ap.c_str(), attr->st_size);
      if (r != 0) return (void)fuse_reply_err(req, errno);
      clear_in_sync(*rel);
      feed(abs_of(*rel));
    }
    if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
      struct timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
      if (to_set & FUSE_SET_ATTR_ATIME_NOW) ts[0].tv_nsec = UTIME_NOW;
      else if (to_set & FUSE_SET_ATTR_ATIME) ts[0] = attr->st_atim;
      if (to_set & FUSE_SET_ATTR_MTIME_NOW) ts[1].tv_nsec = UTIME_NOW;
      else if (to_set & FUSE_SET_ATTR_MTIME) ts[1] = attr->st_mtim;
      if (::utimensat(dirfd_, p, ts, AT_SYMLINK_NOFOLLOW) != 0) return (void)fuse_reply_err(req, errno);
      if (to_set & FUSE_SET_ATTR_MTIME) feed(abs_of(*rel));
    }
    op_getattr(req, ino, fi);
  }

  void op_readlink(fuse_req_t req, fuse_ino_t ino) {
    auto rel = rel_of(ino);
    if (!rel) return (void)fuse_reply_err(req, ENOENT);
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlinkat(dirfd_, rel->c_str(), buf, PATH_MAX);
    if (n < 0) return (void)fuse_reply_err(req, errno);
    buf[n] = 0;
    fuse_reply_readlink(req, buf);
  }

  void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
    if (refused_name(name)) return (void)fuse_reply_err(req, EINVAL);
    auto prel = rel_of(parent);
    if (!prel) return (void)fuse_reply_err(req, ENOENT);
    std::string rel = join_rel(*prel, name);
    if (::mknodat(dirfd_, rel.c_str(), mode, rdev) != 0) return (void)fuse_reply_err(req, errno);
    feed(abs_of(rel));
    reply_new_entry(req, parent, name, rel, nullptr);
  }

  void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    if (refused_name(name)) return (void)fuse_reply_err(req, EINVAL);
    auto prel = rel_of(parent);
    if (!prel) return (void)fuse_reply_err(req, ENOENT);
    std::string rel = join_rel(*prel, name);
    if (::mkdirat(dirfd_, rel.c_str(), mode) != 0) return (void)fuse_reply_err(req, errno);
    feed(abs_of(rel));
    reply_new_entry(req, parent, name, rel, nullptr);
  }

  void op_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    if (refused_name(name)) return (void)fuse_reply_err(req, EINVAL);
    auto prel = rel_of(parent);
    if (!prel) return (void)fuse_reply_err(req, ENOENT);
    std::string rel = join_rel(*prel, name);
    if (::symlinkat(link, dirfd_, rel.c_str()) != 0) return (void)fuse_reply_err(req, errno);
    feed(abs_of(rel));
    reply_new_entry(req, parent, name, rel, nullptr);
  }

  void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name, bool dir) {
    auto prel = rel_of(parent);
    if (!prel) return (void)fuse_reply_err(req, ENOENT);
    std::string rel = join_rel(*prel, name);
    struct ::stat st {};
    if (::fstatat(dirfd_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return (void)fuse_reply_err(req, errno);
    if (dir != S_ISDIR(st.st_mode)) return (void)fuse_reply_err(req, dir ? ENOTDIR : EISDIR);
    if (dir) {
      // A folder that still has items is refused before anyone is told of a delete.
      int fd = ::openat(dirfd_, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return (void)fuse_reply_err(req, errno);
      DIR* d = ::fdopendir(fd);
      bool empty = true;
      if (d) {
        while (auto* e = ::readdir(d))
          if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) {
            empty = false;
            break;
          }
        ::closedir(d);
      } else {
        ::close(fd);
      }
      if (!empty) return (void)fuse_reply_err(req, ENOTEMPTY);
    }
    // Only placeholders are offered first: a file the provider never saw is the user's alone.
    Raw raw;
    if (cb_.notify_delete && detail::read_raw(attr_path(rel), raw) && !cb_.notify_delete(abs_of(rel), dir))
      return (void)fuse_reply_err(req, EACCES);
    if (::unlinkat(dirfd_, rel.c_str(), dir ? AT_REMOVEDIR : 0) != 0) return (void)fuse_reply_err(req, errno);
    if (st.st_nlink <= 1 || dir) mark_gone(st.st_ino);
    feed(abs_of(rel));
    fuse_reply_err(req, 0);
  }

  void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                 const char* newname, unsigned int flags) {
    auto prel = rel_of(parent);
    auto nrel = rel_of(newparent);
    if (!prel || !nrel) return (void)fuse_reply_err(req, ENOENT);
    if (flags & RENAME_EXCHANGE) return (void)fuse_reply_err(req, EINVAL);
    if (refused_name(newname)) return (void)fuse_reply_err(req, EINVAL);
    std::string from = join_rel(*prel, name), to = join_rel(*nrel, newname);
    struct ::stat st {}, target {};
    if (::fstatat(dirfd_, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return (void)fuse_reply_err(req, errno);
    bool replaces = ::fstatat(dirfd_, to.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
    if (replaces && (flags & RENAME_NOREPLACE)) return (void)fuse_reply_err(req, EEXIST);
    Raw raw;
    if (cb_.notify_rename && detail::read_raw(attr_path(from), raw) &&
        !cb_.notify_rename(abs_of(from), abs_of(to), S_ISDIR(st.st_mode)))
      return (void)fuse_reply_err(req, EACCES);
    if (::renameat2(dirfd_, from.c_str(), dirfd_, to.c_str(), flags) != 0) return (void)fuse_reply_err(req, errno);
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

  void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto rel = rel_of(ino);
    if (!rel) return (void)fuse_reply_err(req, ENOENT);
    struct ::stat st {};
    if (::fstatat(dirfd_, rel->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return (void)fuse_reply_err(req, errno);
    {
      std::lock_guard l(open_m_);
      if (held_.contains(st.st_ino)) return (void)fuse_reply_err(req, EBUSY);
      ++open_count_[st.st_ino];
    }
    auto h = std::make_unique<FileHandle>();
    h->uino = st.st_ino;
    h->ino = ino;
    auto fail = [&](int e) {
      drop_open(st.st_ino);
      fuse_reply_err(req, e);
    };
    int flags = fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY);
    bool writing = (flags & O_ACCMODE) != O_RDONLY;
    bool truncating = (flags & O_TRUNC) && writing;
    Raw raw;
    std::string ap = attr_path(*rel);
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
    h->fd = ::openat(dirfd_, rel->c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (h->fd < 0) return fail(errno);
    if (truncating) {
      h->written = true;
      clear_in_sync(*rel);
      feed(abs_of(*rel));
    }
    fi->keep_cache = hydrated && !h->hydration;
    // While it fills, its content may turn out longer or shorter than the placeholder said:
    // reads go to us, not by the size the kernel has cached.
    fi->direct_io = h->hydration != nullptr;
    fi->fh = reinterpret_cast<std::uint64_t>(h.get());
    if (fuse_reply_open(req, fi) != 0) {
      release_handle(h.release());
      return;
    }
    h.release();
  }

  void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    if (refused_name(name)) return (void)fuse_reply_err(req, EINVAL);
    auto prel = rel_of(parent);
    if (!prel) return (void)fuse_reply_err(req, ENOENT);
    std::string rel = join_rel(*prel, name);
    int fd = ::openat(dirfd_, rel.c_str(), (fi->flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC) & ~O_NOCTTY, mode);
    if (fd < 0) return (void)fuse_reply_err(req, errno);
    auto* h = new FileHandle{.fd = fd, .written = true};
    fi->fh = reinterpret_cast<std::uint64_t>(h);
    feed(abs_of(rel));
    reply_new_entry(req, parent, name, rel, fi);
  }

  void drop_open(ino_t uino) {
    std::lock_guard l(open_m_);
    auto it = open_count_.find(uino);
    if (it != open_count_.end() && --it->second <= 0) {
      open_count_.erase(it);
      open_cv_.notify_all();
    }
  }

  void release_handle(FileHandle* h) {
    if (h->written) {
      if (auto rel = rel_of(h->ino)) feed(abs_of(*rel));
    }
    if (h->fd >= 0) ::close(h->fd);
    drop_open(h->uino);
    delete h;
  }

  void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    auto* h = reinterpret_cast<FileHandle*>(fi->fh);
    if (h->hydration && !wait_for(*h->hydration, static_cast<std::uint64_t>(off), size))
      return (void)fuse_reply_err(req, EIO);
    if (size + kReplyHeader > splice_limit_) return read_through_buffer(req, h->fd, size, off);
    fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = h->fd;
    buf.buf[0].pos = off;
    fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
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
  static void read_through_buffer(fuse_req_t req, int fd, size_t size, off_t off) {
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

  void op_write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t off, fuse_file_info* fi) {
    auto* h = reinterpret_cast<FileHandle*>(fi->fh);
    ssize_t n = ::pwrite(h->fd, data, size, off);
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

  void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    release_handle(reinterpret_cast<FileHandle*>(fi->fh));
    fuse_reply_err(req, 0);
  }

  void op_fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
    int fd = reinterpret_cast<FileHandle*>(fi->fh)->fd;
    fuse_reply_err(req, (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : errno);
  }

  void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto rel = rel_of(ino);
    if (!rel) return (void)fuse_reply_err(req, ENOENT);
    populate(*rel);
    int fd = ::openat(dirfd_, rel->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return (void)fuse_reply_err(req, errno);
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int e = errno;
      ::close(fd);
      return (void)fuse_reply_err(req, e);
    }
    auto* h = new DirHandle{.dir = d};
    fi->fh = reinterpret_cast<std::uint64_t>(h);
    // The kernel keeps the listing between opens. It drops it itself when the folder changes
    // through the mount; what this layer changes behind the mount (placeholders made or
    // removed) invalidates the folder.
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
    if (fuse_reply_open(req, fi) != 0) {
      ::closedir(d);
      delete h;
    }
  }

  void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    auto* d = reinterpret_cast<DirHandle*>(fi->fh);
    std::vector<char> buf(size);
    if (offset != d->offset) {
      ::seekdir(d->dir, offset);
      d->entry = nullptr;
      d->offset = offset;
    }
    std::size_t used = 0;
    for (;;) {
      if (!d->entry) {
        errno = 0;
        d->entry = ::readdir(d->dir);
        if (!d->entry) {
          if (errno && used == 0) return (void)fuse_reply_err(req, errno);
          break;
        }
      }
      off_t next = ::telldir(d->dir);
      struct ::stat st {};
      st.st_ino = d->entry->d_ino;
      st.st_mode = static_cast<mode_t>(DTTOIF(d->entry->d_type));
      std::size_t n = fuse_add_direntry(req, buf.data() + used, size - used, d->entry->d_name, &st, next);
      if (n > size - used) break;
      used += n;
      d->entry = nullptr;
      d->offset = next;
    }
    fuse_reply_buf(req, buf.data(), used);
  }

  void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    auto* d = reinterpret_cast<DirHandle*>(fi->fh);
    ::closedir(d->dir);
    delete d;
    fuse_reply_err(req, 0);
  }

  void op_statfs(fuse_req_t req, fuse_ino_t) {
    struct ::statvfs s {};
    if (::fstatvfs(dirfd_, &s) != 0) return (void)fuse_reply_err(req, errno);
    fuse_reply_statfs(req, &s);
  }

  fs::path root_;
  std::string text_;
  int dirfd_;
  Callbacks cb_;
  fuse_session* se_ = nullptr;
  std::thread loop_;
  std::promise<void> loop_ended_;
  std::shared_future<void> loop_done_ = loop_ended_.get_future().share();
  dev_t dev_ = 0;
  std::size_t splice_limit_ = pipe_limit();
  std::atomic<bool> stopping_{false};
  std::once_flag stop_once_;

  std::shared_mutex nodes_m_;
  std::unordered_map<std::uint64_t, Node> nodes_;
  std::unordered_map<ino_t, std::uint64_t> by_uino_;
  std::uint64_t next_ino_ = 2;

  std::mutex open_m_;
  std::condition_variable open_cv_;
  std::unordered_map<ino_t, int> open_count_;
  std::unordered_set<ino_t> held_;

  std::mutex hyd_m_;
  std::condition_variable hyd_cv_;
  std::unordered_map<ino_t, std::shared_ptr<Hydration>> hydrations_;
  int active_ = 0;

  std::mutex populate_m_;

  std::mutex feed_m_;
  std::condition_variable feed_cv_;
  std::vector<std::string> feed_;
  bool closed_ = false;
};

// The fetch of one placeholder's content into the folder's own file.
void Mount::run_fetch(std::shared_ptr<Hydration> h, std::string rel, Raw raw, ino_t uino) {
  std::string ap = attr_path(rel);
  const std::uint64_t first_size = raw.size;
  int fd = ::openat(dirfd_, rel.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  struct ::stat before {};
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
        std::lock_guard l(h->m);
        h->add(offset, offset + data.size());
        h->cv.notify_all();
        return true;
      }
      bool restart_hydration(const Metadata& md, std::uint64_t identity) override {
        if (::ftruncate(fd, 0) != 0) return false;
        raw->size = md.size;
        raw->identity = identity;
        raw->flags |= detail::kHasIdentity;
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
    detail::take_fingerprint(raw, after);
    complete = static_cast<bool>(detail::write_raw(ap, raw));
  }
  if (!complete) {
    // Nothing partial stays behind: the file is a placeholder without content again.
    if (fd >= 0) (void)!::ftruncate(fd, 0);
    Raw now;
    if (detail::read_raw(ap, now)) {
      now.flags &= static_cast<std::uint8_t>(~(detail::kHydrating | detail::kHydrated));
      struct ::stat st {};
      if (fd >= 0 && ::fstat(fd, &st) == 0) detail::take_fingerprint(now, st);
      (void)detail::write_raw(ap, now);
    }
  }
  if (fd >= 0) ::close(fd);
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
    if (complete) h->done = true;
    else h->failed = true;
    h->cv.notify_all();
  }
  std::lock_guard l(hyd_m_);
  if (auto it = hydrations_.find(uino); it != hydrations_.end() && it->second == h) hydrations_.erase(it);
  --active_;
  hyd_cv_.notify_all();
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
    // ranges of that size. Cached content is served by the kernel without asking us, from pages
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
  o.getattr = [](fuse_req_t r, fuse_ino_t i, fuse_file_info* fi) { Mount::self(r).op_getattr(r, i, fi); };
  o.setattr = [](fuse_req_t r, fuse_ino_t i, struct stat* a, int s, fuse_file_info* fi) {
    Mount::self(r).op_setattr(r, i, a, s, fi);
  };
  o.readlink = [](fuse_req_t r, fuse_ino_t i) { Mount::self(r).op_readlink(r, i); };
  o.mknod = [](fuse_req_t r, fuse_ino_t p, const char* n, mode_t m, dev_t d) {
    Mount::self(r).op_mknod(r, p, n, m, d);
  };
  o.mkdir = [](fuse_req_t r, fuse_ino_t p, const char* n, mode_t m) { Mount::self(r).op_mkdir(r, p, n, m); };
  o.unlink = [](fuse_req_t r, fuse_ino_t p, const char* n) { Mount::self(r).op_unlink(r, p, n, false); };
  o.rmdir = [](fuse_req_t r, fuse_ino_t p, const char* n) { Mount::self(r).op_unlink(r, p, n, true); };
  o.symlink = [](fuse_req_t r, const char* l, fuse_ino_t p, const char* n) {
    Mount::self(r).op_symlink(r, l, p, n);
  };
  o.rename = [](fuse_req_t r, fuse_ino_t p, const char* n, fuse_ino_t np, const char* nn, unsigned f) {
    Mount::self(r).op_rename(r, p, n, np, nn, f);
  };
  o.link = [](fuse_req_t r, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(r, EPERM); };
  o.open = [](fuse_req_t r, fuse_ino_t i, fuse_file_info* fi) { Mount::self(r).op_open(r, i, fi); };
  o.read = [](fuse_req_t r, fuse_ino_t i, size_t s, off_t off, fuse_file_info* fi) {
    Mount::self(r).op_read(r, i, s, off, fi);
  };
  o.write = [](fuse_req_t r, fuse_ino_t i, const char* b, size_t s, off_t off, fuse_file_info* fi) {
    Mount::self(r).op_write(r, i, b, s, off, fi);
  };
  o.flush = [](fuse_req_t r, fuse_ino_t, fuse_file_info*) { fuse_reply_err(r, 0); };
  o.release = [](fuse_req_t r, fuse_ino_t i, fuse_file_info* fi) { Mount::self(r).op_release(r, i, fi); };
  o.fsync = [](fuse_req_t r, fuse_ino_t i, int d, fuse_file_info* fi) { Mount::self(r).op_fsync(r, i, d, fi); };
  o.opendir = [](fuse_req_t r, fuse_ino_t i, fuse_file_info* fi) { Mount::self(r).op_opendir(r, i, fi); };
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

Result<void> Mount::start() {
  static const fuse_lowlevel_ops ops = make_ops();
  const char* argv[] = {"quillmere-drive", "-o",
                        "fsname=quillmere-drive,subtype=quillmere,default_permissions", nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  se_ = fuse_session_new(&args, &ops, sizeof ops, this);
  if (!se_) return base::fail("Couldn't start the drive's file system");
  if (fuse_session_mount(se_, text_.c_str()) != 0) {
    fuse_session_destroy(se_);
    se_ = nullptr;
    return base::fail("Couldn't mount the drive folder " + text_);
  }
  detail::add_live(text_, dirfd_, shared_from_this());
  loop_ = std::thread([this] {
    base::set_thread_name("drive-fs");
    fuse_loop_config cfg{};
    cfg.clone_fd = 0;
    cfg.max_idle_threads = 16;
    fuse_session_loop_mt(se_, &cfg);
    loop_ended_.set_value();
  });
  return {};
}

void Mount::stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard l(feed_m_);
      closed_ = true;
      feed_cv_.notify_all();
    }
    stopping_ = true;
    {
      std::lock_guard l(hyd_m_);
      for (auto& [_, h] : hydrations_) {
        std::lock_guard hl(h->m);
        h->cv.notify_all();
      }
    }
    detail::remove_live(text_);
    if (!se_) return;
    // The mount leaves the folder at once. A program that keeps a file open keeps the file
    // system's connection, and the loop goes on serving its reads and writes on the folder's
    // own file until it closes the file; then the system ends the connection and the loop ends
    // by itself. (Ending the loop or closing the session's device here would make that
    // program's next write fail.) Only when the mount cannot be detached so is it cut off.
    if (!unmount_path(text_)) {
      fuse_session_exit(se_);
      fuse_session_unmount(se_);
    }
    if (loop_.joinable() && loop_done_.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      std::thread([self = shared_from_this()] { self->finish_stop(); }).detach();
      return;
    }
    finish_stop();
  });
}

void Mount::finish_stop() {
  if (loop_.joinable()) loop_.join();
  // The connection is over (the device reports an error once the system ended it): the
  // session's own unmount then only lets go of the device and the folder's name. It is never
  // asked to unmount while the connection lives, as the folder may have a new mount by then.
  struct pollfd pfd {.fd = fuse_session_fd(se_), .events = 0, .revents = 0};
  if (pfd.fd < 0 || (::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLERR))) fuse_session_unmount(se_);
  // Fetches still running write to the folder's own files; wait for them before the
  // descriptor goes.
  {
    std::unique_lock l(hyd_m_);
    hyd_cv_.wait_for(l, std::chrono::seconds(30), [&] { return active_ == 0; });
  }
  fuse_session_destroy(se_);
  se_ = nullptr;
}

class ConnectionImpl final : public Connection {
 public:
  explicit ConnectionImpl(std::shared_ptr<Mount> m) : m_(std::move(m)) {}
  ~ConnectionImpl() override { m_->stop(); }
  std::optional<std::vector<std::string>> read_changes(std::chrono::milliseconds wait) override {
    return m_->read_changes(wait);
  }
  void disconnect() override { m_->stop(); }
  const fs::path& root() const override { return m_->root(); }

 private:
  std::shared_ptr<Mount> m_;
};

std::mutex all_m;
std::vector<std::weak_ptr<Mount>>& all_mounts() {
  static std::vector<std::weak_ptr<Mount>> v;
  return v;
}

}  // namespace

std::vector<std::string> mounts_of_ours(const std::filesystem::path& under) {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::string prefix = under.empty() ? std::string() : root_text(under);
  while (std::getline(in, line)) {
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::vector<std::string_view> f;
    std::string_view head(line.data(), dash);
    for (std::size_t s = 0; s <= head.size();) {
      auto e = head.find(' ', s);
      if (e == std::string_view::npos) e = head.size();
      f.push_back(head.substr(s, e - s));
      s = e + 1;
    }
    std::string_view tail(line.data() + dash + 3, line.size() - dash - 3);
    auto sp = tail.find(' ');
    if (f.size() < 5 || sp == std::string_view::npos) continue;
    std::string_view type = tail.substr(0, sp);
    std::string_view rest = tail.substr(sp + 1);
    std::string_view source = rest.substr(0, rest.find(' '));
    if (type != kFsType || source != kFsName) continue;
    std::string point = mountinfo_unescape(f[4]);
    if (!prefix.empty() && point != prefix && !point.starts_with(prefix + "/")) continue;
    out.push_back(point);
  }
  return out;
}

bool release_stale_mount(const std::filesystem::path& root) {
  std::string text = root_text(root);
  if (detail::is_live(text)) return false;
  bool cleaned = false;
  for (const auto& p : mounts_of_ours(root)) {
    if (p != text) continue;
    // A mount whose process is gone answers every request with ENOTCONN; one that answers is
    // another live process's. The kernel answers a stat from its cache for a moment after
    // the process died; a statfs always asks the file system.
    struct ::statfs sf {};
    if (::statfs(p.c_str(), &sf) == 0 || errno != ENOTCONN) continue;
    base::log_line("drive: a mount left on " + p + " is released");
    unmount_path(p);
    cleaned = true;
  }
  return cleaned;
}

Result<std::unique_ptr<Connection>> connect(const std::filesystem::path& root, Callbacks callbacks) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return base::fail(std::string(kNoFuse));
  std::string text = root_text(root);
  if (detail::is_live(text)) return base::fail("the folder " + text + " is already connected");
  release_stale_mount(root);
  int dirfd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return base::fail(base::Error::io(errno, "open the drive folder " + text));
  struct ::statfs sf {};
  if (::fstatfs(dirfd, &sf) == 0 && sf.f_type == kFuseMagic) {
    ::close(dirfd);
    return base::fail("the drive folder " + text + " is inside another mounted drive");
  }
  auto m = std::make_shared<Mount>(fs::path(text), text, dirfd, std::move(callbacks));
  QM_TRY(m->start());
  {
    std::lock_guard l(all_m);
    std::erase_if(all_mounts(), [](auto& w) { return w.expired(); });
    all_mounts().push_back(m);
  }
  return std::unique_ptr<Connection>(std::make_unique<ConnectionImpl>(std::move(m)));
}

void disconnect_all() {
  std::vector<std::shared_ptr<Mount>> live;
  {
    std::lock_guard l(all_m);
    for (auto& w : all_mounts())
      if (auto m = w.lock()) live.push_back(std::move(m));
  }
  for (auto& m : live) m->stop();
}

}  // namespace quillmere::platform::cloudfiles
