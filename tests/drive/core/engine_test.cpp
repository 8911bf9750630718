// The engine over the fake backend: rebuilds, hydration, pending writes and their hand-over,
// quota and activity.
#include <gtest/gtest.h>

#include "drive/core/layout.hpp"
#include "drive/core/saved_table.hpp"
#include "engine_fixture.hpp"
#include "store/kv.hpp"
#include "store/open.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::drive::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(EngineTest, RebuildsKeepNumbersAndTheStampSkipsUnchangedStores) {
  const auto plan = at("Work/plan.txt"), deep = at("Work/Sub/deep.txt");
  EXPECT_GE(plan, 1048576u);  // the loader's fresh start
  must(core->rebuild(std::string("s0")));
  EXPECT_EQ(at("Work/plan.txt"), plan);
  EXPECT_EQ(at("Work/Sub/deep.txt"), deep);
  const auto loads = fake->count("load_tree");
  EXPECT_FALSE(must(core->rebuild_if_changed()));
  EXPECT_EQ(fake->count("load_tree"), loads);
  fake->stamp = "s1";
  EXPECT_TRUE(must(core->rebuild_if_changed()));
  EXPECT_EQ(fake->count("load_tree"), loads + 1);
  EXPECT_EQ(fake->count("load_inodes"), 1);  // loaded once per engine

  // A failing load changes nothing and keeps the old stamp, so the next check tries again.
  fake->stamp = "s2";
  fake->failing = {"load_tree"};
  EXPECT_EQ(core->rebuild_if_changed().error().outer(), "store not open");
  EXPECT_EQ(at("Work/plan.txt"), plan);
  fake->failing.clear();
  EXPECT_TRUE(must(core->rebuild_if_changed()));
}

TEST_F(EngineTest, SavedTableSurvivesARestartAndAnUnreadableOneStartsFresh) {
  const auto plan = at("Work/plan.txt");
  ASSERT_TRUE(fake->saved());  // the first rebuild saved what it handed out
  start();                     // a new engine over the same store
  EXPECT_EQ(at("Work/plan.txt"), plan);

  fake->saved_text = "{not json";
  fake->fresh_next = 7 * 1048576;
  start();
  // New numbers from the fresh start, and every file still there with its content.
  EXPECT_GE(at("Work/plan.txt"), 7u * 1048576);
  EXPECT_EQ(read(at("Work/plan.txt")), "old plan");
  EXPECT_EQ(read(at("Work/Sub/deep.txt")), "deep");
  EXPECT_EQ(read(at("Docs/a.txt")), "aaa");

  // Without a readable store nothing is laid out, and the table is not overwritten.
  fake->failing = {"load_inodes"};
  auto fresh = core::Core::create(fake, clock);
  EXPECT_FALSE(fresh->rebuild(std::nullopt));
  EXPECT_EQ(fresh->entry_info(kRootInode), std::nullopt);
}

// The fake with its saved table in a real store, as the application keeps it.
class StoredTableFake : public FakeBackend {
 public:
  explicit StoredTableFake(store::Connection& db) : db_(db) {}
  Result<SavedInodes> load_inodes() override {
    std::lock_guard l(m_);
    return load_saved_inodes(db_);
  }
  Result<void> save_inodes(const SavedInodes& t) override {
    std::lock_guard l(m_);
    return save_saved_inodes(db_, t);
  }

 private:
  store::Connection& db_;
  std::mutex m_;
};

