// Placeholders and plain file work on the drive folder's own files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/cloudfiles/detail.hpp"

namespace quillmere::platform::cloudfiles {
namespace detail {
namespace {

// Operations that take a path first ask where() which registered mount it belongs to. A Live entry
// gives the answer: the root as a text prefix, the descriptor that relative system calls start
// from, and the hooks for holds and cache invalidation. A path under no entry is used as it
// stands. Placeholder state travels as one Raw record in an extended attribute, and a fingerprint
// of size, mtime and inode in it later shows whether the file changed.
struct Live {
  std::string root;
  int dirfd;
  std::shared_ptr<MountHooks> hooks;
};
// Guards the vector behind live(). where() copies the shared hooks out under this lock, so an
// operation under way keeps them alive even if remove_live() erases the entry. The descriptor is a
// plain number that remove_live() does not close.
std::mutex live_m;
std::vector<Live>& live() {
  static std::vector<Live> v;
  return v;
}

}  // namespace

void add_live(const std::string& root, int dirfd, std::shared_ptr<MountHooks> hooks) {
  std::lock_guard l(live_m);
  live().push_back({root, dirfd, std::move(hooks)});
}
void remove_live(const std::string& root) {
  std::lock_guard l(live_m);
  std::erase_if(live(), [&](const Live& x) { return x.root == root; });
}
bool is_live(const std::string& root) {
  std::lock_guard l(live_m);
  for (auto& x : live())
    if (x.root == root) return true;
  return false;
}

// Shortens a path too long for one system call by opening its leading folders. With a slash at
// index 4000 in a 5000-byte path, the first 4000 bytes are opened as a folder and the remaining
// 999 become the new rel.
Reach reach(int dirfd, const std::string& rel) {
  // Room for the descriptor's own path in front of it.
  constexpr std::size_t kLongest = PATH_MAX - 64;
  Reach r{.fd = dirfd, .rel = rel};
  while (r.rel.size() >= kLongest) {
    const auto cut = r.rel.rfind('/', kLongest - 1);
    // With no slash to cut at, the original pair goes back unshortened, so the caller's own system
    // call decides the outcome. A failed open below does the same.
    if (cut == std::string::npos || cut == 0) return Reach{.fd = dirfd, .rel = rel};
    auto next = std::make_shared<base::Fd>(
        ::openat(r.fd, r.rel.substr(0, cut).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!*next) return Reach{.fd = dirfd, .rel = rel};
    // The new descriptor was opened relative to the old one, so the old one may only be let go
    // here, after the open. Whoever uses r.fd must keep held alive as long.
    r.held = std::move(next);
    r.fd = r.held->get();
    r.rel.erase(0, cut + 1);
  }
  return r;
}

// Splits a path into the descriptor and relative name for the *at calls, plus a full path for the
// attribute calls. With root "/d", "/d/a/b" gives rel and mount_rel "a/b", and "/d" itself gives
// ".". The result carries held, which keeps a descriptor from reach() open.
Result<Where> where(const std::string& path) {
  Where w;
  {
    std::lock_guard l(live_m);
    for (auto& x : live()) {
      if (path == x.root) {
        w = Where{x.dirfd, ".", "", x.hooks};
        break;
      }
      // The character after the root must be a slash, or "/d/files2" would count as lying inside
      // "/d/files".
      if (path.size() > x.root.size() && path.starts_with(x.root) && path[x.root.size()] == '/') {
        w = Where{x.dirfd, path.substr(x.root.size() + 1), "", x.hooks};
        break;
      }
    }
  }
  // The hooks pointer doubles as the sign that an entry matched, so an entry registered with null
  // hooks is treated as no mount at all.
  if (!w.mount) {
    w.rel = path;
    w.attr_path = path;
    return w;
  }
  // Below a mount every step stays inside the folder.
  std::size_t start = 0;
  while (start <= w.rel.size()) {
    std::size_t end = w.rel.find('/', start);
    if (end == std::string::npos) end = w.rel.size();
    // Whole components are compared, so "a/../b" is refused while "a/..b" passes.
    if (w.rel.compare(start, end - start, "..") == 0)
      return base::fail(base::Error::io(EINVAL, "a path that leaves the drive folder"));
    start = end + 1;
  }
  while (w.rel.size() > 1 && w.rel.back() == '/') w.rel.pop_back();
  // Kept before reach() may shorten rel: the hooks expect the path from the mount's root, while
  // system calls use the shortened remainder.
  w.mount_rel = w.rel;
  Reach r = reach(w.dirfd, w.rel);
  w.held = std::move(r.held);
  w.dirfd = r.fd;
  w.rel = std::move(r.rel);
  // The attribute calls take no folder descriptor, so the path goes through /proc. The prefix is
  // 14 characters, up to 10 digits and a slash, 25 at most, well within the 64 that reach() leaves
  // free.
  w.attr_path = "/proc/self/fd/" + std::to_string(w.dirfd) + "/" + w.rel;
  return w;
}

namespace {
// Accepts a record only if its length is exact and its magic matches; a failed call gives -1 and
// falls out the same way. On false, out is untouched, which convert_to_placeholder() relies on.
bool take_raw(ssize_t n, const Raw& r, Raw& out) {
  if (n != static_cast<ssize_t>(sizeof r) || r.magic != kMagic) return false;
  out = r;
  return true;
}
}  // namespace

bool read_raw(const std::string& attr_path, Raw& out) {
  Raw r;
  return take_raw(::lgetxattr(attr_path.c_str(), kAttr, &r, sizeof r), r, out);
}

bool read_raw_fd(int fd, Raw& out) {
  Raw r;
  return take_raw(::fgetxattr(fd, kAttr, &r, sizeof r), r, out);
}

// Creates or replaces the whole record, so callers that want to keep flags must read it first.
// Writing an attribute does not move the mtime, so a fingerprint taken just before stays valid.
Result<void> write_raw(const std::string& attr_path, const Raw& raw) {
  if (::lsetxattr(attr_path.c_str(), kAttr, &raw, sizeof raw, 0) != 0)
    return base::fail(base::Error::io(errno, "write the placeholder mark"));
  return {};
}

std::int64_t to_ns(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Seconds and nanoseconds are folded into one number: 5 s and 7 ns become 5000000007. The mode is
// not included, so a chmod does not make a file look changed.
void take_fingerprint(Raw& raw, const struct ::stat& st) {
  raw.fp_size = static_cast<std::uint64_t>(st.st_size);
  raw.fp_mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  raw.fp_ino = st.st_ino;
}

bool fingerprint_matches(const Raw& raw, const struct ::stat& st) {
  Raw now;
  take_fingerprint(now, st);
  return now.fp_size == raw.fp_size && now.fp_mtime_ns == raw.fp_mtime_ns && now.fp_ino == raw.fp_ino;
}

// Combines the stored record with the file's present state. An empty file on disk whose record
// says 1000 bytes and not hydrated reports size 1000; once hydrated, the size on disk counts.
// Folders skip the fingerprint, since their mtime moves whenever an entry is added or removed.
PlaceholderInfo info_from(const Raw& raw, const struct ::stat& st) {
  PlaceholderInfo i;
  i.folder = S_ISDIR(st.st_mode);
  if (raw.flags & kHasIdentity) i.identity = raw.identity;
  bool hydrating = (raw.flags & kHydrating) != 0;
  i.hydrated = i.folder || ((raw.flags & kHydrated) && !hydrating);
  i.size = i.folder ? 0 : (i.hydrated ? static_cast<std::uint64_t>(st.st_size) : raw.size);
  bool in_sync = (raw.flags & kInSync) != 0;
  // A hydration cut short left bytes that are not the file's: it still reads as the service's.
  if (!i.folder && !hydrating && !fingerprint_matches(raw, st)) in_sync = false;
  i.state = in_sync ? State::InSync : State::Changed;
  return i;
}

}  // namespace detail

namespace {

using detail::Raw;
using detail::Where;
using detail::where;

base::Error not_cloud() { return base::Error("not a placeholder", base::ErrorKind::Io, kNotACloudFile); }

Result<struct ::stat> lstat_at(const Where& w) {
  struct ::stat st {};
  if (::fstatat(w.dirfd, w.rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::fail(base::Error::io(errno));
  return st;
}

std::string join_rel(const std::string& folder_rel, const std::string& name) {
  return folder_rel == "." ? name : folder_rel + "/" + name;
}

struct timespec to_timespec(WallTime t) {
  std::int64_t ns = detail::to_ns(t);
  // Times before 1970 become the epoch. Otherwise -1 ns would give a negative nanosecond field,
  // which utimensat() rejects.
  if (ns < 0) ns = 0;
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

Result<void> set_times(const Where& w, WallTime t) {
  struct timespec ts[2] = {to_timespec(t), to_timespec(t)};
  if (::utimensat(w.dirfd, w.rel.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    return base::fail(base::Error::io(errno, "set the placeholder's times"));
  return {};
}

// Read-only clears all three write bits, while undoing it gives back only the owner's: 0666
// becomes 0444, then 0644. If the mode already fits, no call is made.
Result<void> chmod_read_only(const Where& w, const struct ::stat& st, bool read_only) {
  mode_t mode = st.st_mode & 07777;
  mode_t want = read_only ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
  if (want == mode) return {};
  if (::fchmodat(w.dirfd, w.rel.c_str(), want, 0) != 0)
    return base::fail(base::Error::io(errno, "set the read-only mark"));
  return {};
}

void invalidate(const Where& w) {
  if (w.mount) w.mount->invalidate(w.mount_rel);
}

// Removes depth first and carries on past failures, returning the first error. A link given as the
// top is refused by O_NOFOLLOW, and links found inside are unlinked themselves, so their targets
// stay untouched.
Result<void> remove_tree_at(int dirfd, const std::string& rel) {
  base::Fd opened(::openat(dirfd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return base::fail(base::Error::io(errno, "open " + rel));
  base::Dir d = base::open_dir(std::move(opened));
  if (!d) return base::fail(base::Error::io(errno, "list " + rel));
  const int fd = ::dirfd(d.get());
  // Names are collected before anything is removed, because deleting entries during readdir() can
  // disturb the listing. The folder stays open meanwhile, as the children are addressed relative
  // to it.
  std::vector<std::pair<std::string, bool>> items;
  while (auto* e = ::readdir(d.get())) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool dir = e->d_type == DT_DIR;
    // Some file systems do not report a type, so it is looked up. If that fails, the entry is
    // tried as a file and unlinkat() reports the error.
    if (e->d_type == DT_UNKNOWN) {
      struct ::stat st {};
      dir = ::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    items.emplace_back(std::move(n), dir);
  }
  Result<void> result;
  for (auto& [n, dir] : items) {
    if (dir) {
      auto r = remove_tree_at(fd, n);
      if (!r && result) result = std::move(r);
    } else if (::unlinkat(fd, n.c_str(), 0) != 0 && result) {
      result = base::fail(base::Error::io(errno, "remove " + n));
    }
  }
  d.reset();
  if (!result) return result;
  if (::unlinkat(dirfd, rel.c_str(), AT_REMOVEDIR) != 0)
    return base::fail(base::Error::io(errno, "remove " + rel));
  return {};
}

}  // namespace

Result<PlaceholderInfo> placeholder_info(const std::string& path) {
  auto w = where(path);
  if (!w) return base::fail(std::move(w.error()));
  auto st = lstat_at(*w);
  if (!st) return base::fail(std::move(st.error()));
  Raw raw;
  if (S_ISLNK(st->st_mode) || !detail::read_raw(w->attr_path, raw)) return base::fail(not_cloud());
  return detail::info_from(raw, *st);
}

namespace {

// Works item by item without rollback: if the third name is bad, the first two stay. Names that
// already exist are skipped and keep their content and mark, so a repeated call is harmless to
// them.
Result<void> create_in(const Where& fw, const std::string& folder, std::span<const PlaceholderCreate> items) {
  for (const auto& item : items) {
    // where() checked only the folder's path, so a name joined on afterwards must be a single
    // component or it could lead elsewhere.
    if (item.name.empty() || item.name == "." || item.name == ".." ||
        item.name.find('/') != std::string::npos)
      return base::fail(base::Error::io(EINVAL, "a placeholder name that is not one name"));
    Where w = fw;
    w.rel = fw.mount ? join_rel(fw.rel, item.name) : (folder + "/" + item.name);
    w.attr_path = fw.mount ? fw.attr_path + "/" + item.name : w.rel;
    Raw raw;
    raw.identity = item.identity;
    raw.flags = detail::kHasIdentity | (item.mark_in_sync ? detail::kInSync : 0);
    if (item.metadata.folder) {
      if (::mkdirat(w.dirfd, w.rel.c_str(), 0755) != 0) {
        if (errno == EEXIST) continue;
        return base::fail(base::Error::io(errno, "create placeholder " + item.name));
      }
      raw.flags |= detail::kFolder;
    } else {
      base::Fd fd(::openat(w.dirfd, w.rel.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (!fd) {
        if (errno == EEXIST) continue;
        return base::fail(base::Error::io(errno, "create placeholder " + item.name));
      }
      fd.reset();
      // The file on disk stays empty and only the record carries the real length. A zero-length
      // item has nothing to fetch, so it counts as hydrated at once.
      raw.size = item.metadata.size;
      if (item.metadata.size == 0) raw.flags |= detail::kHydrated;
    }
    // The times must be set before the lstat that feeds the fingerprint, or the new placeholder
    // would read as changed. The later chmod does not matter to it.
    QM_TRY(set_times(w, item.metadata.mtime));
    auto st = lstat_at(w);
    if (!st) return base::fail(std::move(st.error()));
    if (!item.metadata.folder && item.metadata.read_only) {
      QM_TRY(chmod_read_only(w, *st, true));
    }
    detail::take_fingerprint(raw, *st);
    QM_TRY(detail::write_raw(w.attr_path, raw));
  }
  return {};
}

}  // namespace

Result<void> create_placeholders(const std::string& folder, std::span<const PlaceholderCreate> items) {
  auto fw = where(folder);
  if (!fw) return base::fail(std::move(fw.error()));
  auto made = create_in(*fw, folder, items);
  invalidate(*fw);  // the folder's listing has new names, also when only some were made
  return made;
}

Result<void> convert_to_placeholder(const std::string& path, std::uint64_t identity, bool mark_in_sync) {
  auto w = where(path);
  if (!w) return base::fail(std::move(w.error()));
  auto st = lstat_at(*w);
  if (!st) return base::fail(std::move(st.error()));
  if (S_ISLNK(st->st_mode)) return base::fail(base::Error::io(EINVAL, "a link cannot be a placeholder"));
  Raw raw;
  // The result is ignored on purpose: without a mark, raw keeps its defaults, and with one, the
  // flags not touched below survive.
  detail::read_raw(w->attr_path, raw);
  raw.identity = identity;
  // The bytes on disk are taken as the full content, so the file becomes hydrated, any hydration
  // under way is cleared, and the size comes from the disk.
  raw.flags |= detail::kHasIdentity | detail::kHydrated | detail::kPopulated;
  raw.flags &= static_cast<std::uint8_t>(~detail::kHydrating);
  if (S_ISDIR(st->st_mode)) raw.flags |= detail::kFolder;
  raw.size = static_cast<std::uint64_t>(st->st_size);
  if (mark_in_sync) raw.flags |= detail::kInSync;
  else raw.flags &= static_cast<std::uint8_t>(~detail::kInSync);
  detail::take_fingerprint(raw, *st);
  QM_TRY(detail::write_raw(w->attr_path, raw));
  invalidate(*w);
  return {};
}

// Rewrites the mark and optionally drops the content or applies new metadata. The order matters:
// hold, open and compare, check the mark, truncate, set times and mode, then take the fingerprint
// last.
Result<void> update_placeholder(const std::string& path, const std::optional<Metadata>& metadata,
                                std::uint64_t identity, bool mark_in_sync, bool dehydrate,
                                bool held_by_caller, bool only_in_sync) {
  auto w = where(path);
  if (!w) return base::fail(std::move(w.error()));
  auto st = lstat_at(*w);
  if (!st) return base::fail(std::move(st.error()));
  bool folder = S_ISDIR(st->st_mode);
  bool held = false;
  // A hold is taken only for dropping a file's bytes inside a mount, and not when the caller
  // already has one. In that case releasing it also remains the caller's job.
  if (dehydrate && !folder && w->mount && !held_by_caller) {
    if (!w->mount->hold(st->st_ino)) return base::fail(base::Error::io(EBUSY, "the file is in use"));
    held = true;
  }
  base::Fd content;
  // Every return after the hold goes through here. The writable descriptor is closed before the
  // hold is lifted, and the cache is invalidated on failure too, since the file may already be
  // altered.
  auto done = [&](Result<void> r) {
    content.reset();
    if (held) w->mount->unhold(st->st_ino);
    invalidate(*w);
    return r;
  };
  // The bytes are dropped from the very file looked at: while it is held no program opens it
  // and no rename through the mount moves its name, and the descriptor shows whether another
  // file took the name before the hold.
  if (dehydrate && !folder) {
    content.reset(::openat(w->dirfd, w->rel.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!content) return done(base::fail(base::Error::io(errno, "dehydrate the placeholder")));
    struct ::stat now {};
    if (::fstat(content.get(), &now) != 0 || now.st_ino != st->st_ino || now.st_dev != st->st_dev)
      return done(base::fail(base::Error::io(EBUSY, "the file was replaced meanwhile")));
  }
  Raw raw;
  if (!detail::read_raw(w->attr_path, raw)) return done(base::fail(not_cloud()));
  // A program may have written to it since the caller looked: then only its own bytes count.
  if (only_in_sync && (!(raw.flags & detail::kInSync) || (raw.flags & detail::kHydrating)))
    return done(base::fail(base::Error::io(EBUSY, "the file changed meanwhile")));
  if (!(raw.flags & detail::kHydrated) || (raw.flags & detail::kHydrating)) {
    // Still without content: its logical size stands.
  } else {
    // Taken before the truncation, so a hydrated file of 5000 bytes keeps 5000 as its logical size
    // once the disk holds 0. For a file not fully hydrated, the size on disk would be wrong.
    raw.size = static_cast<std::uint64_t>(st->st_size);
  }
  if (content) {
    if (::ftruncate(content.get(), 0) != 0)
      return done(base::fail(base::Error::io(errno, "dehydrate the placeholder")));
    raw.flags &= static_cast<std::uint8_t>(~(detail::kHydrated | detail::kHydrating));
  }
  if (metadata) {
    if (!folder) raw.size = metadata->size;
    // Must follow the truncation, which itself moves the mtime.
    if (auto r = set_times(*w, metadata->mtime); !r) return done(std::move(r));
    if (!folder)
      if (auto r = chmod_read_only(*w, *st, metadata->read_only); !r) return done(std::move(r));
  }
  // An empty file has nothing to fetch, so even after a dehydrate request it is marked hydrated.
  if (!folder && raw.size == 0 && !(raw.flags & detail::kHydrated)) raw.flags |= detail::kHydrated;
  raw.identity = identity;
  raw.flags |= detail::kHasIdentity;
  // False leaves the flag as it was, unlike in convert_to_placeholder() and set_in_sync(), where
  // false clears it.
  if (mark_in_sync) raw.flags |= detail::kInSync;
  // The earlier stat is stale once the size or times have changed; a fingerprint from it would
  // make the file read as changed.
  auto now = lstat_at(*w);
  if (!now) return done(base::fail(std::move(now.error())));
  detail::take_fingerprint(raw, *now);
  return done(detail::write_raw(w->attr_path, raw));
}

// Besides the flag, the fingerprint is renewed, so the file's present size, mtime and inode become
// the baseline that info_from() compares with later.
Result<void> set_in_sync(const std::string& path, bool in_sync) {
  auto w = where(path);
  if (!w) return base::fail(std::move(w.error()));
  auto st = lstat_at(*w);
  if (!st) return base::fail(std::move(st.error()));
  Raw raw;
  if (!detail::read_raw(w->attr_path, raw)) return base::fail(not_cloud());
  if (in_sync) raw.flags |= detail::kInSync;
  else raw.flags &= static_cast<std::uint8_t>(~detail::kInSync);
  detail::take_fingerprint(raw, *st);
  QM_TRY(detail::write_raw(w->attr_path, raw));
  return {};
}

Result<void> dehydrate_placeholder(const std::string& path, bool held_by_caller) {
  auto info = placeholder_info(path);
  if (!info) return base::fail(std::move(info.error()));
  // Folders and files without full content count as done and succeed unchanged.
  if (info->folder || !info->hydrated) return {};
  return update_placeholder(path, std::nullopt, info->identity.value_or(0), false, true, held_by_caller);
}

// Describes the item itself without following links. For a file with a mark, the size is the
// logical one from info_from(), so a placeholder of 1000 bytes with nothing on disk reports 1000.
Result<ItemStat> stat_item(const std::string& path) {
  auto w = where(path);
  if (!w) return base::fail(std::move(w.error()));
  auto st = lstat_at(*w);
  if (!st) return base::fail(std::move(st.error()));
  ItemStat s;
  s.folder = S_ISDIR(st->st_mode);
  s.symlink = S_ISLNK(st->st_mode);
  s.special = !s.folder && !s.symlink && !S_ISREG(st->st_mode);
  s.read_only = (st->st_mode & 0222) == 0;
  s.size = static_cast<std::uint64_t>(st->st_size);
  s.mtime = WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
  Raw raw;
  if (!s.folder && !s.symlink && detail::read_raw(w->attr_path, raw)) s.size = detail::info_from(raw, *st).size;
  return s;
}

// Returns names and kinds only, without reading marks. An entry of unknown type whose lookup fails
// stays in the list with all three kind flags false.
Result<std::vector<DirItem>> list_folder(const std::string& path) {
  auto w = where(path);
  if (!w) return base::fail(std::move(w.error()));
  base::Dir d = base::open_dir(base::Fd(
      ::openat(w->dirfd, w->rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  if (!d) return base::fail(base::Error::io(errno, "list " + path));
  const int fd = ::dirfd(d.get());
  std::vector<DirItem> out;
  // readdir() returns null both at the end and on error, and only errno tells them apart. It is
  // therefore cleared before each call, as the fstatat() below may leave a value behind.
  errno = 0;
  while (auto* e = ::readdir(d.get())) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    DirItem item{.name = n,
                 .folder = e->d_type == DT_DIR,
                 .symlink = e->d_type == DT_LNK,
                 .special = e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_REG &&
                            e->d_type != DT_UNKNOWN};
    if (e->d_type == DT_UNKNOWN) {
      struct ::stat st {};
      if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        item.folder = S_ISDIR(st.st_mode);
        item.symlink = S_ISLNK(st.st_mode);
        item.special = !item.folder && !item.symlink && !S_ISREG(st.st_mode);
      }
    }
    out.push_back(std::move(item));
    errno = 0;
  }
  // Saved before the folder is closed, which could overwrite errno.
  int err = errno;
  d.reset();
  if (err) return base::fail(base::Error::io(err, "list " + path));
  return out;
}

Result<void> remove_file(const std::string& path) {
  auto w = where(path);
  if (!w) return base::fail(std::move(w.error()));
  if (::unlinkat(w->dirfd, w->rel.c_str(), 0) != 0) return base::fail(base::Error::io(errno));
  if (w->mount) w->mount->invalidate_entry(w->mount_rel);
  return {};
}

Result<void> remove_tree(const std::string& path) {
  auto w = where(path);
  if (!w) return base::fail(std::move(w.error()));
  if (w->mount_rel == ".") return base::fail(base::Error::io(EINVAL, "the drive folder itself"));
  auto r = remove_tree_at(w->dirfd, w->rel);
  // Done after a failure as well, because part of the tree may be gone. remove_file() needs it
  // only on success.
  if (w->mount) w->mount->invalidate_entry(w->mount_rel);
  return r;
}

Result<void> set_read_only(const std::string& path, bool read_only) {
  auto w = where(path);
  if (!w) return base::fail(std::move(w.error()));
  auto st = lstat_at(*w);
  if (!st) return base::fail(std::move(st.error()));
  QM_TRY(chmod_read_only(*w, *st, read_only));
  invalidate(*w);
  return {};
}

ExclusiveFile::ExclusiveFile(ExclusiveFile&& o) noexcept
    : fd_(std::move(o.fd_)), on_close_(std::move(o.on_close_)) {
  // A moved-from std::function has an unspecified state. Clearing it ensures that the old object's
  // destructor does not release a hold now owned by the new one.
  o.on_close_ = nullptr;
}

ExclusiveFile::~ExclusiveFile() {
  // The descriptor is closed first, so the file is no longer open here when the hold is released.
  fd_.reset();
  if (on_close_) on_close_();
}

// Retries when a signal interrupts the read. It may return fewer bytes than asked for, and 0 means
// the end of the file, or an empty span.
Result<std::size_t> ExclusiveFile::read(std::span<std::uint8_t> into) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::fail(base::Error::io(errno));
  }
}

// Inode numbers are unique only within one device, so both are compared. A failed lookup, such as
// a name that is gone, also answers false.
bool ExclusiveFile::still_at(const std::string& path) const {
  auto w = where(path);
  if (!w) return false;
  auto st = lstat_at(*w);
  struct ::stat mine {};
  return st && ::fstat(fd_.get(), &mine) == 0 && mine.st_ino == st->st_ino && mine.st_dev == st->st_dev;
}

// Takes the hold by inode, opens by name, then compares the two, so the result is the file first
// looked at. Folders and paths outside a mount get no hold.
Result<ExclusiveFile> open_exclusive(const std::string& path) {
  auto w = where(path);
  if (!w) return base::fail(std::move(w.error()));
  auto st = lstat_at(*w);
  if (!st) return base::fail(std::move(st.error()));
  if (S_ISLNK(st->st_mode)) return base::fail(base::Error::io(ELOOP));
  bool folder = S_ISDIR(st->st_mode);
  std::function<void()> unhold;
  if (w->mount && !folder) {
    if (!w->mount->hold(st->st_ino)) return base::fail(base::Error::io(EBUSY, "the file is in use"));
    // The captured hooks pointer keeps the mount's hooks alive until the release, even if the
    // mount is unregistered first.
    unhold = [m = w->mount, ino = st->st_ino] { m->unhold(ino); };
  }
  int flags = folder ? (O_RDONLY | O_DIRECTORY) : O_RDWR;
  base::Fd fd(::openat(w->dirfd, w->rel.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Kept because releasing the hold may change errno.
    int e = errno;
    if (unhold) unhold();
    return base::fail(base::Error::io(e));
  }
  // Another file may have taken the name between the look and the hold.
  struct ::stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || opened.st_ino != st->st_ino || opened.st_dev != st->st_dev) {
    fd.reset();
    if (unhold) unhold();
    return base::fail(base::Error::io(EBUSY, "the file was replaced meanwhile"));
  }
  // From here the returned object owns both descriptor and hold, and its destructor gives them
  // back. An empty unhold is simply skipped there.
  return ExclusiveFile(std::move(fd), std::move(unhold));
}

}  // namespace quillmere::platform::cloudfiles
