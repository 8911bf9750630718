#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/bodies/bodies.hpp"
#include "commands/test_app.hpp"
#include "drive/control/control.hpp"
#include "drive/small_file_system.hpp"
#include "store/kv.hpp"
#include "store/open.hpp"
#include "support/temp_dir.hpp"
#include "support/must.hpp"

namespace quillmere::drive::control {
namespace {

struct Fixture {
  test_support::TempDir dir;
  store::StoreState store;
  std::vector<std::pair<std::string, std::string>> events;
  DriveState drive;
  Env env;
  Fixture() {
    store.replace(must(store::open(dir.file("user.db"), std::vector<std::uint8_t>(32, 7))));
    env.drive = &drive;
    env.store = &store;
    env.emit = [this](std::string_view e, std::string_view, std::string p) {
      events.emplace_back(std::string(e), std::move(p));
    };
    env.home = [this]() -> Result<std::filesystem::path> { return dir.path(); };
  }
  std::optional<std::string> get(std::string_view key) { return kv_read(env, key); }
  template <class F>
  void db(F f) {
    store.with_connection([&](store::Connection* c) { f(*c); });
  }
};

TEST(DriveSettings, AutoQuitAndNoticeTexts) {
  Fixture f;
  auto bad = set_auto(f.env, {true, 3});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().outer(), "Choose 1, 2, 4 or 8 hours.");
  EXPECT_FALSE(f.get(kDriveIdleHours));
  must(set_auto(f.env, {false, 0}));
  EXPECT_EQ(f.get(kDriveDetachSleep), "0");
  EXPECT_EQ(f.get(kDriveIdleHours), "0");
  must(kv_write(f.env, kDriveIdleHours, "+8"));
  EXPECT_EQ(get_auto(f.env).idleHours, 8u);

  auto q = set_quit(f.env, "Keep");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().outer(), "Choose ask, remove or keep.");
  must(kv_write(f.env, kDriveOnQuit, "Keep"));
  EXPECT_EQ(quit_choice(f.env), "ask");
  must(set_quit(f.env, "keep"));
  EXPECT_EQ(quit_choice(f.env), "keep");

  must(kv_write(f.env, records::kDriveNotice, R"([{"path":"a.txt","program":"vi"}])"));
  EXPECT_EQ(take_notice(f.env).files.size(), 1u);
  EXPECT_TRUE(take_notice(f.env).files.empty());

  Env closed;
  auto w = kv_write(closed, kDriveWarned, "1");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().outer(), "store not open");
}

TEST(DriveSettings, QueuesAndActivity) {
  Fixture f;
  f.db([](store::Connection& c) {
    must(record_upload(c, "f1", 1));
    must(record_promotion(c, "local", "s"));
  });
  EXPECT_FALSE(f.get(records::kDriveUploads));  // not set up here yet
  must(kv_write(f.env, records::kDriveInodes, R"({"next":5,"map":{}})"));
  f.db([](store::Connection& c) {
    for (int i = 0; i < 1001; ++i) must(record_upload(c, "f" + std::to_string(i), 1));
    must(record_promotion(c, "local:a", "s1"));
    must(record_promotion(c, "local:a", "s2"));
    EXPECT_EQ(promotion_for(c, "local:a"), "s2");
  });
  auto ups = must(records::parse_json_id_number_list(*f.get(records::kDriveUploads)));
  ASSERT_EQ(ups.size(), 1000u);
  EXPECT_EQ(ups.front().first, "f1");

  f.db([](store::Connection& c) {
    note_activity(c, "x", std::nullopt, "sent", "");  // unknown id, no name: dropped
    note_activity(c, "a", "A.txt", "queued", "");
    note_activity(c, "b", "B.txt", "queued", "");
    note_activity(c, "a", std::nullopt, "uploaded", "ok");
    auto list = load_activity(c);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "a");
    EXPECT_EQ(list[0].name, "A.txt");
    EXPECT_EQ(list[0].state, "uploaded");
    EXPECT_EQ(list[0].at.size(), 24u);
    // The 201st id pushes out the entry changed longest ago ("b", then "a").
    for (int i = 0; i < 198; ++i) note_activity(c, "n" + std::to_string(i), "n.txt", "queued", "");
    list = load_activity(c);
    ASSERT_EQ(list.size(), 200u);
    EXPECT_EQ(list.back().id, "b");
    note_activity(c, "n198", "n.txt", "queued", "");
    list = load_activity(c);
    ASSERT_EQ(list.size(), 200u);
    EXPECT_EQ(list.front().id, "n198");
    EXPECT_EQ(list.back().id, "a");
  });
}

