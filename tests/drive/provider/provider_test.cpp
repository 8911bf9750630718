// The provider on a real mount over a temporary drive folder, with the engine over the fake
// backend: placeholders of the tree, content on demand, refused deletes, edits and new files
// through the mount reaching the watcher and then the engine, an rsync of a tree, the
// registration; and the reconciliation and catch-up tables on a folder without a mount.
#include <fmt/format.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>
#include <thread>

#include "drive/provider/provider.hpp"
#include "drive/core/engine_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/shell.hpp"
#include "support/wait.hpp"

namespace quillmere::drive::provider {
namespace {

using drive::testing::add_sample_tree;
using drive::testing::Calls;
using drive::testing::FakeBackend;
using drive::testing::must;
using test_support::q;
using test_support::run;
using test_support::slurp;
using test_support::spit;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cf = platform::cloudfiles;

// One drive log per test process; tests read the lines written after their start.
const fs::path& log_path() {
  static const fs::path p = [] {
    auto f = fs::temp_directory_path() / ("qm-drive-log-" + std::to_string(::getpid()) + ".log");
    fs::remove(f);
    set_drive_log(f);
    return f;
  }();
  return p;
}

bool has(const Calls& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

class DriveFolder : public ::testing::Test {
 protected:
  DriveFolder() {
    log_start = fs::exists(log_path()) ? fs::file_size(log_path()) : 0;
    root = (dir.path() / "Quillmere (Work)").string();
    fs::create_directories(root);
    add_sample_tree(*fake);
  }
  void start_engine() {
    core = core::Core::create(fake);
    must(core->rebuild(std::nullopt));
    fake->take_calls();
  }
  std::string log() {
    std::string all = slurp(log_path());
    return log_start < all.size() ? all.substr(log_start) : std::string();
  }
  // How many lines of the drive log (since the test's start) have the text.
  std::size_t times_logged(const std::string& text) {
    std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }
  // Waits (bounded) until the drive log has the text (the given number of times).
  bool logged(const std::string& text, std::chrono::seconds limit = 15s, std::size_t times = 1) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (times_logged(text) >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "not in the drive log " << times << " times: " << text << "\n" << log();
    return false;
  }
  std::string p(const std::string& rel) const { return root + "/" + rel; }
  std::uint64_t at(std::string_view path) {
    std::uint64_t ino = 1;
    while (!path.empty()) {
      auto slash = path.find('/');
      ino = must(core->lookup(ino, path.substr(0, slash))).first;
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return ino;
  }

  test_support::TempDir dir;
  std::size_t log_start = 0;
  std::string root;
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  std::shared_ptr<core::Core> core;
};

class MountedDrive : public DriveFolder {
 protected:
  void SetUp() override {
    QM_NEEDS_FUSE();
    start_engine();
    registry = cf::registry_file(dir.path() / "appdata");
    conn = must(connect({.engine = core,
                         .root = root,
                         .provider = "Quillmere",
                         .account = account_of("  Work "),
                         .provider_id = std::string(provider_id("Quillmere")),
                         .registry = registry}));
    ASSERT_TRUE(logged("hand-over: running"));
  }
  void TearDown() override {
    if (conn) disconnect(*conn);
  }
  // Hands what the engine holds to the backend, as the drive's watchdog does.
  Calls flush() {
    core->flush_pending(std::chrono::steady_clock::now() + 10s, true);
    return fake->take_calls();
  }

  fs::path registry;
  std::unique_ptr<SyncRootConnection> conn;
};

TEST_F(MountedDrive, TheTreeIsOnDiskAndFilesOpenOnDemand) {
  EXPECT_EQ(run("ls " + q(root)).output, "Docs\nWork\n");
  EXPECT_EQ(fs::file_size(p("Work/plan.txt")), 8u);
  EXPECT_EQ(fake->take_calls(), Calls{});  // listing fetches nothing

  EXPECT_EQ(run("cat " + q(p("Work/plan.txt"))).output, "old plan");
  auto copied = dir.path() / "copy.txt";
  EXPECT_EQ(run("cp " + q(p("Work/Sub/deep.txt")) + " " + q(copied)).status, 0);
  EXPECT_EQ(slurp(copied), "deep");
  EXPECT_EQ(fake->take_calls(), (Calls{"stream_content f1", "stream_content f2"}));
  EXPECT_EQ(core->disk_version(at("Work/plan.txt")), std::make_pair(true, std::int64_t{3}));

  // The registration names this user and this label only.
  EXPECT_TRUE(is_own_sync_root(registry, root, "Quillmere", "Work"));
  EXPECT_FALSE(is_own_sync_root(registry, root, "Quillmere", "Home"));
  EXPECT_FALSE(is_own_sync_root(registry, dir.path(), "Quillmere", "Work"));

  // Detached, the folder shows its files: the fetched one with content.
  disconnect(*conn);
  conn.reset();
  EXPECT_TRUE(cf::mounts_of_ours(root).empty());
  EXPECT_EQ(slurp(p("Work/plan.txt")), "old plan");
  EXPECT_EQ(fs::file_size(p("Docs/a.txt")), 0u);
}

// Content that comes in small pieces, content of another length than its entry says, and
// content that cannot be had.
class MountedDriveFetches : public MountedDrive {
 protected:
  MountedDriveFetches() {
    fake->stream_piece = 3;
    fake->add_file("f4", "longer.txt", "w", "four", 1);
    fake->content["f4"] = "four and then some";
    fake->add_file("f5", "shorter.txt", "w", "fifty", 1);
    fake->content["f5"] = "fif";
    fake->add_file("f6", "missing.txt", "w", "nowhere", 1);
    fake->content.erase("f6");
  }
};

TEST_F(MountedDriveFetches, ReadersGetTheContentAsItIsAndNothingElse) {
  EXPECT_EQ(run("cat " + q(p("Work/plan.txt"))).output, "old plan");
  EXPECT_EQ(fake->take_calls(), Calls{"stream_content f1"});

  struct Case {
    std::string file, content;
  };
  for (const Case& c : {Case{"longer.txt", "four and then some"}, Case{"shorter.txt", "fif"}}) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(run("cat " + q(p("Work/" + c.file))).output, c.content);
    EXPECT_EQ(fs::file_size(p("Work/" + c.file)), c.content.size());
    // The reader has each range as it arrives; the file is marked whole just after the last.
    EXPECT_TRUE(test_support::eventually([&] { return must(cf::placeholder_info(p("Work/" + c.file))).hydrated; }));
    EXPECT_TRUE(logged(fmt::format("is {} — placeholder updated", c.content.size())));
  }

  auto missing = run("cat " + q(p("Work/missing.txt")));
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(missing.output.find("nowhere"), std::string::npos);
  EXPECT_FALSE(must(cf::placeholder_info(p("Work/missing.txt"))).hydrated);
  EXPECT_TRUE(logged("missing.txt (file "));
  EXPECT_TRUE(logged("refused — couldn't open it: Io"));
}

TEST_F(MountedDrive, ARefusedDeleteKeepsTheFile) {
  fake->set_view_only("f3");
  must(core->rebuild(std::nullopt));
  EXPECT_NE(run("rm -f " + q(p("Docs/a.txt"))).status, 0);
  EXPECT_TRUE(fs::exists(p("Docs/a.txt")));
  EXPECT_EQ(run("cat " + q(p("Docs/a.txt"))).output, "aaa");
  // An accepted delete reaches the engine before the file goes.
  EXPECT_EQ(run("rm " + q(p("Work/plan.txt"))).status, 0);
  EXPECT_FALSE(fs::exists(p("Work/plan.txt")));
  // Its trash goes out once no new file took its place.
  core->flush_pending(std::chrono::steady_clock::now() + kParkedFor, false);
  EXPECT_TRUE(has(fake->take_calls(), "trash_file f1"));
  // A rename through the mount is the engine's rename.
  EXPECT_EQ(run("mv " + q(p("Work/Sub/deep.txt")) + " " + q(p("Work/Sub/deeper.txt"))).status, 0);
  EXPECT_TRUE(has(fake->take_calls(), "rename_file f2 deeper.txt"));
}

TEST_F(MountedDrive, AnEditThroughTheMountReachesTheWatcherThenTheEngine) {
  EXPECT_EQ(run("printf 'new plan' > " + q(p("Work/plan.txt"))).status, 0);
  EXPECT_EQ(run("printf 'fresh' > " + q(p("Work/notes.txt"))).status, 0);
  ASSERT_TRUE(logged("watch: " + p("Work/plan.txt") + " changed (8 bytes)"));
  ASSERT_TRUE(logged("watch: new " + p("Work/notes.txt") + " (5 bytes)"));
  auto calls = flush();
  EXPECT_TRUE(has(calls, "replace_content f1 3 new plan")) << ::testing::PrintToString(calls);
  EXPECT_TRUE(has(calls, "create_file w notes.txt fresh")) << ::testing::PrintToString(calls);
  // Both are placeholders in sync now, the new one with the engine's inode.
  auto info = must(cf::placeholder_info(p("Work/notes.txt")));
  EXPECT_EQ(info.state, cf::State::InSync);
  EXPECT_EQ(info.identity, at("Work/notes.txt"));
  EXPECT_EQ(must(cf::placeholder_info(p("Work/plan.txt"))).state, cf::State::InSync);
}

// Files copied in at once are handed over with fewer saves of the inode table than files, and
// none is marked on disk before a save holding its number went through: while the store takes
// no save they stay plain files (handed over again on the next passes), then they are marked.
TEST_F(MountedDrive, ManyNewFilesAreMarkedOnlyOnceTheirNumbersAreSaved) {
  constexpr int kFiles = 12;
  auto src = dir.path() / "many";
  fs::create_directories(src);
  auto name = [](int i) { return "n" + std::to_string(i) + ".txt"; };
  for (int i = 0; i < kFiles; ++i) spit(src / name(i), "file " + std::to_string(i));
  fake->set_failing("save_inodes", true);
  ASSERT_EQ(run("cp -a " + q(src) + "/. " + q(p("Work")) + "/").status, 0);
  // Handed over, then handed over again (the mark waited for a save that failed).
  Calls calls;
  auto again = [&] {
    for (auto& c : fake->take_calls()) calls.push_back(std::move(c));
    for (int i = 0; i < kFiles; ++i)
      if (std::none_of(calls.begin(), calls.end(), [&](auto& c) { return c.starts_with("replace_content") && c.ends_with("file " + std::to_string(i)); }))
        return false;
    return true;
  };
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!again() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(again()) << ::testing::PrintToString(calls);
  for (int i = 0; i < kFiles; ++i) {
    auto info = cf::placeholder_info(p("Work/" + name(i)));
    EXPECT_TRUE(!info || info->state != cf::State::InSync) << name(i);
  }

  const int saves_before = fake->count("save_inodes");
  fake->set_failing("save_inodes", false);
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(logged("watch: " + p("Work/" + name(i)) + " ("));
  auto saved = fake->saved();
  ASSERT_TRUE(saved);
  std::set<std::uint64_t> numbers;
  for (auto& [key, n] : saved->map) numbers.insert(n);
  for (int i = 0; i < kFiles; ++i) {
    auto info = must(cf::placeholder_info(p("Work/" + name(i))));
    EXPECT_EQ(info.state, cf::State::InSync) << name(i);
    EXPECT_EQ(info.identity, at("Work/" + name(i)));
    EXPECT_TRUE(info.identity && numbers.contains(*info.identity)) << name(i) << " marked with a number not saved";
  }
  EXPECT_LT(fake->count("save_inodes") - saves_before, kFiles);
}

// An edit of a view-only file is kept as a copy and the file is put back: its placeholder in
// sync without content, so the next read fetches the service's version again.
TEST_F(MountedDrive, AnEditOfAViewOnlyFileIsKeptAsACopyAndPutBack) {
  fake->set_view_only("f3");
  must(core->rebuild(std::nullopt));
  reconcile(*core, root, 1);
  const std::string file = p("Docs/a.txt");
  EXPECT_EQ(run("cat " + q(file)).output, "aaa");
  ASSERT_EQ(run("chmod u+w " + q(file) + " && printf 'my edit' > " + q(file)).status, 0);
  ASSERT_TRUE(logged("watch: " + file + " view-only, edit kept as a_conflicted_"));
  EXPECT_EQ(times_logged("view-only, not restored"), 0u) << log();
  auto calls = fake->take_calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](auto& c) {
    return c.starts_with("create_root_file a_conflicted_") && c.ends_with(".txt my edit");
  })) << ::testing::PrintToString(calls);
  // The edit is logged as kept before the file is put back: wait for the put-back.
  const auto put_back = [&] {
    auto info = cf::placeholder_info(file);
    auto st = cf::stat_item(file);
    return info && st && info->state == cf::State::InSync && !info->hydrated && st->read_only;
  };
  EXPECT_TRUE(test_support::eventually(put_back)) << log();
  EXPECT_EQ(run("cat " + q(file)).output, "aaa");
}

