// The placeholder layer on a real mount: a dehydrated file is fetched while its reader waits,
// a failed fetch leaves it without content, deletes and renames are offered first, changes
// are fed, an exclusive hold keeps programs out, a detach shows the folder's own files and a
// mount left behind is released; and the per-user registry of sync roots.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include "base/fd.hpp"
#include "platform/cloudfiles/cloudfiles.hpp"
#include "support/temp_dir.hpp"
#include "support/shell.hpp"
#include "support/must.hpp"
#include "support/wait.hpp"

namespace quillmere::platform::cloudfiles {
namespace {

using test_support::q;
using test_support::run;
using test_support::slurp;
using test_support::spit;
using test_support::must;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_NEEDS_FUSE();
    root = dir.path() / "Drive";
    fs::create_directories(root);
  }
  void TearDown() override {
    if (conn) conn->disconnect();
  }
  void mount() {
    Callbacks cb;
    cb.fetch_data = [this](const FetchDataRequest& r, Transfer& t) {
      {
        std::lock_guard l(m);
        fetches.push_back(r.path);
      }
      auto it = contents.find(r.identity.value_or(0));
      if (it == contents.end()) return (void)t.fail();
      const std::string& c = it->second;
      if (c.size() != r.file_size) t.restart_hydration(Metadata{.size = c.size()}, *r.identity);
      for (std::size_t off = 0; off < c.size() || off == 0; off += 4096) {
        // The second range waits for the test's go: a reader must not get ahead of it.
        if (off == 4096) {
          std::unique_lock l(m);
          cv.wait_for(l, 10s, [&] { return go; });
        }
        std::size_t n = std::min<std::size_t>(4096, c.size() - off);
        if (!t.transfer_data(off, bytes_of(c).subspan(off, n))) return;
        if (c.empty()) break;
      }
    };
    cb.notify_delete = [this](const std::string& p, bool) {
      std::lock_guard l(m);
      offered.push_back("delete " + p);
      return !p.ends_with("keep.txt");
    };
    cb.notify_rename = [this](const std::string& p, const std::string& t, bool) {
      std::lock_guard l(m);
      offered.push_back("rename " + p + " -> " + t);
      return !t.ends_with("refused.txt");
    };
    conn = must(connect(root, std::move(cb)));
  }
  void release_fetch() {
    std::lock_guard l(m);
    go = true;
    cv.notify_all();
  }
  std::vector<std::string> drain_changes() {
    std::vector<std::string> all;
    for (int i = 0; i < 20; ++i) {
      auto c = conn->read_changes(50ms);
      if (!c || c->empty()) break;
      all.insert(all.end(), c->begin(), c->end());
    }
    return all;
  }

  test_support::TempDir dir;
  fs::path root;
  std::unique_ptr<Connection> conn;
  std::map<std::uint64_t, std::string> contents;
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::string> fetches, offered;
};

