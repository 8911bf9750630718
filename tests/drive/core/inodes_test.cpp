// The inode tree and the saved inode table, in memory and through a real store.
#include <gtest/gtest.h>

#include <string>

#include "drive/core/inodes.hpp"
#include "drive/core/saved_table.hpp"
#include "must.hpp"
#include "store/kv.hpp"
#include "store/open.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::drive {
namespace {

using testing::must;

InodeEntry entry(std::string name, std::uint64_t parent, EntryKind kind = EntryKind::local_file()) {
  return {.name = std::move(name), .kind = std::move(kind), .parent = parent};
}

TEST(DriveInodeMap, EditsKeepChildrenConsistent) {
  InodeMap m;
  m.insert_linked(kRootInode, entry("", kRootInode, EntryKind::folder(std::nullopt)));
  m.insert_linked(2, entry("Work", kRootInode, EntryKind::folder("w")));
  m.insert_linked(3, entry("work", kRootInode, EntryKind::folder("v")));
  m.insert_linked(4, entry("a.txt", 2));
  m.insert_linked(5, entry("b.txt", 2));
  m.insert_linked(4, entry("a.txt", 2));  // again: listed once
  EXPECT_EQ(m.find(2)->children, (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(m.find(kRootInode)->children, (std::vector<std::uint64_t>{2, 3}));
  // Names differing in case only are different names.
  EXPECT_EQ(m.find_child(kRootInode, "work"), std::make_pair(true, std::uint64_t{3}));
  EXPECT_EQ(m.find_child(kRootInode, "WORK").first, false);
  EXPECT_EQ(m.find_child(99, "a.txt").first, false);
  // A move within the folder puts the inode last.
  m.move_entry(4, 2, "c.txt");
  EXPECT_EQ(m.find(2)->children, (std::vector<std::uint64_t>{5, 4}));
  m.move_entry(5, 3, "b.txt");
  EXPECT_EQ(m.find(3)->children, (std::vector<std::uint64_t>{5}));
  m.remove_subtree(2);
  EXPECT_EQ(m.find(4), nullptr);
  EXPECT_NE(m.find(5), nullptr);
  EXPECT_EQ(m.find(kRootInode)->children, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(m.folder_id(3), std::optional<std::string>("v"));
  EXPECT_EQ(m.folder_id(5), std::nullopt);
}

TEST(DriveSavedState, LoadingRule) {
  struct Case {
    SavedInodes stored;
    std::uint64_t next;
  } cases[] = {
      {{.next = 500}, 500},
      {{.next = 0}, 2},
      {{.next = 1}, 2},
      {{.next = 10, .map = {{"f:a", 40}, {"d:b", 7}}}, 41},
      // Numbers that only the disk or uploading maps still hold are not handed out again.
      {{.next = 10, .map = {{"f:a", 4}}, .disk = {{77, 3}}}, 78},
      {{.next = 10, .uploading = {{"x", 90}}}, 91},
  };
  for (const auto& c : cases) {
    auto s = SavedState::adopt(c.stored);
    EXPECT_EQ(s.inodes.next, c.next);
    EXPECT_EQ(s.reserved, c.next);
    EXPECT_FALSE(s.dirty);
  }
}

TEST(DriveSavedState, NumbersAreNeverHandedOutTwice) {
  auto s = SavedState::adopt({.next = 1000});
  EXPECT_EQ(s.inode_for_key("f:a"), 1000u);
  EXPECT_EQ(s.inode_for_key("f:a"), 1000u);
  EXPECT_TRUE(s.dirty);
  const auto saved = s.snapshot();
  EXPECT_EQ(saved.next, 1001u + kInodeReserve);
  EXPECT_FALSE(s.dirty);
  // Up to 2048 keyless numbers stay inside the reservation without asking for a save.
  for (int i = 0; i < 2048; ++i) s.fresh_inode();
  EXPECT_FALSE(s.dirty);
  s.fresh_inode();
  EXPECT_TRUE(s.dirty);
  // An unclean stop after fewer than 4096 numbers: the saved table starts past all of them.
  const auto last = s.fresh_inode();
  auto restarted = SavedState::adopt(saved);
  EXPECT_GT(restarted.fresh_inode(), last);

  // A key that left the tree loses its number for good.
  auto t = SavedState::adopt({.next = 10});
  const auto a = t.inode_for_key("f:a");
  t.inode_for_key("f:b");
  t.inodes.disk[a] = 4;
  t.inodes.uploading["a"] = a;
  t.dirty = false;
  t.prune({"f:b", "hint"});
  EXPECT_TRUE(t.dirty);
  EXPECT_TRUE(t.inodes.disk.empty());
  EXPECT_TRUE(t.inodes.uploading.empty());
  EXPECT_NE(t.inode_for_key("f:a"), a);
}

TEST(DriveSavedState, Promotion) {
  auto s = SavedState::adopt({.next = 10});
  const auto n = s.inode_for_key("f:local:1");
  s.inodes.uploading["local:1"] = n;
  s.dirty = false;
  s.promote("local:2", "srv2");  // unknown: nothing changes
  EXPECT_FALSE(s.dirty);
  s.promote("local:1", "srv1");
  EXPECT_TRUE(s.dirty);
  EXPECT_EQ(s.inodes.map.count("f:local:1"), 0u);
  EXPECT_EQ(s.inodes.map.at("f:srv1"), n);
  EXPECT_EQ(s.inodes.uploading.at("srv1"), n);
}

class DriveSavedTable : public ::testing::Test {
 protected:
  std::vector<std::uint8_t> key_ = std::vector<std::uint8_t>(32, 0x42);
  test_support::TempDir dir_;
  std::string path_ = dir_.file("user.db");
  store::Connection open() { return must(store::open(path_, key_)); }
};

TEST_F(DriveSavedTable, RoundTripsAndSurvivesARestart) {
  std::uint64_t a = 0, b = 0;
  {
    auto db = open();
    auto fresh = must(load_saved_inodes(db));  // nothing stored yet
    auto s = SavedState::adopt(fresh);
    a = s.inode_for_key("f:a");
    b = s.inode_for_key("d:b");
    s.inodes.disk[a] = 7;
    s.inodes.uploading["a"] = a;
    must(save_saved_inodes(db, s.snapshot()));
    const auto text = must(store::kv_get(db, "drive_inodes"));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("{\"next\":")) << *text;
    EXPECT_EQ(text->find(' '), std::string::npos);
  }
  auto db = open();  // a new process: the same numbers come back
  auto s = SavedState::adopt(must(load_saved_inodes(db)));
  EXPECT_EQ(s.inode_for_key("f:a"), a);
  EXPECT_EQ(s.inode_for_key("d:b"), b);
  EXPECT_EQ(s.inodes.disk.at(a), 7);
  EXPECT_EQ(s.inodes.uploading.at("a"), a);
  EXPECT_FALSE(s.dirty);
  EXPECT_GT(s.inode_for_key("f:new"), b);
}

TEST_F(DriveSavedTable, UnreadableTableStartsFresh) {
  auto db = open();
  for (const char* stored : {"not json", "{\"map\":{}}", "{\"next\":1,\"map\":{},\"next\":2}",
                             "{\"next\":\"x\",\"map\":{}}", ""}) {
    must(store::kv_set(db, "drive_inodes", stored));
    auto t = must(load_saved_inodes(db));
    EXPECT_TRUE(t.map.empty() && t.disk.empty() && t.uploading.empty()) << stored;
    EXPECT_GE(t.next, 1048576u) << stored;
    EXPECT_EQ(t.next % 1048576, 0u) << stored;
  }
  // Without "disk" and "uploading" a table reads with both empty.
  must(store::kv_set(db, "drive_inodes", R"({"next":9,"map":{"f:a":5}})"));
  auto t = must(load_saved_inodes(db));
  EXPECT_EQ(t.next, 9u);
  EXPECT_EQ(t.map.at("f:a"), 5u);
}

}  // namespace
}  // namespace quillmere::drive
