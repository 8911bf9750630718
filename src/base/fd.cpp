// The descriptor owner's closing, the full-write loop and the whole-file replacement.
#include "base/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/random.hpp"

#include <cerrno>

namespace quillmere::base {

void Fd::reset(int fd) {
  int old = std::exchange(fd_, fd < 0 ? -1 : fd);
  if (old >= 0) ::close(old);
}

bool Fd::close() {
  // The descriptor is forgotten before the close, so a failed close is not tried again by the
  // destructor on a number that may already be reused.
  int fd = std::exchange(fd_, -1);
  return fd < 0 || ::close(fd) == 0;
}

Dir open_dir(Fd fd) {
  Dir dir(::fdopendir(fd.get()));
  if (dir) {
    // The stream now owns the descriptor; keeping it here as well would close it twice.
    fd.release();
  } else {
    // Closing may overwrite errno, so the reason for the failure is saved around it.
    int err = errno;
    fd.reset();
    errno = err;
  }
  return dir;
}

bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                               mode_t mode) {
  std::filesystem::path tmp = path;
  // The temporary name stays in the target's folder so that the rename does not cross file
  // systems.
  tmp += ".tmp-" + random_hex_id().substr(0, 8);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return fail(Error::io(errno));
  // The errno value is passed in as an argument, so it is captured before the close and unlink can
  // change it.
  auto failed = [&](int err) -> Result<void> {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(Error::io(err));
  };
  // The mode asked for, whatever the process's umask took away from it.
  if (::fchmod(fd.get(), mode) != 0) return failed(errno);
  // Syncing must come before the rename, or a crash could leave the final name on incomplete
  // content.
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0 || !fd.close()) return failed(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(errno);
  Fd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

}  // namespace quillmere::base