// A new file the account has no room for is not handed over, and the quota is fetched again
// soon by the watchdog (not on the hand-over thread), so freeing space lets it go.
TEST_F(MountedDrive, NoRoomAsksTheWatchdogForAnEarlyQuotaRefresh) {
  fake->quota = Quota{.usedBytes = 100, .limitBytes = 100, .isReadOnly = false};
  const auto t0 = std::chrono::steady_clock::now();
  core->refresh_quota(t0);
  ASSERT_TRUE(core->quota());
  const auto fetched = fake->loads["fetch_account"];
  spit(p("Work/full.txt"), "no room for me");
  ASSERT_TRUE(logged("watch: " + p("Work/full.txt") + " (14 bytes) not handed over — no room in Quillmere storage"));
  EXPECT_EQ(fake->loads["fetch_account"], fetched);  // nothing fetched on the hand-over thread
  core->refresh_quota(t0 + 59s);
  EXPECT_EQ(fake->loads["fetch_account"], fetched);
  core->refresh_quota(t0 + 60s);  // asked for: a minute rather than ten
  EXPECT_EQ(fake->loads["fetch_account"], fetched + 1);
  EXPECT_FALSE(has(flush(), "create_file w full.txt no room for me"));
}

TEST_F(MountedDrive, AnRsyncOfATreeIntoTheMountBecomesFoldersAndFiles) {
  auto src = dir.path() / "src";
  fs::create_directories(src / "a" / "b");
  spit(src / "top.txt", "top");
  spit(src / "a" / "one.txt", "one");
  spit(src / "a" / "b" / "two.txt", "two");
  auto r = run("rsync -a " + q(src) + "/ " + q(p("Work/Imported")) + "/");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(logged("watch: new " + p("Work/Imported/a/b/two.txt")));
  ASSERT_TRUE(logged("watch: new " + p("Work/Imported/top.txt")));
  ASSERT_TRUE(logged("watch: new " + p("Work/Imported/a/one.txt")));
  auto calls = flush();
  for (const char* want : {"create_file ", "two.txt two", "one.txt one", "top.txt top"})
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](auto& c) { return c.find(want) != std::string::npos; }))
        << want << " in " << ::testing::PrintToString(calls);
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("create_folder w Imported"); }))
      << ::testing::PrintToString(calls);
  // rsync's temporary names never reached the engine.
  EXPECT_FALSE(std::any_of(calls.begin(), calls.end(), [](auto& c) { return c.find("/.") != std::string::npos || c.find(" .top") != std::string::npos; }));
  EXPECT_EQ(run("cat " + q(p("Work/Imported/a/b/two.txt"))).output, "two");
}