TEST(DriveSavedTableInAStore, RestartKeepsNumbersAndAnUnreadableTableLosesNoFile) {
  test_support::TempDir dir;
  auto db = must(store::open(dir.file("user.db"), std::vector<std::uint8_t>(32, 7)));
  auto fake = std::make_shared<StoredTableFake>(db);
  fake->add_folder("w", "Work");
  fake->add_file("f1", "plan.txt", "w", "old plan", 3);
  fake->add_file("f2", "b.txt", "w", "bee", 1);
  fake->tree.chosen = {"w"};
  auto clock = std::make_shared<ManualClock>();
  auto first = core::Core::create(fake, clock);
  must(first->rebuild(std::nullopt));
  const auto plan = must(first->lookup(kRootInode, "plan.txt")).first;
  first.reset();

  auto second = core::Core::create(fake, clock);
  must(second->rebuild(std::nullopt));
  EXPECT_EQ(must(second->lookup(kRootInode, "plan.txt")).first, plan);
  second.reset();

  must(store::kv_set(db, "drive_inodes", "{\"next\":"));
  auto third = core::Core::create(fake, clock);
  must(third->rebuild(std::nullopt));
  auto names = must(third->children_of(kRootInode));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].name, "b.txt");
  EXPECT_EQ(names[1].name, "plan.txt");
  EXPECT_EQ(names[1].size, 8u);
  // The fresh table was saved readable again.
  auto stored = must(store::kv_get(db, "drive_inodes"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(records::parse_saved_inodes(*stored));
}

TEST_F(EngineTest, PromotionAndUploadApplyInOneRebuild) {
  auto saved = *fake->saved();
  const auto n = saved.next;
  saved.map["f:local:9"] = n;
  saved.uploading["local:9"] = n;
  fake->saved_text = serialize_saved_inodes(saved);
  fake->add_file("srv9", "new.txt", "w", "new", 5);
  fake->promotions = {{"local:9", "srv9"}};
  fake->uploads = {{"srv9", 5}, {"unknown", 4}};
  fake->pending = {"srv9"};
  start();
  EXPECT_EQ(at("Work/new.txt"), n);
  EXPECT_EQ(core->disk_version(n), std::make_pair(true, std::int64_t{5}));
  EXPECT_EQ(fake->saved()->uploading.count("srv9"), 0u);
  EXPECT_EQ(fake->saved()->uploading.count("unknown"), 0u);
}

// Only the drive's own replacements set a version on disk: an upload recorded for a file the
// drive never handed over (a save from the application's windows) leaves its disk version, so
// the old bytes read as stale. A file handed over under its local id keeps its claim through
// the promotion.
TEST_F(EngineTest, OnlyTheDrivesOwnUploadsSetTheVersionOnDisk) {
  const auto plan = at("Work/plan.txt"), deep = at("Work/Sub/deep.txt");
  core->set_disk_version(plan, 3);
  core->set_disk_version(deep, 1);
  write(plan, "drive's plan");
  ASSERT_EQ(settle(), 1u);
  const auto fresh = create(at("Work"), "new.txt", "first");
  ASSERT_EQ(settle(), 1u);  // now "local:1", its upload queued
  fake->promote("local:1", "srv1", 1);  // sent; the drive has not heard yet
  write(fresh, "second");
  ASSERT_EQ(settle(), 1u);  // still "local:1" to the drive
  fake->deliver("f1", 4);
  fake->deliver("f2", 2);  // the application's save
  fake->deliver("srv1", 2);
  must(core->rebuild(std::nullopt));
  EXPECT_EQ(core->disk_version(plan), std::make_pair(true, std::int64_t{4}));
  EXPECT_EQ(core->disk_version(deep), std::make_pair(true, std::int64_t{1}));
  EXPECT_EQ(at("Work/new.txt"), fresh);
  EXPECT_EQ(core->disk_version(fresh), std::make_pair(true, std::int64_t{2}));
  EXPECT_TRUE(fake->saved()->uploading.empty());
}

// A store that could not clear its uploads gives them again at the next rebuild: the old one
// leaves the drive's later replacement waiting for its own version, which then sets the disk's.
TEST_F(EngineTest, AnUploadGivenAgainLeavesTheNextReplacementWaiting) {
  const auto plan = at("Work/plan.txt");
  core->set_disk_version(plan, 3);
  write(plan, "first save");
  ASSERT_EQ(settle(), 1u);
  fake->deliver("f1", 4);
  must(core->rebuild(std::nullopt));
  write(plan, "second save");
  ASSERT_EQ(settle(), 1u);
  fake->uploads = {{"f1", 4}};  // given again
  must(core->rebuild(std::nullopt));
  EXPECT_EQ(core->disk_version(plan), std::make_pair(true, std::int64_t{4}));
  fake->deliver("f1", 5);
  must(core->rebuild(std::nullopt));
  EXPECT_EQ(core->disk_version(plan), std::make_pair(true, std::int64_t{5}));
  EXPECT_TRUE(fake->saved()->uploading.empty());
}

TEST_F(EngineTest, FilesThatLeaveTheTreeWhileOpenComeBackWhenWritten) {
  const auto plan = at("Work/plan.txt");
  auto h = must(core->content_for(plan, true, false));  // open in an editor, unchanged
  fake->remove_file("f1");
  must(core->rebuild(std::nullopt));
  EXPECT_FALSE(exists(at("Work"), "plan.txt"));
  must(core->write_chunk(h, 0, span_of("new plan")));
  core->release(h);
  EXPECT_EQ(at("Work/plan.txt"), plan);
  EXPECT_EQ(settle(), 1u);
  EXPECT_EQ(fake->take_calls(), (Calls{"fetch_content f1", "create_file w plan.txt new plan",
                                       "note_queued local:1 plan.txt", "request_sync"}));

  // A dirty buffer whose folder is gone comes back at once, at the first top-level folder,
  // numbered when the name is taken there.
  const auto deep = at("Work/Sub/deep.txt");
  write(deep, "changed");
  fake->add_file("x", "deep.txt", "d", "other", 1);
  std::erase_if(fake->tree.folders, [](const TreeFolder& f) { return f.id == "sub"; });
  fake->remove_file("f2");
  fake->tree.chosen = {"d", "w"};
  must(core->rebuild(std::nullopt));
  EXPECT_EQ(at("Docs/deep (2).txt"), deep);
  EXPECT_EQ(read(deep), "changed");
}

TEST_F(EngineTest, EntryQueries) {
  auto info = *core->entry_info(at("Work/plan.txt"));
  EXPECT_EQ(info.name, "plan.txt");
  EXPECT_EQ(info.version, 3);
  EXPECT_TRUE(info.writable);
  EXPECT_FALSE(info.pending);
  auto root = must(core->children_of(kRootInode));
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root[0].name, "Docs");
  EXPECT_EQ(core->children_of(at("Work/plan.txt")).error(), DriveError::NotDir);
  EXPECT_EQ(core->children_of(424242).error(), DriveError::NotFound);

  create(at("Work"), "new.txt", "n");
  fake->quota = Quota{.usedBytes = 1, .limitBytes = 10, .isReadOnly = true};
  core->refresh_quota(clock->now());
  for (const auto& i : must(core->children_of(at("Work"))))
    EXPECT_EQ(i.blocked, i.name == "new.txt") << i.name;

  fake->tree.chosen = {};
  must(core->rebuild(std::nullopt));
  const auto notice = at(kNoticeName);
  EXPECT_EQ(core->children_of(notice).error(), DriveError::NotDir);
  EXPECT_EQ(read(notice), kNoticeText);
  EXPECT_EQ(kNoticeText.size(), 169u);
  auto h = must(core->content_for(notice, false, false));
  EXPECT_TRUE(must(core->read_pending(h, 169, 10)).empty());
  core->release(h);
  EXPECT_EQ(core->content_for(notice, true, false).error(), DriveError::Access);
  core->forget_pending();
  EXPECT_EQ(core->children_of(kRootInode).error(), DriveError::Access);
}

