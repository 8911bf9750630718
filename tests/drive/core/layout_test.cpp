// The drive's layout from a tree snapshot: top-level choice, notice file, notes area, clashes,
// view-only marks, and stable numbers across layouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive/core/layout.hpp"
#include "drive/core/names.hpp"
#include "must.hpp"

namespace quillmere::drive {
namespace {

using testing::must;

TreeFolder folder(std::string id, std::string name, std::optional<std::string> parent = {},
                  std::optional<std::string> kind = {}) {
  return {.id = std::move(id),
          .name = std::move(name),
          .parent_id = std::move(parent),
          .kind = std::move(kind)};
}
TreeFile file(std::string id, std::string name, std::optional<std::string> parent,
              std::int64_t version = 1) {
  return {.id = std::move(id),
          .name = std::move(name),
          .created_at = "2025-01-31T09:05:07.123Z",
          .parent_id = std::move(parent),
          .size = 10,
          .version = version};
}

// "name" for each child of the inode, in order; "name/" for folders.
std::vector<std::string> listing(const InodeMap& m, std::uint64_t inode) {
  std::vector<std::string> out;
  for (auto c : m.find(inode)->children) {
    const auto* e = m.find(c);
    out.push_back(e->name + (e->kind.is_folder() ? "/" : ""));
  }
  return out;
}

const auto kNow = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);

struct Layout {
  SavedState saved;
  InodeMap run(const std::vector<std::string>& chosen, const std::vector<TreeFolder>& folders,
               const std::vector<TreeFile>& files) {
    return layout_tree(chosen, folders, files, saved, kNow);
  }
};

const std::vector<TreeFolder> kFolders = {
    folder("w1", "Work"),
    folder("w2", "work"),
    folder("w3", "Work"),
    folder("sub", "Sub", "w1"),
    folder("vault", "Vault"),
    folder("vsub", "Inner", "vault"),
    folder("notes", "Notes", {}, "notesRoot"),
    folder("ab", "a.b", "w2"),
};
const std::vector<TreeFile> kFiles = {file("f1", "plan.txt", "w1"),   file("f2", "a.b", "w2"),
                                      file("f3", "deep.txt", "sub"),  file("f4", "root.txt", {}),
                                      file("f5", ".env", "w2"),       file("f6", ".env", "w2"),
                                      file("f7", "inner.txt", "vsub")};

TEST(DriveLayout, NoticeFileWhenNothingUsableIsChosen) {
  Layout l;
  for (const auto& chosen : std::vector<std::vector<std::string>>{
           {}, {"unknown"}, {"vault", "vsub", "notes"}, {"", "unknown"}}) {
    auto m = l.run(chosen, kFolders, kFiles);
    ASSERT_EQ(listing(m, kRootInode), std::vector<std::string>{std::string(kNoticeName)});
    const auto hint = m.find(kRootInode)->children[0];
    EXPECT_EQ(hint, l.saved.inode_for_key("hint"));  // the same inode every time
    EXPECT_EQ(m.find(hint)->size, kNoticeSize);
    EXPECT_TRUE(m.find(hint)->kind.is_hint());
    EXPECT_EQ(m.find(kRootInode)->kind.folder_id, std::nullopt);
  }
}

TEST(DriveLayout, TopLevelFolders) {
  Layout l;
  // Work and work are two names; the two folders named Work are numbered in chosen order.
  auto m = l.run({"w3", "w2", "w1", "sub"}, kFolders, kFiles);
  EXPECT_EQ(listing(m, kRootInode), (std::vector<std::string>{"Work/", "work/", "Work (2)/"}));
  const auto w3 = l.saved.inode_for_key("d:w3");
  const auto w1 = l.saved.inode_for_key("d:w1");
  EXPECT_EQ(m.find(w3)->name, "Work");
  EXPECT_EQ(m.find(w1)->name, "Work (2)");
  // The chosen subfolder shows only inside its chosen parent.
  EXPECT_EQ(listing(m, w1), (std::vector<std::string>{"Sub/", "plan.txt"}));
  // A folder and a file of one name, and two files of one name, get numbered forms.
  const auto w2 = l.saved.inode_for_key("d:w2");
  EXPECT_EQ(listing(m, w2), (std::vector<std::string>{"a.b/", ".env", ".env (2)", "a (2).b"}));

  // One chosen folder fills the root directly and gives the root its id.
  auto one = l.run({"w1"}, kFolders, kFiles);
  EXPECT_EQ(listing(one, kRootInode), (std::vector<std::string>{"Sub/", "plan.txt"}));
  EXPECT_EQ(one.find(kRootInode)->kind.folder_id, std::optional<std::string>("w1"));
  // The numbers stay with their items from one layout to the next.
  EXPECT_EQ(one.find_child(kRootInode, "plan.txt").second, m.find_child(w1, "plan.txt").second);
}

TEST(DriveLayout, WholeRootLeavesOutTheNotesArea) {
  Layout l;
  auto m = l.run({""}, kFolders, kFiles);
  EXPECT_EQ(m.find(kRootInode)->kind.folder_id, std::optional<std::string>(""));
  EXPECT_EQ(listing(m, kRootInode),
            (std::vector<std::string>{"Work/", "work/", "Work (2)/", "root.txt"}));
  auto [found, ino] = m.find_child(kRootInode, "root.txt");
  ASSERT_TRUE(found);
  EXPECT_EQ(m.find(ino)->mtime, parse_stored_time("2025-01-31T09:05:07.123Z"));
}

TEST(DriveLayout, SharedFilesAndViewOnlyMarks) {
  std::vector<TreeFolder> folders = {folder("ro", "Read only"), folder("kid", "Kid", "ro"),
                                     folder("rw", "Mine")};
  std::vector<TreeFile> files = {file("s1", "from a friend.pdf", "shared-files"),
                                 file("k1", "kid.txt", "kid"), file("m1", "mine.txt", "rw"),
                                 file("m2", "locked.txt", "rw")};
  auto shares = must(records::parse_value(
      R"({"folders":{"ro":{"writable":false},"kid":{"writable":true},"rw":{"writable":"no"}},)"
      R"("files":{"m2":{"writable":false}}})"));
  mark_view_only(shares, folders, files);
  EXPECT_TRUE(folders[0].view_only);
  EXPECT_TRUE(folders[1].view_only);  // inherits from its parent despite its own entry
  EXPECT_FALSE(folders[2].view_only);
  EXPECT_TRUE(files[1].view_only);
  EXPECT_FALSE(files[2].view_only);
  EXPECT_TRUE(files[3].view_only);
  ASSERT_EQ(folders.size(), 4u);
  EXPECT_EQ(folders[3].name, kSharedFilesName);

  Layout l;
  auto m = l.run({"shared-files", "ro"}, folders, files);
  EXPECT_EQ(listing(m, kRootInode),
            (std::vector<std::string>{"Files shared with me/", "Read only/"}));
  EXPECT_TRUE(m.is_view_only(l.saved.inode_for_key("d:ro")));
  EXPECT_TRUE(m.is_view_only(l.saved.inode_for_key("f:k1")));
  EXPECT_TRUE(m.is_shared_files(l.saved.inode_for_key("d:shared-files")));
  // One view-only folder at the root makes the root view-only.
  auto one = l.run({"ro"}, folders, files);
  EXPECT_TRUE(one.is_view_only(kRootInode));
}

TEST(DriveLayout, StoredTimes) {
  using namespace std::chrono;
  const auto base = sys_days(year(2025) / 1 / 31) + hours(9) + minutes(5) + seconds(7);
  EXPECT_EQ(parse_stored_time("2025-01-31T09:05:07Z"), base);
  EXPECT_EQ(parse_stored_time("2025-01-31T09:05:07.5Z"), base + milliseconds(500));
  EXPECT_EQ(parse_stored_time("2025-01-31T10:05:07+01:00"), base);
  EXPECT_EQ(parse_stored_time("2025-01-31 09:05:07"), base);
  for (const char* bad : {"", "yesterday", "2025-01-31", "2025-02-30T00:00:00Z",
                          "2025-01-31T09:05:07", "2025-01-31T09:05:07Zjunk"})
    EXPECT_EQ(parse_stored_time(bad), std::nullopt) << bad;
  // A file with an unreadable time shows 1970.
  Layout l;
  auto f = file("t", "t.txt", {});
  f.created_at = "garbage";
  auto m = l.run({""}, {}, {f});
  EXPECT_EQ(m.find(m.find(kRootInode)->children[0])->mtime, system_clock::time_point{});
}

}  // namespace
}  // namespace quillmere::drive