// Nothing on disk stops the hand-over: a pipe and a device node stay on this computer, and a
// file larger than the drive takes is refused once, with a notice, stays readable, and is
// looked at again only when it changes.
TEST_F(MountedDrive, PipesDevicesAndTooLargeFilesNeverBlockTheHandOver) {
  ASSERT_EQ(run("mkfifo " + q(p("Work/a.fifo"))).status, 0);
  const bool devices = ::geteuid() == 0;  // making a device node takes privileges
  if (devices) {
    ASSERT_EQ(run("mknod " + q(p("Work/b.zero")) + " c 1 5").status, 0);
  }
  ASSERT_EQ(run("truncate -s 700M " + q(p("Work/c.big"))).status, 0);  // sparse
  spit(p("Work/d.txt"), "after them");
  ASSERT_TRUE(logged("watch: new " + p("Work/d.txt")));
  EXPECT_TRUE(logged("watch: " + p("Work/a.fifo") + " is not a file or a folder"));
  if (devices) {
    EXPECT_TRUE(logged("watch: " + p("Work/b.zero") + " is not a file or a folder"));
  }
  const std::string refused = "watch: " + p("Work/c.big") + " (734003200 bytes) not handed over";
  ASSERT_TRUE(logged(refused));
  EXPECT_EQ(run("head -c 4 " + q(p("Work/c.big")) + " | wc -c").output, "4\n");
  auto calls = flush();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "too_large_kept Work/c.big 629145600"), 1)
      << ::testing::PrintToString(calls);
  EXPECT_TRUE(has(calls, "create_file w d.txt after them")) << ::testing::PrintToString(calls);
  for (const char* name : {"a.fifo", "b.zero", "c.big"})
    EXPECT_FALSE(std::any_of(calls.begin(), calls.end(), [&](auto& c) {
      return c.starts_with("create_file") && c.find(name) != std::string::npos;
    })) << name;

  // A later pass hands another file over and leaves the big one alone; a change to it brings
  // one more refusal.
  spit(p("Work/e.txt"), "later");
  ASSERT_TRUE(logged("watch: new " + p("Work/e.txt")));
  EXPECT_EQ(times_logged(refused), 1u);
  EXPECT_EQ(times_logged(p("Work/a.fifo")), 1u);
  ASSERT_EQ(run("truncate -s 701M " + q(p("Work/c.big"))).status, 0);
  ASSERT_TRUE(logged("watch: " + p("Work/c.big") + " (735051776 bytes) not handed over"));
  EXPECT_TRUE(has(flush(), "too_large_kept Work/c.big 629145600"));
}