TEST_F(EngineTest, FailedSaveIsRetried) {
  fake->failing = {"save_inodes"};
  create(at("Work"), "a.txt", "x");
  settle();  // the create job gives the file a key, and the save fails
  const auto before = fake->saved()->map.size();
  fake->failing.clear();
  core->save_if_dirty();
  EXPECT_EQ(fake->saved()->map.size(), before + 1);
}

TEST_F(EngineTest, Hydration) {
  const auto plan = at("Work/plan.txt");
  auto h1 = must(core->content_for(plan, false, false));
  auto h2 = must(core->content_for(plan, false, false));
  EXPECT_EQ(fake->take_calls(), Calls{"fetch_content f1"});  // one download for both
  PendingWrite r;
  EXPECT_EQ(record(plan, r)->open_count, 2u);
  EXPECT_EQ(as_text(must(core->read_pending(h1, 4, 100))), "plan");
  core->release(h1);
  ASSERT_NE(record(plan, r), nullptr);
  core->release(h2);
  EXPECT_EQ(record(plan, r), nullptr);  // closed and clean: evicted
  core->release(h2);                    // unknown handle: nothing
  EXPECT_EQ(core->read_pending(h2, 0, 1).error(), DriveError::Io);

  // A truncating open downloads nothing; the record is empty and dirty.
  const auto a = at("Docs/a.txt");
  auto h = must(core->content_for(a, true, true));
  EXPECT_TRUE(fake->take_calls().empty());
  ASSERT_NE(record(a, r), nullptr);
  EXPECT_TRUE(r.dirty);
  EXPECT_EQ(r.generation, 1u);
  EXPECT_TRUE(r.content->empty());
  const auto quiet_from = r.last_write;
  clock->advance(1s);
  core->release(h);
  EXPECT_GT(record(a, r)->last_write, quiet_from);  // dirty: kept, quiet period restarts

  // The base version follows the disk's version only when asked and known.
  const auto deep = at("Work/Sub/deep.txt");
  struct Base {
    bool set_base;
    std::int64_t disk, expected;
  } bases[] = {{false, 9, 1}, {true, 0, 1}, {true, -2, 1}, {true, 9, 9}};
  for (const auto& b : bases) {
    auto w = must(core->refetch_content(deep, false, b.set_base, b.disk));
    EXPECT_EQ(record(deep, r)->base_version, b.expected) << b.set_base << " " << b.disk;
    core->release(w);
  }

  fake->failing = {"fetch_content"};
  fake->take_calls();
  EXPECT_EQ(core->content_for(at("Work/plan.txt"), false, false).error(), DriveError::Io);
  EXPECT_EQ(core->content_for(at("Work"), false, false).error(), DriveError::IsDir);
  EXPECT_EQ(core->content_for(31337, false, false).error(), DriveError::NotFound);
}

