// The connection: a FUSE file system (low-level, multithreaded) mounted over the drive folder,
// passing through to the folder's own files through a directory descriptor opened before the
// mount. Nodes are known by their path below the root (parent and name); the kernel's inode
// numbers are ours, kept per underlying inode while the kernel remembers them. This file starts
// and stops a mount; nodes.cpp, hydration.cpp, operations.cpp and mount_table.cpp do its work.
#include "platform/cloudfiles/mount.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.hpp"
#include "platform/cloudfiles/mount_table.hpp"

namespace quillmere::platform::cloudfiles {
namespace detail {

Mount::Mount(std::filesystem::path root, std::string text, base::Fd dir, Callbacks cb)
    : root_(std::move(root)), text_(std::move(text)), dir_(std::move(dir)), cb_(std::move(cb)) {
  nodes_[FUSE_ROOT_ID] = Node{.parent = 0, .name = "", .nlookup = 1};
}

Mount::~Mount() = default;

std::optional<std::vector<std::string>> Mount::read_changes(std::chrono::milliseconds wait) {
  std::unique_lock l(feed_m_);
  feed_cv_.wait_for(l, wait, [&] { return !feed_.empty() || closed_; });
  if (feed_.empty() && closed_) return std::nullopt;
  std::vector<std::string> out;
  out.swap(feed_);
  return out;
}

void Mount::feed(std::string path) {
  std::lock_guard l(feed_m_);
  if (closed_) return;
  // The reader takes the whole feed at once: only the first path of a batch wakes it.
  if (feed_.empty()) feed_cv_.notify_all();
  feed_.push_back(std::move(path));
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
  detail::add_live(text_, dirfd(), shared_from_this());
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
      std::lock_guard l(ahead_m_);
      ahead_cv_.notify_all();  // threads waiting to store more of a file end
    }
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
    if (loop_.joinable() &&
        loop_done_.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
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
  struct pollfd pfd {
    .fd = fuse_session_fd(se_), .events = 0, .revents = 0
  };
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

}  // namespace detail

namespace {

namespace fs = std::filesystem;
using detail::Mount;

constexpr long kFuseMagic = 0x65735546;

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

Result<std::unique_ptr<Connection>> connect(const std::filesystem::path& root,
                                            Callbacks callbacks) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return base::fail(std::string(kNoFuse));
  std::string text = detail::root_text(root);
  if (detail::is_live(text)) return base::fail("the folder " + text + " is already connected");
  release_stale_mount(root);
  base::Fd dir(::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::fail(base::Error::io(errno, "open the drive folder " + text));
  struct ::statfs sf {};
  if (::fstatfs(dir.get(), &sf) == 0 && sf.f_type == kFuseMagic) {
    return base::fail("the drive folder " + text + " is inside another mounted drive");
  }
  auto m = std::make_shared<Mount>(fs::path(text), text, std::move(dir), std::move(callbacks));
  QM_TRY(m->start());
  {
    std::lock_guard l(all_m);
    std::erase_if(all_mounts(), [](auto& w) { return w.expired(); });
    all_mounts().push_back(m);
  }
  return std::unique_ptr<Connection>(std::make_unique<ConnectionImpl>(std::move(m)));
}

}  // namespace quillmere::platform::cloudfiles
