// Inside the placeholder layer: the attribute record of a placeholder, and how a path below a
// connected folder reaches the folder's own files through the mount's directory descriptor.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/fd.hpp"
#include "platform/cloudfiles/cloudfiles.hpp"

namespace quillmere::platform::cloudfiles::detail {

inline constexpr const char* kAttr = "user.quillmere.placeholder";
inline constexpr std::uint32_t kMagic = 0x31504d51;  // "QMP1"

enum Flag : std::uint8_t {
  kHasIdentity = 1,
  kInSync = 2,
  kHydrated = 4,
  kPopulated = 8,
  kHydrating = 16,
  kFolder = 32,
};

// The attribute's bytes. The in-sync mark holds only while the file still has the size,
// modification time and inode number it had when it was marked, so a change made while no
// mount watched it (the drive detached) reads as Changed.
struct Raw {
  std::uint32_t magic = kMagic;
  std::uint8_t flags = 0;
  std::uint8_t pad[3] = {};
  std::uint64_t identity = 0;
  std::uint64_t size = 0;  // logical size
  std::uint64_t fp_size = 0;
  std::int64_t fp_mtime_ns = 0;
  std::uint64_t fp_ino = 0;
};
static_assert(sizeof(Raw) == 48);

// What the placeholder functions tell a live mount.
class MountHooks {
 public:
  virtual ~MountHooks() = default;
  // The item's cached attributes and pages are stale.
  virtual void invalidate(const std::string& rel) = 0;
  // The name is gone from its folder.
  virtual void invalidate_entry(const std::string& rel) = 0;
  // Exclusive holds: false when a program has the file open through the mount.
  virtual bool hold(std::uint64_t underlying_ino) = 0;
  virtual void unhold(std::uint64_t underlying_ino) = 0;
};

// A path below a folder's descriptor as the system's calls take it. One too long for a single
// call (programs may make names as deep as they like, each below PATH_MAX from where they are)
// is reached through the descriptor of a folder on its way, opened a part at a time. Where
// that fails, the path stays as it is, and the call gives the system's answer for it.
struct Reach {
  std::shared_ptr<base::Fd> held;  // the folder on the way, when one was opened
  int fd = -100;                   // for the *at calls
  std::string rel;                 // below fd
  const char* c_str() const { return rel.c_str(); }
  // For the path-based attribute calls.
  std::string attr() const { return "/proc/self/fd/" + std::to_string(fd) + "/" + rel; }
};
Reach reach(int dirfd, const std::string& rel);

// A path made ready for work on the folder's own files.
struct Where {
  int dirfd = -100;  // AT_FDCWD
  std::string rel;   // relative to dirfd ("." for the root), or the path itself
  std::string attr_path;  // for the path-based attribute calls
  std::shared_ptr<MountHooks> mount;
  std::string mount_rel;  // below the mount's root, for its hooks
  std::shared_ptr<base::Fd> held;  // what dirfd may stand for
};

Result<Where> where(const std::string& path);

void add_live(const std::string& root, int dirfd, std::shared_ptr<MountHooks> hooks);
void remove_live(const std::string& root);
bool is_live(const std::string& root);

// The attribute of an item (false when it has none or a malformed one).
bool read_raw(const std::string& attr_path, Raw& out);
// The same through a descriptor of the item (no path to resolve).
bool read_raw_fd(int fd, Raw& out);
Result<void> write_raw(const std::string& attr_path, const Raw& raw);
void take_fingerprint(Raw& raw, const struct ::stat& st);
bool fingerprint_matches(const Raw& raw, const struct ::stat& st);
PlaceholderInfo info_from(const Raw& raw, const struct ::stat& st);

std::int64_t to_ns(WallTime t);

}  // namespace quillmere::platform::cloudfiles::detail