TEST_F(EngineTest, StreamedHydrationKeepsNoBufferAndReadsChangesFromTheirs) {
  struct Sink {
    std::string got;
    std::vector<std::size_t> pieces;
    int fail_after = -1;  // the piece that is refused, or none
    ContentSink fn() {
      return [this](std::span<const std::uint8_t> p) -> Result<void> {
        if (static_cast<int>(pieces.size()) == fail_after) return fail("full");
        got.append(reinterpret_cast<const char*>(p.data()), p.size());
        pieces.push_back(p.size());
        return {};
      };
    }
  };
  const auto plan = at("Work/plan.txt");
  PendingWrite r;
  // A large piece from the backend reaches the sink in pieces of at most 1 MiB; no buffer is
  // kept, so a second hydration asks the backend again.
  const std::string big(2 * core::Core::kStreamPiece + 5, 'b');
  fake->add_file("big", "big.bin", "w", big, 1);
  must(core->rebuild(std::nullopt));
  const auto big_ino = at("Work/big.bin");
  for (int round = 0; round < 2; ++round) {
    Sink s;
    EXPECT_EQ(must(core->stream_content(big_ino, s.fn())), big.size());
    EXPECT_TRUE(s.got == big);
    EXPECT_EQ(s.pieces, (std::vector<std::size_t>{core::Core::kStreamPiece, core::Core::kStreamPiece, 5}));
    EXPECT_EQ(record(big_ino, r), nullptr);
  }
  EXPECT_EQ(fake->take_calls(), (Calls{"stream_content big", "stream_content big"}));

  // Small pieces pass on as they come.
  fake->stream_piece = 3;
  Sink small;
  EXPECT_EQ(must(core->stream_content(plan, small.fn())), 8u);
  EXPECT_EQ(small.got, "old plan");
  EXPECT_EQ(small.pieces, (std::vector<std::size_t>{3, 3, 2}));

  // A file changed here and not handed over yet comes from its buffer, never the service.
  write(plan, "new plan");
  fake->take_calls();
  Sink changed;
  EXPECT_EQ(must(core->stream_content(plan, changed.fn())), 8u);
  EXPECT_EQ(changed.got, "new plan");
  EXPECT_TRUE(fake->take_calls().empty());

  // Failures: the sink's refusal and the backend's are Io; folders and unknown inodes as usual.
  Sink refusing;
  refusing.fail_after = 1;
  EXPECT_EQ(core->stream_content(big_ino, refusing.fn()).error(), DriveError::Io);
  EXPECT_EQ(refusing.pieces.size(), 1u);
  fake->failing = {"stream_content"};
  Sink none;
  EXPECT_EQ(core->stream_content(big_ino, none.fn()).error(), DriveError::Io);
  EXPECT_EQ(core->stream_content(at("Work"), none.fn()).error(), DriveError::IsDir);
  EXPECT_EQ(core->stream_content(31337, none.fn()).error(), DriveError::NotFound);
  EXPECT_TRUE(none.got.empty());

  fake->tree.chosen = {};
  must(core->rebuild(std::nullopt));
  Sink notice;
  must(core->stream_content(at(kNoticeName), notice.fn()));
  EXPECT_EQ(notice.got, kNoticeText);
}

