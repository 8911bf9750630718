// Inside the connection: the FUSE file system mounted over a drive folder. One `Mount` per
// connected folder; its work is spread by job over mount.cpp (start and stop), nodes.cpp (the
// kernel's inode numbers and what it is told of changes), hydration.cpp (placeholders filled
// while readers wait), operations.cpp (the file system's requests) and mount_table.cpp (the
// system's table of mounts).
#pragma once

#define FUSE_USE_VERSION 35
#include <fuse3/fuse_lowlevel.h>

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fd.hpp"
#include "platform/cloudfiles/detail.hpp"

namespace quillmere::platform::cloudfiles::detail {

inline constexpr double kTimeout = 1.0;
inline constexpr std::size_t kReplyHeader = 16;  // the header of every reply to the kernel

// A name the kernel remembers: its place below the root and the folder's own file it stands for.
struct Node {
  std::uint64_t parent = 0;
  std::string name;
  std::uint64_t nlookup = 0;
  ino_t uino = 0;
  bool gone = false;
};

// One placeholder's content on its way in: the ranges written so far, merged.
struct Hydration {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::uint64_t, std::uint64_t> have;  // start -> end, merged
  std::uint64_t size = 0;
  bool done = false;
  bool failed = false;

  bool covered(std::uint64_t from, std::uint64_t to) const;
  void add(std::uint64_t from, std::uint64_t to);
};

struct FileHandle {
  base::Fd fd;
  ino_t uino = 0;
  std::uint64_t ino = 0;
  std::shared_ptr<Hydration> hydration;
  bool written = false;
  bool writer = false;  // counted in the mount's writers
  bool cached = false;  // read through the kernel's cache
};

// A file read from its start through the kernel's cache: the part after what the kernel asked
// for is stored in that cache ahead of the reader, so most of its reads need no round trip.
// Nothing is stored while a program may write the file, and every change of the file waits
// for a piece on its way in (stale bytes would otherwise stay cached).
struct Ahead {
  fuse_ino_t ino = 0;
  base::Fd fd;
  std::uint64_t pos = 0;       // the next byte to store
  std::uint64_t target = 0;    // stored up to here at most
  std::uint64_t last_end = 0;  // where the kernel's last read ended
  std::chrono::steady_clock::time_point last_at{};  // when it came
  std::uint64_t window = 0;
  std::uint64_t wire = 0;     // left out for the reader to ask for (0: none)
  std::uint64_t hole = 0;     // how much is left out there: the kernel's largest range
  int running = 0;  // threads storing it
  int storing = 0;  // pieces on their way
  bool orphan = false;  // no handle open any more: stops after the pieces on their way
  std::vector<std::function<void()>> after;  // run once no piece is on its way
};

struct DirHandle {
  base::Dir dir;
  off_t offset = 0;
  struct dirent* entry = nullptr;
};

// The most a pipe of ours may hold (the kernel's limit for a process without privileges).
std::size_t pipe_limit();

class Mount final : public MountHooks, public std::enable_shared_from_this<Mount> {
 public:
  Mount(std::filesystem::path root, std::string text, base::Fd dir, Callbacks cb);
  ~Mount() override;

  Result<void> start();
  void stop();
  void finish_stop();

  const std::filesystem::path& root() const { return root_; }
  std::optional<std::vector<std::string>> read_changes(std::chrono::milliseconds wait);

  // MountHooks
  void invalidate(const std::string& rel) override;
  void invalidate_entry(const std::string& rel) override;
  bool hold(std::uint64_t uino) override;
  void unhold(std::uint64_t uino) override;
  // A rename or delete through the mount that would take a held file's name from it, or put
  // another file under that name, waits (open_m_ held by the lock returned) until neither inode
  // is held: a holder works on the file by its name. None when the wait gave up.
  std::optional<std::unique_lock<std::mutex>> lock_unheld(ino_t a, ino_t b);

  static Mount& self(fuse_req_t req) { return *static_cast<Mount*>(fuse_req_userdata(req)); }