// A bulk copy of new files reaches the service before the engine takes the promotions: every
// local id the saved table still holds a file under keeps its promotion beyond the usual 1,000
// pairs, as does every id it handed a replacement over for; other pairs go first.
TEST(DriveSettings, QueuesKeepWhatTheSavedTableWaitsFor) {
  Fixture f;
  records::SavedInodes table{.next = 1048576};
  for (int i = 0; i < 1200; ++i) {
    table.map["f:local:" + std::to_string(i)] = 1048576 + static_cast<std::uint64_t>(i);
    if (i < 1100) table.uploading["s" + std::to_string(i)] = 1048576 + static_cast<std::uint64_t>(i);
  }
  must(kv_write(f.env, records::kDriveInodes, records::write(table)));
  f.db([](store::Connection& c) {
    for (int i = 0; i < 50; ++i) must(record_promotion(c, "local:app" + std::to_string(i), "a"));  // not the drive's
    for (int i = 0; i < 1200; ++i) must(record_promotion(c, "local:" + std::to_string(i), "s" + std::to_string(i)));
    for (int i = 0; i < 1100; ++i) must(record_upload(c, "s" + std::to_string(i), 2));
    for (int i = 0; i < 10; ++i) must(record_upload(c, "other" + std::to_string(i), 2));
  });
  auto promos = must(records::parse_json_string_pair_list(*f.get(records::kDrivePromotions)));
  ASSERT_EQ(promos.size(), 1200u);
  EXPECT_EQ(promos.front().first, "local:0");
  EXPECT_EQ(promos.back().first, "local:1199");
  auto ups = must(records::parse_json_id_number_list(*f.get(records::kDriveUploads)));
  ASSERT_EQ(ups.size(), 1100u);
  EXPECT_EQ(ups.front().first, "s0");
  EXPECT_EQ(ups.back().first, "s1099");
}