TEST_F(EngineTest, WritesAgainstSizeLimitAndQuota) {
  const auto plan = at("Work/plan.txt");
  auto h = must(core->refetch_content(plan, true, false, 0));
  EXPECT_EQ(core->write_chunk(h, kMaxWriteEnd, span_of("x")).error(), DriveError::TooBig);
  EXPECT_EQ(core->write_chunk(h, UINT64_MAX, span_of("x")).error(), DriveError::TooBig);
  must(core->write_chunk(h, 4, span_of("ab")));
  EXPECT_EQ(as_text(must(core->read_pending(h, 0, 100))), std::string("\0\0\0\0ab", 6));
  // On a read-only account the chunk ending exactly at the limit passes the size check and
  // is refused for space, the server file's buffer kept.
  fake->quota = Quota{.limitBytes = 100, .isReadOnly = true};
  core->refresh_quota(clock->now());
  EXPECT_EQ(core->write_chunk(h, kMaxWriteEnd - 1, span_of("x")).error(), DriveError::NoSpace);
  EXPECT_EQ(as_text(must(core->read_pending(h, 0, 100))).size(), 6u);
  core->release(h);

  struct Case {
    std::string name;
    Quota quota;
    std::uint64_t offset;
    std::size_t length;
    std::optional<DriveError> result;
    std::size_t kept;  // buffer length afterwards
  } cases[] = {
      {"ro.txt", {.limitBytes = 100, .isReadOnly = true}, 0, 1, DriveError::NoSpace, 0},
      {"~$ro.docx", {.limitBytes = 100, .isReadOnly = true}, 0, 1, DriveError::NoSpace, 3},
      {"fits.txt", {.usedBytes = 0, .limitBytes = 1000}, 0, 1000, std::nullopt, 1000},
      {"over.txt", {.usedBytes = 0, .limitBytes = 1000}, 1000, 1, DriveError::NoSpace, 0},
      {"~$over.docx", {.usedBytes = 0, .limitBytes = 1000}, 1000, 1, std::nullopt, 1001},
  };
  for (const auto& c : cases) {
    fake->quota = Quota{.limitBytes = std::uint64_t{1} << 30};
    clock->advance(601s);
    core->refresh_quota(clock->now());
    auto made = must(core->create_file(at("Work"), c.name));
    const std::string start = c.name.starts_with("~$") ? "abc" : "";
    if (!start.empty()) must(core->write_chunk(made.handle, 0, span_of(start)));
    if (c.offset > 0 && start.empty())
      must(core->write_chunk(made.handle, 0, span_of(std::string(c.offset, 'a'))));
    fake->quota = c.quota;
    clock->advance(601s);
    core->refresh_quota(clock->now());
    auto w = core->write_chunk(made.handle, c.offset, span_of(std::string(c.length, 'z')));
    EXPECT_EQ(w.has_value() ? std::nullopt : std::optional(w.error()), c.result) << c.name;
    EXPECT_EQ(must(core->read_pending(made.handle, 0, 0xFFFFFFFF)).size(), c.kept) << c.name;
    core->release(made.handle);
  }
  // Existing server files are not measured against the quota.
  fake->quota = Quota{.usedBytes = 0, .limitBytes = 10};
  clock->advance(601s);
  core->refresh_quota(clock->now());
  auto d = must(core->refetch_content(at("Docs/a.txt"), true, false, 0));
  EXPECT_TRUE(core->write_chunk(d, 0, span_of(std::string(50, 'q'))));
  core->release(d);
}