TEST_F(LayerTest, ReadersWaitForTheFetchAndNeverSeeUnfetchedBytes) {
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + "\n";
  contents[7] = big;
  contents[8] = "";
  contents[9] = "longer than the placeholder said";
  std::vector<PlaceholderCreate> batch = {
      {.name = "big.txt", .metadata = {.size = big.size()}, .identity = 7},
      {.name = "empty.txt", .metadata = {.size = 0}, .identity = 8},
      {.name = "grown.txt", .metadata = {.size = 4}, .identity = 9},
      {.name = "gone.txt", .metadata = {.size = 10}, .identity = 10},
      {.name = "Sub", .metadata = {.folder = true}, .identity = 11},
  };
  must(create_placeholders(root.string(), batch));
  mount();
  EXPECT_EQ(fs::file_size(root / "big.txt"), big.size());  // the logical size

  // The reader gets the first range, then waits for the rest.
  std::atomic<bool> finished{false};
  std::string got;
  std::thread reader([&] {
    got = run("cat " + q(root / "big.txt")).output;
    finished = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(finished.load());
  release_fetch();
  reader.join();
  EXPECT_TRUE(got == big);

  auto info = must(placeholder_info((root / "big.txt").string()));
  EXPECT_TRUE(info.hydrated);
  EXPECT_EQ(info.state, State::InSync);
  EXPECT_EQ(info.identity, 7u);
  // Hydrated: read again without a fetch.
  EXPECT_TRUE(slurp(root / "big.txt") == big);
  EXPECT_EQ(fetches.size(), 1u);

  EXPECT_EQ(run("cat " + q(root / "empty.txt")).output, "");
  EXPECT_EQ(run("cat " + q(root / "grown.txt")).output, contents[9]);
  EXPECT_EQ(fs::file_size(root / "grown.txt"), contents[9].size());

  // A fetch that fails gives the reader an error and leaves no bytes behind.
  auto failed = run("cat " + q(root / "gone.txt"));
  EXPECT_NE(failed.status, 0);
  EXPECT_NE(failed.output.find("Input/output error"), std::string::npos) << failed.output;
  auto gone = must(placeholder_info((root / "gone.txt").string()));
  EXPECT_FALSE(gone.hydrated);
  EXPECT_EQ(gone.state, State::InSync);

  // Detached, the folder shows its own files: content where it was fetched, none elsewhere.
  conn->disconnect();
  EXPECT_TRUE(mounts_of_ours(root).empty());
  EXPECT_TRUE(slurp(root / "big.txt") == big);
  EXPECT_EQ(fs::file_size(root / "gone.txt"), 0u);
  EXPECT_TRUE(fs::is_directory(root / "Sub"));
}

TEST_F(LayerTest, DeletesAndRenamesOfPlaceholdersAreOfferedFirstAndChangesAreFed) {
  std::vector<PlaceholderCreate> batch = {
      {.name = "keep.txt", .metadata = {.size = 0}, .identity = 1},
      {.name = "drop.txt", .metadata = {.size = 0}, .identity = 2},
      {.name = "move.txt", .metadata = {.size = 0}, .identity = 3},
  };
  must(create_placeholders(root.string(), batch));
  mount();
  std::string r = root.string();

  EXPECT_NE(run("rm " + q(root / "keep.txt")).status, 0);
  EXPECT_TRUE(fs::exists(root / "keep.txt"));
  EXPECT_EQ(run("rm " + q(root / "drop.txt")).status, 0);
  EXPECT_FALSE(fs::exists(root / "drop.txt"));
  EXPECT_NE(run("mv " + q(root / "move.txt") + " " + q(root / "refused.txt")).status, 0);
  EXPECT_EQ(run("mv " + q(root / "move.txt") + " " + q(root / "moved.txt")).status, 0);
  // The identity travels with the rename.
  EXPECT_EQ(must(placeholder_info(r + "/moved.txt")).identity, 3u);

  // A file the provider never saw is the user's alone: nothing is offered for it.
  EXPECT_EQ(run("echo hi > " + q(root / "new.txt") + " && mv " + q(root / "new.txt") + " " +
                q(root / "new2.txt") + " && rm " + q(root / "new2.txt"))
                .status,
            0);
  EXPECT_EQ(offered, (std::vector<std::string>{
                         "delete " + r + "/keep.txt", "delete " + r + "/drop.txt",
                         "rename " + r + "/move.txt -> " + r + "/refused.txt",
                         "rename " + r + "/move.txt -> " + r + "/moved.txt"}));
  auto changes = drain_changes();
  for (const char* want : {"/drop.txt", "/moved.txt", "/move.txt", "/new.txt", "/new2.txt"})
    EXPECT_NE(std::find(changes.begin(), changes.end(), r + want), changes.end()) << want;
  EXPECT_EQ(std::find(changes.begin(), changes.end(), r + "/keep.txt"), changes.end());

  // A write clears the in-sync mark; an exclusive hold keeps programs out and is refused while
  // a program has the file open.
  EXPECT_EQ(must(placeholder_info(r + "/keep.txt")).state, State::InSync);
  EXPECT_EQ(run("echo edited >> " + q(root / "keep.txt")).status, 0);
  EXPECT_EQ(must(placeholder_info(r + "/keep.txt")).state, State::Changed);
  {
    auto held = must(open_exclusive(r + "/keep.txt"));
    EXPECT_NE(run("cat " + q(root / "keep.txt")).status, 0);
  }
  EXPECT_EQ(run("cat " + q(root / "keep.txt")).output, "edited\n");
  int fd = ::open((root / "keep.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto busy = open_exclusive(r + "/keep.txt");
  EXPECT_FALSE(busy.has_value());
  ::close(fd);
}

// The provider replaces a file's content by its name: while it holds the file no rename or
// delete through the mount moves that name, and a file written since it was looked at, or put
// under the name before the hold, is left as it is.
TEST_F(LayerTest, AHeldFileKeepsItsNameAndOnlyTheFileLookedAtIsEmptied) {
  mount();
  const std::string r = root.string();
  const std::string ref = r + "/ref";
  spit(root / "ref", "commit one\n");
  must(convert_to_placeholder(ref, 5, true));
  ASSERT_EQ(must(placeholder_info(ref)).state, State::InSync);

  // Written since: an update that empties only an in-sync file refuses it.
  EXPECT_EQ(run("echo commit two > " + q(root / "ref")).status, 0);
  auto refused = update_placeholder(ref, std::nullopt, 5, true, true, false, /*only_in_sync=*/true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), EBUSY);
  EXPECT_EQ(run("cat " + q(root / "ref")).output, "commit two\n");

  // A rename over the held file waits for the hold to end.
  spit(root / "ref.lock", "commit three\n");
  std::atomic<bool> renamed{false};
  std::thread mover;
  {
    auto held = must(open_exclusive(ref));
    mover = std::thread([&] {
      EXPECT_EQ(run("mv " + q(root / "ref.lock") + " " + q(root / "ref")).status, 0);
      renamed = true;
    });
    for (auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until && !renamed;)
      std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(renamed) << "the name moved while the file was held";
    EXPECT_TRUE(held.still_at(ref));
  }
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until && !renamed;)
    std::this_thread::sleep_for(20ms);
  mover.join();
  EXPECT_TRUE(renamed);
  EXPECT_EQ(run("cat " + q(root / "ref")).output, "commit three\n");
}

TEST_F(LayerTest, ChangesMadeWhileDetachedReadAsChanged) {
  std::vector<PlaceholderCreate> batch = {{.name = "a.txt", .metadata = {.size = 0}, .identity = 4}};
  must(create_placeholders(root.string(), batch));
  std::string a = (root / "a.txt").string();
  must(convert_to_placeholder(a, 4, true));
  EXPECT_EQ(must(placeholder_info(a)).state, State::InSync);
  spit(a, "written with no mount watching");
  EXPECT_EQ(must(placeholder_info(a)).state, State::Changed);
  must(set_in_sync(a, true));
  EXPECT_EQ(must(placeholder_info(a)).state, State::InSync);
  must(dehydrate_placeholder(a));
  auto info = must(placeholder_info(a));
  EXPECT_FALSE(info.hydrated);
  EXPECT_EQ(info.size, 30u);
  spit(root / "plain.txt", "x");
  EXPECT_EQ(placeholder_info((root / "plain.txt").string()).error().code(), kNotACloudFile);
}

TEST_F(LayerTest, AMountLeftBehindIsReleasedBeforeTheNextConnect) {
  // A process that ends with the mount in place leaves it to the next start.
  auto pid = ::fork();
  if (pid == 0) {
    auto c = connect(root, {});
    if (!c) ::_exit(2);
    (*c).release();  // never released: the process ends with the mount in place
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(mounts_of_ours(root).size(), 1u);
  EXPECT_TRUE(release_stale_mount(root));
  EXPECT_TRUE(mounts_of_ours(root).empty());
  spit(root / "own.txt", "the folder's own file");
  mount();
  EXPECT_EQ(mounts_of_ours(root).size(), 1u);
  EXPECT_EQ(run("cat " + q(root / "own.txt")).output, "the folder's own file");
  conn->disconnect();
  conn->disconnect();
  EXPECT_TRUE(mounts_of_ours(root).empty());
}

// The kernel keeps folder listings between opens: changes made through the mount and
// placeholders made or removed behind it show in the next listing at once.
TEST_F(LayerTest, ListingsShowEveryChangeAtOnce) {
  fs::create_directories(root / "Sub");
  mount();
  auto ls = [&](const fs::path& folder) { return run("ls -a " + q(folder)).output; };
  EXPECT_EQ(ls(root), ".\n..\nSub\n");
  EXPECT_EQ(ls(root / "Sub"), ".\n..\n");
  struct Case {
    std::string what;
    std::function<void()> change;
    fs::path folder;
    std::string listing;
  };
  auto make = [&](const fs::path& folder, const std::string& name) {
    PlaceholderCreate item{.name = name, .metadata = {.size = 3}, .identity = 5};
    must(create_placeholders(folder.string(), std::span(&item, 1)));
  };
  std::vector<Case> cases = {
      {"placeholder made in the root", [&] { make(root, "new.txt"); }, root, ".\n..\nSub\nnew.txt\n"},
      {"placeholder made in a folder", [&] { make(root / "Sub", "deep.txt"); }, root / "Sub",
       ".\n..\ndeep.txt\n"},
      {"file removed behind the mount", [&] { must(remove_file((root / "new.txt").string())); }, root,
       ".\n..\nSub\n"},
      {"file written through the mount", [&] { spit(root / "Sub" / "mine.txt", "x"); }, root / "Sub",
       ".\n..\ndeep.txt\nmine.txt\n"},
      {"folder removed behind the mount", [&] { must(remove_tree((root / "Sub").string())); }, root,
       ".\n..\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_EQ(ls(c.folder), c.listing);
  }
}

// Reads larger than the kernel's usual ranges (direct reads of 2 MiB, which reach the file
// system whole) give every byte in its place, up to the short end of the file.
TEST_F(LayerTest, LargeDirectReadsGiveTheWholeFile) {
  std::string content(3 * 1048576 + 1234, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i ^ (i >> 12)) * 31 + 7);
  spit(root / "large.bin", content);
  {
    int probe = ::open((root / "large.bin").c_str(), O_RDONLY | O_DIRECT);
    if (probe < 0) GTEST_SKIP() << "the temporary folder's file system has no direct reads";
    ::close(probe);
  }
  mount();
  int fd = ::open((root / "large.bin").c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  constexpr std::size_t kRead = 2 * 1048576;
  auto* buf = static_cast<char*>(::operator new(kRead, std::align_val_t{4096}));
  std::string got;
  for (ssize_t n; (n = ::read(fd, buf, kRead)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::operator delete(buf, std::align_val_t{4096});
  ::close(fd);
  EXPECT_EQ(got.size(), content.size());
  EXPECT_TRUE(got == content);
}

// A file read from its start has its next part stored in the kernel's cache ahead of the
// reader. Whatever changes the file afterwards (a write in place through the mount, a program
// replacing its content, its bytes dropped and fetched again behind the mount, writes while
// readers are still reading it), every later read gives the new content, never a stale piece;
// so does a read from the start again while the file stays open.
TEST_F(LayerTest, ContentReadAheadIsNeverStale) {
  constexpr std::size_t kSize = 24 * 1048576 + 4321;
  auto pattern = [](char seed) {
    std::string c(kSize, '\0');
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>((i >> 9) * 7 + seed);
    return c;
  };
  const fs::path file = root / "big.bin";
  const fs::path expected = dir.path() / "expected.bin";
  spit(file, pattern('a'));
  must(convert_to_placeholder(file.string(), 7, true));
  contents[8] = pattern('z');
  release_fetch();
  mount();
  // Read by each program the way it reads (cat and cp in large pieces, dd in small ones).
  auto all_read_the = [&](const std::string& want) {
    spit(expected, want);
    EXPECT_EQ(run("cat " + q(file) + " | cmp - " + q(expected)).status, 0);
    EXPECT_EQ(run("cp " + q(file) + " " + q(dir.path() / "copy.bin") + " && cmp " +
                  q(dir.path() / "copy.bin") + " " + q(expected)).status, 0);
    EXPECT_EQ(run("dd if=" + q(file) + " bs=4k status=none | cmp - " + q(expected)).status, 0);
  };
  all_read_the(pattern('a'));

  std::string now = pattern('a');
  struct Case {
    std::string what;
    std::function<void()> change;
  };
  std::vector<Case> cases = {
      {"written in place through the mount",
       [&] {
         std::string part(6 * 1048576, 'w');
         spit(dir.path() / "part.bin", part);
         EXPECT_EQ(run("dd if=" + q(dir.path() / "part.bin") + " of=" + q(file) +
                       " bs=1M seek=10 conv=notrunc status=none").status, 0);
         now.replace(10 * 1048576, part.size(), part);
       }},
      {"replaced by a program",
       [&] {
         now = pattern('r');
         spit(dir.path() / "new.bin", now);
         EXPECT_EQ(run("cp " + q(dir.path() / "new.bin") + " " + q(file)).status, 0);
       }},
      {"shortened and grown by a program",
       [&] {
         EXPECT_EQ(run("truncate -s 3M " + q(file) + " && truncate -s " + std::to_string(kSize) +
                       " " + q(file)).status, 0);
         now.replace(3 * 1048576, std::string::npos, std::string(kSize - 3 * 1048576, '\0'));
       }},
      {"dropped and fetched again behind the mount",
       [&] {
         must(update_placeholder(file.string(), Metadata{.size = kSize}, 8, true, true));
         now = contents[8];
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    all_read_the(now);
  }

  // Read again from the start while a program keeps the file open, the kernel's cache of it
  // dropped in between: every read is a new one from the start, and gives the whole content.
  {
    int held = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(::posix_fadvise(held, 0, 0, POSIX_FADV_DONTNEED), 0);
      all_read_the(now);
    }
    ::close(held);
  }

  // Writers while readers go on: once both are done, the cached content is the written one.
  spit(expected, now);
  std::atomic<bool> writing{true};
  std::thread readers([&] {
    while (writing) (void)run("cat " + q(file) + " > /dev/null");
  });
  for (int round = 0; round < 4; ++round) {
    std::string part(1048576, static_cast<char>('0' + round));
    spit(dir.path() / "part.bin", part);
    std::size_t at = static_cast<std::size_t>(round) * 5 * 1048576;
    EXPECT_EQ(run("dd if=" + q(dir.path() / "part.bin") + " of=" + q(file) + " bs=1M seek=" +
                  std::to_string(at / 1048576) + " conv=notrunc status=none").status, 0);
    now.replace(at, part.size(), part);
  }
  writing = false;
  readers.join();
  all_read_the(now);
}

// A file made with O_CREAT is its creator's while it is open: nothing of the provider's takes
// it (the hold is refused), however long the creator writes, and it is free once closed.
TEST_F(LayerTest, AFileStillWrittenByItsCreatorIsNeverTaken) {
  mount();
  const fs::path file = root / "download.part";
  // Closed before the mount goes, also when the test fails half-way.
  base::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(fd.get(), "first line\n", 11), 11);
  auto taken = open_exclusive(file.string());
  ASSERT_FALSE(taken) << "taken while its creator still writes it";
  EXPECT_EQ(taken.error().code(), EBUSY);
  // Also after a write that comes later, through the descriptor of the create.
  ASSERT_EQ(::write(fd.get(), "second line\n", 12), 12);
  EXPECT_FALSE(open_exclusive(file.string()));
  fd.reset();
  // The kernel hands the close over a moment after close() returned.
  ASSERT_TRUE(test_support::eventually([&] { return open_exclusive(file.string()).has_value(); }, 10s));
  EXPECT_EQ(slurp(file), "first line\nsecond line\n");
}

// What programs rely on of a file system: the mode asked for (with the program's umask, not
// the provider's), and an open file that lost its name still answers through its descriptor.
TEST_F(LayerTest, ModesAndOpenFilesWithoutANameBehaveAsOnAnyFolder) {
  // The application runs with a umask that keeps its own files private.
  struct Umask {
    mode_t was = ::umask(077);
    ~Umask() { ::umask(was); }
  } private_files;
  mount();
  struct Case {
    const char* what;
    std::string command;
    const char* name;
    mode_t mode;
  };
  const std::vector<Case> cases = {
      {"file, umask 022", "umask 022; : > f1", "f1", 0644},
      {"file, umask 002", "umask 002; : > f2", "f2", 0664},
      {"file, umask 077", "umask 077; : > f3", "f3", 0600},
      {"folder, umask 022", "umask 022; mkdir d1", "d1", 0755},
      {"folder, umask 027", "umask 027; mkdir d2", "d2", 0750},
      {"pipe, umask 022", "umask 022; mkfifo p1", "p1", 0644},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(run("cd " + q(root) + " && " + c.command).status, 0) << c.what;
    struct ::stat st {};
    ASSERT_EQ(::lstat((root / c.name).c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.what;
  }
  // The provider's own files keep the process's umask.
  int own = ::open((dir.path() / "own").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(own, 0);
  ::close(own);
  EXPECT_EQ(fs::status(dir.path() / "own").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Removed while open: fstat, ftruncate, fchmod, reads and writes go on through the descriptor.
  base::Fd fd(::open((root / "scratch").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::unlink((root / "scratch").c_str()), 0);
  ASSERT_EQ(::write(fd.get(), "scratch data", 12), 12);
  struct ::stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 12);
  ASSERT_EQ(::ftruncate(fd.get(), 7), 0) << std::strerror(errno);
  ASSERT_EQ(::fchmod(fd.get(), 0640), 0) << std::strerror(errno);
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_size, 7);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  char back[16] = {};
  EXPECT_EQ(::pread(fd.get(), back, sizeof back, 0), 7);
  EXPECT_EQ(std::string(back), "scratch");

  // Replaced by a rename while open: the old file answers for itself.
  spit(root / "old", "the old content");
  fd.reset(::open((root / "old").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  spit(root / "new", "new");
  ASSERT_EQ(::rename((root / "new").c_str(), (root / "old").c_str()), 0);
  ASSERT_EQ(::fstat(fd.get(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 15);
  ASSERT_EQ(::ftruncate(fd.get(), 3), 0) << std::strerror(errno);
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
  fd.reset();
  EXPECT_EQ(slurp(root / "old"), "new");

  // Python's unnamed temporary files, which are made and removed at once.
  auto py = run("cd " + q(root) + " && python3 -c 'import tempfile\n"
                "with tempfile.TemporaryFile(dir=\".\") as f:\n"
                "    f.write(b\"x\" * 100000); f.seek(0); f.truncate(10); f.seek(0)\n"
                "    print(len(f.read()))'");
  EXPECT_EQ(py.status, 0) << py.output;
  EXPECT_EQ(py.output, "10\n");
}

// A program reaches names by descriptors, each path below PATH_MAX from where it is, however
// deep below the drive's root that is: the mount answers there as a plain folder does, and the
// provider's own calls reach such a file by its full path too.
TEST_F(LayerTest, NamesDeeperThanOnePathCanHoldWorkAsAnywhere) {
  mount();
  const std::string part(200, 'd');
  base::Fd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at);
  std::string deep = root.string();
  for (int level = 0; level < 24; ++level) {  // 24 levels of 201 bytes: past PATH_MAX
    ASSERT_EQ(::mkdirat(at.get(), part.c_str(), 0755), 0) << "level " << level << ": " << std::strerror(errno);
    at.reset(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at) << "level " << level << ": " << std::strerror(errno);
    deep += "/" + part;
  }
  ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
  {
    base::Fd f(::openat(at.get(), "notes.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(f) << std::strerror(errno);
    ASSERT_EQ(::write(f.get(), "deep", 4), 4);
  }
  struct ::stat st {};
  ASSERT_EQ(::fstatat(at.get(), "notes.txt", &st, 0), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 4);
  ASSERT_EQ(::fchmodat(at.get(), "notes.txt", 0600, 0), 0) << std::strerror(errno);
  ASSERT_EQ(::renameat(at.get(), "notes.txt", at.get(), "kept.txt"), 0) << std::strerror(errno);
  {
    base::Fd f(::openat(at.get(), "kept.txt", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(f) << std::strerror(errno);
    char back[8] = {};
    EXPECT_EQ(::read(f.get(), back, sizeof back), 4);
    EXPECT_EQ(std::string(back), "deep");
  }
  must(convert_to_placeholder(deep + "/kept.txt", 12, true));
  auto info = must(placeholder_info(deep + "/kept.txt"));
  EXPECT_EQ(info.identity, 12u);
  EXPECT_EQ(info.state, State::InSync);
  ASSERT_EQ(::unlinkat(at.get(), "kept.txt", 0), 0) << std::strerror(errno);
  EXPECT_NE(::fstatat(at.get(), "kept.txt", &st, 0), 0);
}

TEST(SyncRootRegistry, FoldersAreRegisteredOncePerUserAndLookedUpByPath) {
  test_support::TempDir dir;
  auto file = registry_file(dir.path());
  EXPECT_NE(file.filename().string().find(user_id_text()), std::string::npos);
  fs::create_directories(dir.path() / "Q (Work)");
  EXPECT_FALSE(sync_root_of_folder(file, dir.path() / "Q (Work)").has_value());
  SyncRootInfo info{.id = "Quillmere!uid!Work", .path = (dir.path() / "Q (Work)").string(),
                    .display_name = "Quillmere (Work)", .provider_id = "{x}", .version = "1"};
  must(register_sync_root(file, info));
  info.id = "Quillmere!uid!Work2";
  must(register_sync_root(file, info));  // registering again replaces
  EXPECT_EQ(must(sync_root_of_folder(file, (dir.path() / "Q (Work)").string() + "/")), "Quillmere!uid!Work2");
  must(unregister_sync_root(file, "Quillmere!uid!Work2"));
  EXPECT_FALSE(sync_root_of_folder(file, dir.path() / "Q (Work)").has_value());
}

}  // namespace
}  // namespace quillmere::platform::cloudfiles
