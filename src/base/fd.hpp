// Owners for POSIX file descriptors and directory streams, and the one full-write loop.
//
//   base::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) return fail(Error::io(errno));
//   if (!base::write_all(fd.get(), bytes)) ...   // errno says why
//   if (!fd.close()) ...                         // a failed close is a failed write
//
// An Fd closes what it holds when it goes, unless close() or release() came first. A
// descriptor below 0 is held as "none". Thread rules are those of the descriptor.
#pragma once

#include <dirent.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/handle.hpp"

namespace quillmere::base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes what is held (its result unread) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now; false (errno set) when the close failed. True when nothing was held.
  bool close();

 private:
  int fd_ = -1;
};

// A directory stream: closedir when it goes (which closes its descriptor too).
using Dir = CHandle<DIR, closedir>;

// Opens a directory stream over `fd`; the stream owns the descriptor from then on. On failure
// the descriptor is closed and the result is null (errno set).
Dir open_dir(Fd fd);

// Writes all `n` bytes, going on after short writes and signals. False (errno set) when a write
// fails. Safe in a signal handler.
bool write_all(int fd, const void* data, std::size_t n);
inline bool write_all(int fd, std::span<const std::uint8_t> data) {
  return write_all(fd, data.data(), data.size());
}
inline bool write_all(int fd, std::string_view text) { return write_all(fd, text.data(), text.size()); }

// Replaces `path` whole: the bytes go to a new file of `mode` beside it, which is synced and
// then renamed over `path`, and the folder is synced so that the rename lasts too. A reader
// sees the old file or the new one, never a part; a crash leaves one of them. On failure the
// new file is removed and the error is the failed call's errno (Error::io).
Result<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                               mode_t mode = 0600);
inline Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                      mode_t mode = 0600) {
  return write_file_atomic(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

}  // namespace quillmere::base
