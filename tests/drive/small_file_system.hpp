// A file system of a few MiB of its own (tmpfs), mounted for a test and gone after it, and
// filled up on demand: a store on it meets a full disk for real.
//
//   SmallFileSystem small("8m");
//   if (!small.mounted) GTEST_SKIP() << "no small file system could be mounted here";
//   small.fill(0);  // every free byte taken
//   small.free_up();
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace quillmere::drive::test {

struct SmallFileSystem {
  test_support::TempDir dir;
  bool mounted = false;
  explicit SmallFileSystem(const char* size) {
    mounted = ::mount("tmpfs", dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                      (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
  }
  // Takes every free byte but `left` with a file of its own: room for a few small rows, not
  // for content.
  void fill(off_t left) {
    int fd = ::open((dir.path() / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(65536, 'x');
    for (std::size_t n = block.size(); n > 0; n /= 2)
      while (::write(fd, block.data(), n) == static_cast<ssize_t>(n)) {
      }
    struct ::stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(::ftruncate(fd, std::max<off_t>(0, st.st_size - left)), 0);
    ::close(fd);
  }
  void free_up() { std::filesystem::remove(dir.path() / "filler"); }
};

}  // namespace quillmere::drive::test
