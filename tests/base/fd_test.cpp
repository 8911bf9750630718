// Descriptor owners close exactly once, and the full write survives short writes.
#include "base/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <string>
#include <thread>

#include "support/must.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::base {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesOnceWhateverPathItTakes) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    Fd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
    EXPECT_TRUE(c.close());
    EXPECT_FALSE(is_open(raw));
    EXPECT_TRUE(c.close());  // nothing held any more
  }

  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  { EXPECT_EQ(Fd(kept).release(), kept); }
  EXPECT_TRUE(is_open(kept));
  Fd other(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int replaced = other.get();
  other.reset(kept);  // the old one goes, the new one is held
  EXPECT_FALSE(is_open(replaced));
  EXPECT_EQ(other.get(), kept);
}

TEST(Fd, DirectoryStreamTakesTheDescriptorOrClosesIt) {
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  Dir stream = open_dir(std::move(dir));
  ASSERT_TRUE(stream);
  EXPECT_NE(::readdir(stream.get()), nullptr);

  // Not a directory: no stream, and the descriptor does not leak.
  int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  Dir none = open_dir(Fd(file));
  EXPECT_FALSE(none);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(is_open(file));
}

TEST(Fd, WriteAllGoesOnPastAFullPipe) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd read_end(p[0]), write_end(p[1]);
  std::string data(1 << 20, 'x');  // far more than a pipe holds at once
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(write_all(write_end.get(), data));
  write_end.reset();
  reader.join();
  EXPECT_EQ(got, data);

  EXPECT_FALSE(write_all(read_end.get(), std::string_view("x")));  // read-only end
  EXPECT_EQ(errno, EBADF);
}

// The whole file or the old one, with the mode asked for whatever the umask, and no temporary
// file left behind either way.
TEST(Fd, WriteFileAtomicReplacesTheWholeFileOrNothing) {
  test_support::TempDir dir("qm-fd");
  const auto path = dir.path() / "settings.json";
  const mode_t old_mask = ::umask(0);
  must(write_file_atomic(path, std::string_view("first, and longer")));
  must(write_file_atomic(path, std::string_view("second"), 0640));
  ::umask(0077);
  must(write_file_atomic(dir.path() / "other", std::string_view("x"), 0644));
  ::umask(old_mask);
  std::string text(64, '\0');
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  text.resize(static_cast<std::size_t>(::read(fd.get(), text.data(), text.size())));
  EXPECT_EQ(text, "second");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((dir.path() / "other").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A rename that cannot happen (a folder stands at the path): the old folder stays, the error
  // is the rename's, and nothing else is left.
  std::filesystem::create_directory(dir.path() / "taken");
  std::filesystem::create_directory(dir.path() / "taken" / "inside");
  auto r = write_file_atomic(dir.path() / "taken", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "taken"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other", "settings.json", "taken"}));
}

}  // namespace
}  // namespace quillmere::base