// A promotion or an upload recorded while the store's disk is full is refused, not dropped: the
// queue is left as it was and the caller hears of it; with room again it is recorded.
TEST(DriveSettings, AQueueTheStoreCannotWriteIsRefusedAndKept) {
  test::SmallFileSystem small("8m");
  if (!small.mounted) GTEST_SKIP() << "no small file system could be mounted here";
  store::StoreState store;
  store.replace(must(store::open(small.dir.file("user.db"), std::vector<std::uint8_t>(32, 7))));
  auto db = [&](auto f) {
    auto g = store.lock();
    return f(*g.get());
  };
  db([](store::Connection& c) {
    must(store::kv_set(c, records::kDriveInodes, R"({"next":5,"map":{}})"));
    must(record_promotion(c, "local:a", "s1"));
    must(record_upload(c, "s1", 2));
  });
  const auto promotions = db([](store::Connection& c) { return must(store::kv_get(c, records::kDrivePromotions)); });
  const auto uploads = db([](store::Connection& c) { return must(store::kv_get(c, records::kDriveUploads)); });

  // The write-ahead log emptied (as a checkpoint leaves it), then the disk filled up.
  db([](store::Connection& c) { return must(c.exec("PRAGMA wal_checkpoint(TRUNCATE);")); });
  small.fill(0);
  auto refused = record_promotion(store, "local:b", "s2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Database);
  EXPECT_FALSE(record_upload(store, "s2", 3));
  EXPECT_EQ(db([](store::Connection& c) { return must(store::kv_get(c, records::kDrivePromotions)); }), promotions);
  EXPECT_EQ(db([](store::Connection& c) { return must(store::kv_get(c, records::kDriveUploads)); }), uploads);

  small.free_up();
  must(record_promotion(store, "local:b", "s2"));
  db([&](store::Connection& c) { EXPECT_EQ(promotion_for(c, "local:b"), "s2"); });
}

// The version of an upload, set through the command the interface calls once the service took
// it: a drive record the full store cannot write fails the command (the interface then keeps the
// upload's row and sets the version again), even though the version itself fitted.
TEST(DriveSettings, AnUploadTheStoreCannotRecordFailsTheVersionCommand) {
  test::SmallFileSystem small("8m");
  if (!small.mounted) GTEST_SKIP() << "no small file system could be mounted here";
  app::bodies::bind_all();
  commands::testing::TestApp app;
  auto store = std::make_shared<store::StoreState>();
  app.states().put(commands::HolderKind::Store, store);
  store->replace(must(store::open(small.dir.file("user.db"), std::vector<std::uint8_t>(32, 7))));
  auto call = [&](std::string_view name, std::string_view args) { return commands::testing::call(app, name, args); };
  auto uploads = [&] {
    auto g = store->lock();
    return records::read_or_empty<records::IdNumberList>(must(store::kv_get(*g.get(), records::kDriveUploads)));
  };
  ASSERT_EQ(call("store_upsert_file", R"({"id":"f1","parentId":null,"headersBlob":"h","sizeBytes":2,"createdAt":"1"})"),
            "ok:null");
  {
    // A long list of earlier uploads: rewriting it takes far more room than the version's row.
    auto g = store->lock();
    must(store::kv_set(*g.get(), records::kDriveInodes, R"({"next":5,"map":{}})"));
    records::IdNumberList earlier;
    for (int i = 0; i < 1000; ++i) earlier.emplace_back(std::string(150, 'a') + std::to_string(i), 1);
    must(store::kv_set(*g.get(), records::kDriveUploads, records::write(earlier)));
    must(g.get()->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  const auto before = uploads();

  small.fill(64 * 1024);
  const auto refused = call("store_set_file_version", R"({"id":"f1","version":3})");
  EXPECT_TRUE(refused.starts_with("err:") && refused.find("full") != std::string::npos) << refused;
  EXPECT_EQ(uploads(), before);

  small.free_up();
  ASSERT_EQ(call("store_set_file_version", R"({"id":"f1","version":3})"), "ok:null");
  auto after = uploads();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), (std::pair<std::string, std::int64_t>("f1", 3)));
}

TEST(DriveSettings, FolderNames) {
  Fixture f;
  struct Case { std::string label, name; };
  for (auto c : std::vector<Case>{{"Work", "Quillmere (Work)"}, {"a/b", "Quillmere (ab)"},
                                  {"  ", "Quillmere"}, {"", "Quillmere"}})
    EXPECT_EQ(must(drive_root_path(f.env, c.label)).filename(), c.name) << c.label;
}

TEST(DriveLifeCycle, WithoutDrive) {
  Fixture f;
  auto s = status(f.env);
  EXPECT_FALSE(s.attached);
  EXPECT_FALSE(s.mountpoint);
  EXPECT_FALSE(s.leftOnDisk);
  detach(f.env, true, false);
  must(remove(f.env, RemoveMode::CheckUnsent));
  EXPECT_TRUE(f.events.empty());
  EXPECT_FALSE(on_quit_requested(f.env));
  EXPECT_TRUE(must(attached_open_files(f.env)).empty());
  EXPECT_FALSE(must(resume(f.env)));
  auto u = must(unsent(f.env));
  EXPECT_TRUE(u.files.empty());
  EXPECT_EQ(u.pending, 0u);

  // A folder left on disk by an earlier detach: a plain file is unsent and refuses the removal;
  // without the check it is kept and the folder with it.
  auto root = must(drive_root_path(f.env, "Work"));
  std::filesystem::create_directories(root / "sub");
  std::ofstream(root / "sub" / "new.txt") << "not uploaded";
  must(kv_write(f.env, kDriveLeft, "Work"));
  EXPECT_TRUE(status(f.env).leftOnDisk);
  EXPECT_EQ(must(unsent(f.env)).files, std::vector<std::string>{"sub/new.txt"});
  auto r = remove(f.env, RemoveMode::CheckUnsent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "1 file is not in Quillmere yet, so the drive stays on this computer.");
  must(remove(f.env, RemoveMode::SkipCheck));
  EXPECT_TRUE(std::filesystem::exists(root / "sub" / "new.txt"));
  EXPECT_EQ(f.get(kDriveLeft), "");
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].second, "false");
  must(kv_write(f.env, kDriveLeft, "Work"));
  must(remove(f.env, RemoveMode::DeleteAll));
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(DriveOpenFiles, ProcessAndLockFile) {
  test_support::TempDir dir;
  auto root = dir.path();
  std::filesystem::create_directories(root / "Reports" / "2024");
  std::ofstream(root / "Reports" / "2024" / "q1.xlsx") << "x";
  std::ofstream(root / "doc.odt") << "x";
  std::ofstream(root / ".~lock.doc.odt#") << "x";
  std::string held = (root / "Reports" / "2024" / "q1.xlsx").string();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", "exec 3<\"$0\"; exec sleep 30", held.c_str(), (char*)nullptr);
    _exit(127);
  }
  std::vector<OpenFile> files;
  // The child holds the files once it has started (a loaded machine may take a while).
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until;) {
    files = must(open_files(root));
    if (files.size() == 2 && files[0].program == "sleep") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "Reports/2024/q1.xlsx");
  EXPECT_EQ(files[0].program, "sleep");
  EXPECT_EQ(files[1].path, "doc.odt");
  EXPECT_EQ(files[1].program, "");
}

}  // namespace
}  // namespace quillmere::drive::control