TEST_F(EngineTest, HandOverWaitsForQuietAndClosedFiles) {
  const auto plan = at("Work/plan.txt");
  write(plan, "v2");
  clock->advance(1900ms);
  EXPECT_EQ(core->flush_pending(clock->now(), false), 0u);
  clock->advance(100ms);
  EXPECT_EQ(core->flush_pending(clock->now(), false), 1u);
  EXPECT_EQ(fake->take_calls(),
            (Calls{"replace_content f1 3 v2", "note_queued f1 plan.txt", "request_sync"}));
  EXPECT_TRUE(core->entry_info(plan)->pending);            // until the service took it
  EXPECT_EQ(core->flush_pending(clock->now(), true), 0u);  // nothing: no sync asked
  EXPECT_TRUE(fake->take_calls().empty());

  // Open files wait, forced or not; ignored new files are never handed over.
  auto h = must(core->refetch_content(plan, true, false, 0));
  must(core->write_chunk(h, 0, span_of("v3")));
  create(at("Work"), "~$plan.txt", "lock");
  clock->advance(10s);
  EXPECT_EQ(core->flush_pending(clock->now(), true), 0u);
  core->release(h);
  EXPECT_EQ(core->flush_pending(clock->now(), true), 1u);  // forced: no quiet period
  EXPECT_EQ(fake->take_calls(),
            (Calls{"replace_content f1 3 v3", "note_queued f1 plan.txt", "request_sync"}));
}

TEST_F(EngineTest, AWriteDuringTheUploadStaysPending) {
  const auto plan = at("Work/plan.txt");
  write(plan, "first");
  fake->on_hand_over = [&, once = true](const std::string&) mutable {
    if (!once) return;
    once = false;
    write(plan, "second");  // lands while the first content is being handed over
  };
  EXPECT_EQ(settle(), 1u);
  PendingWrite r;
  ASSERT_NE(record(plan, r), nullptr);
  EXPECT_TRUE(r.dirty);
  EXPECT_EQ(settle(), 1u);
  EXPECT_EQ(fake->take_calls(),
            (Calls{"replace_content f1 3 first", "note_queued f1 plan.txt", "request_sync",
                   "replace_content f1 3 second", "note_queued f1 plan.txt", "request_sync"}));
  EXPECT_EQ(record(plan, r), nullptr);

  // A failing hand-over keeps the content dirty and is tried again.
  write(plan, "third");
  fake->failing = {"replace_content"};
  EXPECT_EQ(settle(), 0u);
  fake->failing.clear();
  EXPECT_EQ(settle(), 1u);
  EXPECT_EQ(fake->content["f1"], "third");
}

TEST_F(EngineTest, AHandOverDuringARebuildIsNotUndone) {
  const auto work = at("Work");
  const auto made = create(work, "new.txt", "fresh");
  clock->advance(2s);
  // The file is handed over while the rebuild's tree is on its way: that tree predates it.
  fake->on_load_tree = [&] { core->flush_pending(clock->now(), false); };
  must(core->rebuild(std::nullopt));
  EXPECT_EQ(at("Work/new.txt"), made);
  EXPECT_EQ(must(core->children_of(work)).size(), 3u);  // Sub, plan.txt, new.txt: once
  EXPECT_EQ(core->flush_pending(clock->now(), true), 0u);
  EXPECT_EQ(fake->take_calls(), (Calls{"create_file w new.txt fresh",
                                       "note_queued local:1 new.txt", "request_sync"}));
}

TEST_F(EngineTest, AWriteDuringARebuildStaysPending) {
  const auto plan = at("Work/plan.txt");
  auto h = must(core->refetch_content(plan, true, false, 0));
  must(core->write_chunk(h, 0, span_of("mine")));
  fake->stamp = "moved";
  must(core->rebuild_if_changed());
  must(core->write_chunk(h, 4, span_of("!")));
  core->release(h);
  EXPECT_EQ(settle(), 1u);
  EXPECT_EQ(fake->content["f1"], "mine!");
}

TEST_F(EngineTest, AWriteNotHandedOverBeforeACrashIsHandedOverAfterTheRestart) {
  const auto plan = at("Work/plan.txt");
  core->set_disk_version(plan, 3);  // the provider wrote version 3 to disk
  core->save_if_dirty();
  write(plan, "unsaved");
  core.reset();  // the process dies before the hand-over; the bytes are only on disk

  start();
  EXPECT_EQ(at("Work/plan.txt"), plan);
  // The platform layer finds the file changed on disk and feeds it again.
  auto [recorded, version] = core->disk_version(plan);
  ASSERT_TRUE(recorded);
  auto h = must(core->refetch_content(plan, true, true, version));
  must(core->write_chunk(h, 0, span_of("unsaved")));
  core->release(h);
  EXPECT_EQ(settle(), 1u);
  EXPECT_EQ(fake->take_calls(),
            (Calls{"replace_content f1 3 unsaved", "note_queued f1 plan.txt", "request_sync"}));
  // Pending until the service took it, across another restart.
  start();
  EXPECT_TRUE(core->entry_info(plan)->pending);
  EXPECT_EQ(core->synced_inodes()->count(plan), 0u);
  fake->deliver("f1", 4);
  must(core->rebuild_if_changed());
  EXPECT_FALSE(core->entry_info(plan)->pending);
  EXPECT_EQ(core->disk_version(plan), std::make_pair(true, std::int64_t{4}));
  EXPECT_EQ(core->synced_inodes()->count(plan), 1u);
}