// A folder made while the service is out of reach is made once it is back; the file in it
// waits for it, untouched, and is handed over after it.
TEST_F(MountedDrive, AFolderMadeOfflineIsMadeLaterAndItsFilesWaitForIt) {
  fake->set_failing("create_folder", true);  // the service out of reach: Offline
  ASSERT_EQ(run("mkdir " + q(p("Work/New")) + " && printf inside > " + q(p("Work/New/a.txt"))).status, 0);
  const std::string refused = "watch: mkdir " + p("Work/New") + " refused: Offline, later";
  ASSERT_TRUE(logged(refused, 15s, 2));  // tried again, like a file
  EXPECT_EQ(times_logged(p("Work/New/a.txt")), 0u);
  fake->set_failing("create_folder", false);
  ASSERT_TRUE(logged("watch: folder " + p("Work/New") + " → "));
  ASSERT_TRUE(logged("watch: new " + p("Work/New/a.txt")));
  auto calls = flush();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](auto& c) {
    return c.starts_with("create_file ") && c.ends_with(" a.txt inside");
  })) << ::testing::PrintToString(calls);
}

// ---- reconciliation and catch-up on the folder itself (no mount) ----

class Reconcile : public DriveFolder {
 protected:
  void SetUp() override {
    start_engine();
    reconcile(*core, root, 1);
  }
  std::string state(const std::string& rel) {
    auto ds = placeholder_state(p(rel));
    if (!ds.state) return "unreadable";
    std::string s = *ds.state == cf::State::Plain ? "plain" : *ds.state == cf::State::InSync ? "in-sync" : "changed";
    return s + (ds.identity ? " " + std::to_string(*ds.identity) : "");
  }
};

