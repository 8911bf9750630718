// The /proc scan finds a file that a child process holds open under the folder, and nothing
// outside it or held only by this process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/restart_manager/open_files.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::platform::restart_manager {
namespace {

TEST(OpenFiles, FindsFilesHeldByAnotherProcess) {
  test_support::TempDir tmp("qm-open");
  const std::filesystem::path& root = tmp.path();
  std::filesystem::create_directories(root / "Drive" / "sub");
  std::ofstream(root / "Drive" / "sub" / "a.txt") << "a";
  std::ofstream(root / "outside.txt") << "b";
  const std::string inside = (root / "Drive" / "sub" / "a.txt").string();
  const std::string outside = (root / "outside.txt").string();

  // This process's own descriptors do not count.
  int own = ::open(inside.c_str(), O_RDONLY);
  ASSERT_GE(own, 0);
  EXPECT_TRUE(must(list_open_files((root / "Drive").string())).empty());

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int a = ::open(inside.c_str(), O_RDONLY);
    int b = ::open(outside.c_str(), O_RDONLY);
    (void)a;
    (void)b;
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto held = must(list_open_files((root / "Drive").string() + "/"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(own);
  ::close(ready[0]);
  ::close(ready[1]);

  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].path, std::filesystem::canonical(inside).string());
  EXPECT_FALSE(held[0].program.empty());
  EXPECT_TRUE(must(list_open_files((root / "missing").string())).empty());
  EXPECT_TRUE(must(list_open_files("")).empty());
}

// When the process list cannot be read nothing is known of what is open: the scan fails
// rather than answer "nothing open" (the idle detach acts on that answer).
TEST(OpenFiles, AnUnreadableProcessListIsAFailureNotAnEmptyList) {
  test_support::TempDir tmp("qm-open");
  std::filesystem::create_directories(tmp.path() / "Drive");
  auto r = list_open_files((tmp.path() / "Drive").string(), (tmp.path() / "no-proc").string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("cannot read the list of programs"), std::string::npos) << r.error().chain();
}

}  // namespace
}  // namespace quillmere::platform::restart_manager