TEST_F(EngineTest, ConflictedCopyAndDroppedChanges) {
  const auto plan = at("Work/plan.txt");
  const auto copy = must(core->conflicted_copy(plan, span_of("mine")));
  EXPECT_TRUE(copy.starts_with("plan_conflicted_")) << copy;
  EXPECT_TRUE(copy.ends_with(".txt")) << copy;
  EXPECT_EQ(fake->take_calls(), (Calls{"create_root_file " + copy + " mine",
                                       "view_only_kept_as plan.txt " + copy, "request_sync"}));
  fake->quota = Quota{.usedBytes = 9, .limitBytes = 10};
  core->refresh_quota(clock->now());
  EXPECT_EQ(core->conflicted_copy(plan, span_of("too big")).error(), DriveError::NoSpace);

  const auto open = must(core->create_file(at("Work"), "open.txt"));
  const auto closed = create(at("Work"), "closed.txt", "c");
  core->drop_pending(open.inode);
  core->drop_pending(closed);
  EXPECT_TRUE(exists(at("Work"), "open.txt"));
  EXPECT_FALSE(exists(at("Work"), "closed.txt"));
}

TEST_F(EngineTest, QuotaRefreshIntervals) {
  const auto fetches = [&] { return fake->count("fetch_account"); };
  core->refresh_quota(clock->now());
  EXPECT_EQ(fetches(), 1);                 // the first tick fetches
  EXPECT_EQ(core->quota(), std::nullopt);  // it answered nothing: still unknown
  clock->advance(599s);
  core->refresh_quota(clock->now());
  EXPECT_EQ(fetches(), 1);
  clock->advance(1s);
  fake->quota = Quota{.usedBytes = 5, .limitBytes = 50};
  core->refresh_quota(clock->now());
  EXPECT_EQ(fetches(), 2);
  EXPECT_EQ(core->quota()->usedBytes, 5u);
  // A dirty buffer shortens the interval to 60 seconds.
  write(at("Work/plan.txt"), "x");
  clock->advance(59s);
  core->refresh_quota(clock->now());
  EXPECT_EQ(fetches(), 2);
  clock->advance(1s);
  fake->quota.reset();
  core->refresh_quota(clock->now());
  EXPECT_EQ(fetches(), 3);
  EXPECT_EQ(core->quota()->usedBytes, 5u);  // a failed fetch keeps the old value
}

TEST_F(EngineTest, ActivityAndSyncedFiles) {
  const auto start_time = clock->now();
  clock->advance(5s);
  EXPECT_EQ(core->idle_for(clock->now()), 5s);
  read(at("Work/plan.txt"));
  EXPECT_EQ(core->idle_for(clock->now()), 0s);
  EXPECT_EQ(core->idle_for(start_time), 0s);

  const auto plan = at("Work/plan.txt"), deep = at("Work/Sub/deep.txt"), a = at("Docs/a.txt");
  fake->pending = {"f3"};
  write(deep, "dirty");
  create(at("Work"), "new.txt", "n");
  settle();  // new.txt becomes "local:1"; deep.txt is queued
  write(deep, "dirty again");
  auto synced = must(core->synced_inodes());
  EXPECT_TRUE(synced.contains(plan));
  EXPECT_FALSE(synced.contains(deep));
  EXPECT_FALSE(synced.contains(a));
  EXPECT_FALSE(synced.contains(at("Work/new.txt")));

  core->forget_pending();
  clock->advance(3s);
  EXPECT_EQ(core->touch().error(), DriveError::Access);
  EXPECT_EQ(core->content_for(plan, false, false).error(), DriveError::Access);
  EXPECT_EQ(core->idle_for(clock->now()), 3s);
}

}  // namespace
}  // namespace quillmere::drive::testing
