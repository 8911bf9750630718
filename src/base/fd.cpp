// The descriptor owner's closing and the full-write loop.
#include "base/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace quillmere::base {

void Fd::reset(int fd) {
  int old = std::exchange(fd_, fd < 0 ? -1 : fd);
  if (old >= 0) ::close(old);
}

bool Fd::close() {
  int fd = std::exchange(fd_, -1);
  return fd < 0 || ::close(fd) == 0;
}

Dir open_dir(Fd fd) {
  Dir dir(::fdopendir(fd.get()));
  if (dir) {
    fd.release();
  } else {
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

}  // namespace quillmere::base