  // The file system's requests.
  void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
  void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void op_setattr(fuse_req_t req, fuse_ino_t ino, struct ::stat* attr, int to_set,
                  fuse_file_info* fi);
  void op_readlink(fuse_req_t req, fuse_ino_t ino);
  void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev);
  void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
  void op_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name);
  void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name, bool dir);
  void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                 const char* newname, unsigned int flags);
  void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                 fuse_file_info* fi);
  void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
  void op_write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t off,
                fuse_file_info* fi);
  void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
  void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi);
  void op_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void op_statfs(fuse_req_t req, fuse_ino_t ino);

  // Nodes (nodes.cpp).
  std::optional<std::string> rel_of(std::uint64_t ino);
  std::string abs_of(const std::string& rel) const {
    return rel == "." ? text_ : text_ + "/" + rel;
  }
  int dirfd() const { return dir_.get(); }
  // A path below the folder for the *at calls: at(rel).fd with at(rel).c_str(), the result
  // kept while it is used.
  Reach at(const std::string& rel) const { return detail::reach(dirfd(), rel); }
  // The path of an item for the attribute calls, with what it stands on.
  struct AttrPath {
    Reach on;
    std::string path;
    operator const std::string&() const { return path; }
    const char* c_str() const { return path.c_str(); }
  };
  AttrPath attr_path(const std::string& rel) const {
    Reach r = at(rel);
    std::string p = r.attr();
    return {std::move(r), std::move(p)};
  }
  // `attr` is the path for the item's attribute calls (attr_path, or a descriptor's own path).
  void present(const std::string& attr, struct ::stat& st, std::uint64_t ino);
  // The same for an item known by a descriptor of its own (a file opened by the request).
  void present(int fd, struct ::stat& st, std::uint64_t ino);
  std::uint64_t remember(std::uint64_t parent, std::string_view name, const struct ::stat& st);
  void forget_one(std::uint64_t ino, std::uint64_t n);
  void mark_gone(ino_t uino);

 private:
  void feed(std::string path);

  // Hydration (hydration.cpp).
  void populate(const std::string& rel);
  std::shared_ptr<Hydration> start_hydration(const std::string& rel, const Raw& raw, ino_t uino);
  void run_fetch(std::shared_ptr<Hydration> h, std::string rel, Raw raw, ino_t uino);
  bool wait_for(Hydration& h, std::uint64_t off, std::uint64_t len);
  bool wait_done(Hydration& h);
  void clear_in_sync(const std::string& rel);

  // Reading ahead (operations.cpp).
  void read_ahead(fuse_ino_t ino, const FileHandle& h, std::uint64_t off, std::size_t size);
  void push_ahead(ino_t uino);
  void add_writer(ino_t uino);
  void drop_writer(ino_t uino);
  // Stops storing the file and runs `then` once no piece of it is on its way (at once when
  // none is, else on the thread that stored the last one).
  void after_store(ino_t uino, std::function<void()> then);
  void wait_stored(ino_t uino);

  // Open files (operations.cpp).
  bool refused_name(const char* name) const { return cb_.name_allowed && !cb_.name_allowed(name); }
  void setattr_now(fuse_req_t req, fuse_ino_t ino, struct ::stat* attr, int to_set,
                   fuse_file_info* fi);
  void reply_new_entry(fuse_req_t req, fuse_ino_t parent, const char* name, const std::string& rel,
                       fuse_file_info* fi);
  void drop_open(ino_t uino);
  void release_handle(FileHandle* h);
  // A file that lost its name (removed, or replaced by a rename) while a program holds it open
  // is still reached through that program's descriptor: a copy of one, or none.
  base::Fd open_descriptor(std::uint64_t ino);

  std::filesystem::path root_;
  std::string text_;
  base::Fd dir_;  // the drive folder under the mount
  Callbacks cb_;
  fuse_session* se_ = nullptr;
  std::thread loop_;
  std::promise<void> loop_ended_;
  std::shared_future<void> loop_done_ = loop_ended_.get_future().share();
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
  std::unordered_map<std::uint64_t, std::vector<FileHandle*>> handles_;  // by our inode

  std::mutex hyd_m_;
  std::condition_variable hyd_cv_;
  std::unordered_map<ino_t, std::shared_ptr<Hydration>> hydrations_;
  int active_ = 0;

  std::mutex populate_m_;

  // Never held while anything is stored or waited for.
  std::mutex ahead_m_;
  std::condition_variable ahead_cv_;
  std::unordered_map<ino_t, Ahead> ahead_;
  std::unordered_map<ino_t, int> writers_;

  std::mutex feed_m_;
  std::condition_variable feed_cv_;
  std::vector<std::string> feed_;
  bool closed_ = false;
};

// The operations table handed to the library, one entry per request the file system serves.
fuse_lowlevel_ops make_ops();

}  // namespace quillmere::platform::cloudfiles::detail