TEST_F(Reconcile, PlaceholdersFollowTheEnginesTree) {
  struct Row {
    std::string path, state;
  };
  for (const Row& row : std::vector<Row>{{"Work", "in-sync " + std::to_string(at("Work"))},
                                         {"Work/plan.txt", "in-sync " + std::to_string(at("Work/plan.txt"))},
                                         {"Work/Sub/deep.txt", "in-sync " + std::to_string(at("Work/Sub/deep.txt"))},
                                         {"Docs/a.txt", "in-sync " + std::to_string(at("Docs/a.txt"))}})
    EXPECT_EQ(state(row.path), row.state) << row.path;
  EXPECT_EQ(must(cf::stat_item(p("Work/plan.txt"))).size, 8u);

  // The service changed: a new version, a file gone, a folder gone with an edit in it, a file
  // gone that the user edited, a name that differs only in case, a file turned view-only.
  spit(p("Work/Sub/deep.txt"), "hydrated deep");
  must(cf::set_in_sync(p("Work/Sub/deep.txt"), true));
  core->set_disk_version(at("Work/Sub/deep.txt"), 1);
  fake->add_folder("gone", "Gone", "d");
  fake->add_file("g1", "edited.txt", "gone", "e", 1);
  fake->add_file("g2", "clean.txt", "d", "c", 1);
  fake->add_file("g3", "mine.txt", "d", "m", 1);
  must(core->rebuild(std::nullopt));
  reconcile(*core, root, 1);
  spit(p("Docs/Gone/edited.txt"), "an edit not sent yet");
  spit(p("Docs/mine.txt"), "mine, edited");
  for (auto id : {"g1", "g2", "g3"}) fake->remove_file(id);
  std::erase_if(fake->tree.folders, [](auto& f) { return f.id == "gone"; });
  fake->remove_file("f2");
  fake->add_file("f2", "deep.txt", "sub", "newer", 2);
  fake->add_file("f4", "PLAN.txt", "w", "shouting", 1);
  fake->set_view_only("f3");
  must(core->rebuild(std::nullopt));
  reconcile(*core, root, 1);

  EXPECT_FALSE(fs::exists(p("Docs/clean.txt")));               // gone, in sync: removed
  EXPECT_TRUE(fs::exists(p("Docs/Gone/edited.txt")));          // gone, holds an unsent edit: kept
  EXPECT_EQ(slurp(p("Docs/mine.txt")), "mine, edited");        // gone but edited: left alone
  EXPECT_TRUE(fs::exists(p("Work/PLAN.txt")) && fs::exists(p("Work/plan.txt")));  // two names
  auto deep = must(cf::placeholder_info(p("Work/Sub/deep.txt")));
  EXPECT_FALSE(deep.hydrated);  // stale: refreshed without content
  EXPECT_EQ(deep.size, 5u);
  EXPECT_EQ(core->disk_version(at("Work/Sub/deep.txt")).first, false);
  EXPECT_TRUE(must(cf::stat_item(p("Docs/a.txt"))).read_only);
  EXPECT_NE(log().find("reconcile: " + p("Docs/Gone") + " gone from Quillmere, kept — unsent files in it"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("reconcile: " + p("Work/Sub/deep.txt") + " refreshed — disk Some(1)"), std::string::npos);
}

// A program saved by renaming a new file over an old one, and the engine took the new file
// under that name before the service has its content: the file on disk still carries the old
// file's number, but its bytes are the only copy and stay until the upload is done.
TEST_F(Reconcile, AFileRenamedOverIsNeverEmptiedBeforeTheServiceHasIt) {
  const std::string path = p("Work/main");
  spit(path, "local bytes");
  must(cf::convert_to_placeholder(path, at("Work/plan.txt"), true));
  auto made = must(core->create_file(at("Work"), "main"));
  const std::string text = "local bytes";
  must(core->write_chunk(made.handle, 0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  core->release(made.handle);
  ASSERT_TRUE(core->commit_now(made.inode));
  auto entry = core->entry_info(made.inode);
  ASSERT_TRUE(entry && entry->pending);

  reconcile(*core, root, 1);
  EXPECT_EQ(slurp(path), "local bytes");
  EXPECT_TRUE(must(cf::placeholder_info(path)).hydrated);
}

TEST_F(Reconcile, TheCatchUpReplaysWhatHappenedWhileDetached) {
  auto left = collect_placeholder_ids(root);
  auto plan = at("Work/plan.txt"), deep = at("Work/Sub/deep.txt");
  EXPECT_TRUE(left.contains(plan) && left.contains(deep) && left.contains(at("Docs/a.txt")));
  // While detached: a rename, a delete, an edit, a new file, and a move into a new folder.
  fs::rename(p("Work/plan.txt"), p("Work/plan-v2.txt"));
  fs::remove(p("Docs/a.txt"));
  spit(p("Work/Sub/deep.txt"), "edited offline");
  spit(p("Work/new.txt"), "new");
  fs::create_directories(p("Work/Fresh"));
  fs::rename(p("Work/Sub/deep.txt"), p("Work/Fresh/deep.txt"));
  left.insert(999999);  // not known to the engine: nothing to delete

  ChangeQueue queue;
  catch_up(*core, root, left, queue);
  core->flush_pending(std::chrono::steady_clock::now() + kParkedFor, false);  // the trash, once due
  auto calls = fake->take_calls();
  EXPECT_TRUE(has(calls, "rename_file f1 plan-v2.txt")) << ::testing::PrintToString(calls);
  EXPECT_TRUE(has(calls, "trash_file f3")) << ::testing::PrintToString(calls);
  EXPECT_FALSE(std::any_of(calls.begin(), calls.end(), [](auto& c) { return c.find("f2") != std::string::npos; }))
      << "a move into a folder new to the drive stays where it was on the service";
  std::vector<std::string> queued;
  for (auto& [path, _] : queue.paths) queued.push_back(path);
  EXPECT_EQ(queued, (std::vector<std::string>{p("Work/Fresh"), p("Work/Fresh/deep.txt"), p("Work/new.txt")}));
}

TEST_F(Reconcile, AFolderThatCannotBeReadIsNeverTakenForDeleted) {
  QM_NEEDS_FUSE();
  auto left = collect_placeholder_ids(root);
  // The folder's listing fails (a mount whose process is gone answers no one).
  auto pid = ::fork();
  if (pid == 0) {
    auto c = cf::connect(p("Work/Sub"), {});
    if (!c) ::_exit(2);
    (*c).release();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ChangeQueue queue;
  catch_up(*core, root, left, queue);
  EXPECT_TRUE(cf::release_stale_mount(p("Work/Sub")));
  auto calls = fake->take_calls();
  EXPECT_FALSE(std::any_of(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("trash_file"); }))
      << ::testing::PrintToString(calls);
  EXPECT_NE(log().find("no deletions replayed"), std::string::npos) << log();
  EXPECT_FALSE(all_in_sync(root + "/nowhere"));
}

TEST(SyncRootNames, IdsDisplayNamesAndProviderIds) {
  EXPECT_EQ(account_of("  Work "), "Work");
  EXPECT_EQ(account_of(" \u3000 "), "");
  EXPECT_EQ(must(sync_root_id("Quillmere", "Work")), "Quillmere!" + cf::user_id_text() + "!Work");
  EXPECT_TRUE(must(sync_root_id("Quillmere", "")).ends_with("!"));
  EXPECT_EQ(display_name("Quillmere", "Work"), "Quillmere (Work)");
  EXPECT_EQ(display_name("Quillmere", ""), "Quillmere");
  EXPECT_EQ(provider_id("DevQuillmere"), "{7F0C1A7A-96FF-47BE-89DA-9A912F6CBB4C}");
  EXPECT_EQ(provider_id("devquillmere"), "{2A51750C-0327-40C3-B742-5CC79A975B10}");
  EXPECT_EQ(callback_root("/home/u/Quillmere (Work)/"), "/home/u/Quillmere (Work)");
  struct Row {
    std::string path;
    std::optional<std::vector<std::string>> comps;
  };
  for (const Row& r : std::vector<Row>{{"/d/Q", std::vector<std::string>{}},
                                       {"/d/Q/a//B", std::vector<std::string>{"a", "B"}},
                                       {"/d/Qx/a", std::nullopt},
                                       {"/d/q/a", std::nullopt}})
    EXPECT_EQ(path_components("/d/Q", r.path), r.comps) << r.path;
}

}  // namespace
}  // namespace quillmere::drive::provider
