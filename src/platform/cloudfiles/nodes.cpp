// The names the kernel remembers: our inode numbers for the folder's own files (one per
// underlying inode while the kernel keeps it), the path below the root each stands for, the
// attributes the kernel sees, and what it is told when things change behind it.
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/cloudfiles/mount.hpp"

namespace quillmere::platform::cloudfiles::detail {

std::optional<std::string> Mount::rel_of(std::uint64_t ino) {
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

// The attributes the kernel sees: our inode number, and the logical size of a placeholder
// without its bytes.
namespace {
void present_as(const Raw* raw, struct ::stat& st, std::uint64_t ino) {
  if (raw) {
    auto info = detail::info_from(*raw, st);
    if (!info.hydrated) {
      st.st_size = static_cast<off_t>(info.size);
      st.st_blocks = 0;
    }
  }
  st.st_ino = ino;
}
}  // namespace

void Mount::present(const std::string& attr, struct ::stat& st, std::uint64_t ino) {
  Raw raw;
  present_as(S_ISREG(st.st_mode) && detail::read_raw(attr, raw) ? &raw : nullptr, st, ino);
}

void Mount::present(int fd, struct ::stat& st, std::uint64_t ino) {
  Raw raw;
  present_as(S_ISREG(st.st_mode) && detail::read_raw_fd(fd, raw) ? &raw : nullptr, st, ino);
}

std::uint64_t Mount::remember(std::uint64_t parent, std::string_view name,
                              const struct ::stat& st) {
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

void Mount::forget_one(std::uint64_t ino, std::uint64_t n) {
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

void Mount::mark_gone(ino_t uino) {
  std::unique_lock l(nodes_m_);
  auto b = by_uino_.find(uino);
  if (b == by_uino_.end()) return;
  auto n = nodes_.find(b->second);
  if (n != nodes_.end()) n->second.gone = true;
  by_uino_.erase(b);
}

void Mount::invalidate(const std::string& rel) {
  if (!se_ || stopping_) return;
  if (rel == ".") return (void)fuse_lowlevel_notify_inval_inode(se_, FUSE_ROOT_ID, 0, 0);
  struct ::stat st {};
  if (auto a = at(rel); ::fstatat(a.fd, a.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  std::uint64_t ino = 0;
  {
    std::shared_lock l(nodes_m_);
    auto it = by_uino_.find(st.st_ino);
    if (it == by_uino_.end()) return;
    ino = it->second;
  }
  // A piece of the old content on its way into the cache would outlive the invalidation.
  wait_stored(st.st_ino);
  fuse_lowlevel_notify_inval_inode(se_, ino, 0, 0);
}

void Mount::invalidate_entry(const std::string& rel) {
  if (!se_ || stopping_) return;
  auto slash = rel.rfind('/');
  std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  std::uint64_t pino = FUSE_ROOT_ID;
  if (parent != ".") {
    struct ::stat st {};
    if (auto a = at(parent); ::fstatat(a.fd, a.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    std::shared_lock l(nodes_m_);
    auto it = by_uino_.find(st.st_ino);
    if (it == by_uino_.end()) return;
    pino = it->second;
  }
  fuse_lowlevel_notify_inval_entry(se_, pino, name.c_str(), name.size());
  // The folder's cached listing goes too (a folder has no dirty pages, so this never waits).
  fuse_lowlevel_notify_inval_inode(se_, pino, 0, 0);
}

}  // namespace quillmere::platform::cloudfiles::detail
