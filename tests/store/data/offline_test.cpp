// Keep-offline selection and content retention over a folder tree with marked, trashed, nested,
// notes-root and cyclic folders.
#include <gtest/gtest.h>

#include <set>

#include "data_fixture.hpp"
#include "store/content.hpp"
#include "store/kv.hpp"
#include "store/offline.hpp"

namespace quillmere::store {
namespace {

using testing::DataStore;

// Lets a check ignore order. It also hides duplicates, so where those matter the size of the list
// is compared separately.
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

class StoreDataOffline : public DataStore {
 protected:
  // K is marked, K1 lies below it and the trashed K2 below K1; the trashed T is marked, with
  // the live T1 below it; N is the notes root; C1 and C2 are each other's parent; U is unkept.
  void folders() {
    sql("INSERT INTO "
        "file_folders(id,parent_id,headers_blob,created_at,deleted_at,kind,keep_offline)"
        " VALUES ('K',NULL,'h','1',NULL,NULL,1),('K1','K','h','2',NULL,NULL,0),"
        "('K2','K1','h','3','x',NULL,0),('T',NULL,'h','4','x',NULL,1),('T1','T','h','5',NULL,NULL,"
        "0),"
        "('N',NULL,'h','6',NULL,'notesRoot',0),('C1','C2','h','7',NULL,NULL,1),"
        "('C2','C1','h','8',NULL,NULL,0),('U',NULL,'h','9',NULL,NULL,0);");
  }
  // A null parent is bound as SQL NULL, which places the file at the root. The parent is not
  // checked against file_folders, so ids without a folder row work too.
  void file(const std::string& id, const char* parent, int keep, bool trashed = false) {
    auto r = db().execute(
        "INSERT INTO files(id,parent_id,headers_blob,created_at,keep_offline,deleted_at) "
        "VALUES(?1,?2,'h','c',?3,?4)",
        id, parent ? std::optional<std::string>(parent) : std::nullopt, std::int64_t{keep},
        trashed ? std::optional<std::string>("x") : std::nullopt);
    ASSERT_TRUE(r) << r.error().chain();
  }
};

TEST_F(StoreDataOffline, KeepSpecFromMarksFoldersAndSetting) {
  folders();
  file("f-u1", "U", 1);
  file("f-u2", "U", 1);
  file("f-root", nullptr, 1);
  // "shared-files" and "shared-with-me" have no row in file_folders. Marked files under them are
  // still selected, but these parents are not in the scan list below.
  file("f-shared", "shared-files", 1);
  file("f-with-me", "shared-with-me", 1);
  file("f-in-k", "K", 1);
  file("f-plain", "K", 0);
  file("f-trashed", "T1", 1, true);

  auto selection = kept_file_ids(db());
  ASSERT_TRUE(selection) << selection.error().chain();
  EXPECT_FALSE(selection->all);
  // K brings in K1 and, through it, the trashed K2. N counts by its kind, without a mark. T is
  // marked but trashed, so neither it nor T1 is kept. C1 brings in C2, and the walk must stop
  // there instead of following the cycle.
  const std::set<std::string> kept = {"K", "K1", "K2", "N", "C1", "C2"};
  EXPECT_EQ(as_set(selection->folders), kept);
  // Catches a folder listed twice, as could happen when the cycle leads back to C1.
  EXPECT_EQ(selection->folders.size(), kept.size());
  // This list follows each file's own mark: f-in-k is in it, while f-plain, unmarked in the same
  // kept folder, is not. The trashed file is left out despite its mark.
  EXPECT_EQ(as_set(selection->files),
            (std::set<std::string>{"f-u1", "f-u2", "f-root", "f-shared", "f-with-me", "f-in-k"}));
  // The kept folders first, then the one unkept folder holding kept files, once.
  ASSERT_EQ(selection->scan.size(), kept.size() + 1);
  EXPECT_EQ(std::vector<std::string>(selection->scan.begin(), selection->scan.begin() + 6),
            selection->folders);
  EXPECT_EQ(selection->scan.back(), "U");
  // The root has no folder id to put in the list, so it gets a flag; f-root is the marked file
  // without a parent.
  EXPECT_TRUE(selection->scanRoot);

  struct Case {
    std::optional<std::string> value;
    bool all;
  } cases[] = {{"1", true}, {"0", false}, {"yes", false}, {"11", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    // Clears the previous case's value, so that the last case really runs without the setting.
    sql("DELETE FROM kv WHERE key='files_download_all'");
    if (c.value) {
      ASSERT_TRUE(kv_set(db(), "files_download_all", *c.value));
    }
    auto s = kept_file_ids(db());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->all, c.all) << c.value.value_or("(none)");
    // The setting changes only the flag. The six marked files are listed whichever way it is set.
    EXPECT_EQ(s->files.size(), 6u);
  }
}

TEST_F(StoreDataOffline, FilesNeedingContent) {
  folders();
  file("marked", "U", 1);
  file("in-k", "K", 0);
  file("deep", "K2", 0);
  file("loose", "U", 0);
  file("has", "K", 1);
  file("binned", "K", 1, true);
  ASSERT_TRUE(set_file_content(db(), "has", pattern(4, 1)));

  // With true, a file needs its own mark or a kept folder above it; "deep" qualifies through the
  // trashed K2 below K. "has" already holds content and "binned" is trashed, so both are missing
  // from either list.
  EXPECT_EQ(as_set(files_needing_content(db(), 100, true).value()),
            (std::set<std::string>{"marked", "in-k", "deep"}));
  EXPECT_EQ(as_set(files_needing_content(db(), 100, false).value()),
            (std::set<std::string>{"marked", "in-k", "deep", "loose"}));
  // A limit of 0 means no files, not no limit.
  EXPECT_TRUE(files_needing_content(db(), 0, false).value().empty());
  // Four files qualify and two are returned. Which two is left open, so only the number is
  // checked.
  EXPECT_EQ(files_needing_content(db(), 2, false).value().size(), 2u);
}

TEST_F(StoreDataOffline, DropKeepsWhatTheUserKeepsAndTheLastCopies) {
  folders();
  auto drop = drop_unkept_content(db());
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->files, 0u);
  EXPECT_EQ(drop->bytes, 0);

  // The sizes all differ, so the byte total checked below also tells which contents were dropped.
  struct Case {
    const char* id;
    const char* parent;
    int keep;
    std::size_t size;
    bool dropped;
  } cases[] = {
      {"marked", "U", 1, 11, false},
      {"in-kept-folder", "K1", 0, 12, false},
      {"local:new", "U", 0, 13, false},
      {"queued-upload", "U", 0, 14, false},
      {"queued-replace", nullptr, 0, 15, false},
      {"purged", "U", 0, 16, false},
      {"trashed", "U", 0, 17, true},
      {"plain", nullptr, 0, 18, true},
      {"big", "U", 0, CONTENT_INLINE_MAX + 1, true},
  };
  for (const auto& c : cases) {
    file(c.id, c.parent, c.keep);
    ASSERT_TRUE(set_file_content(db(), c.id, pattern(c.size, 1)));
  }
  // Queued uploads and replacements protect the file their payload names, and o1 has odd spacing
  // and a second key to show that the JSON is really parsed. Broken JSON in o3 and a missing id in
  // o5 must not make the drop fail. o4 names "plain" but is a mail operation, so it protects
  // nothing.
  sql("UPDATE files SET deleted_at='x', server_purged_at='y' WHERE id='purged';"
      "UPDATE files SET deleted_at='x' WHERE id='trashed';"
      "INSERT INTO outbox(op_id,kind,payload_json,created_at) VALUES "
      "('o1','file_upload','{\"name\":\"a\", \"id\" : \"queued-upload\"}','1'),"
      "('o2','file_blob_replace','{\"id\":\"queued-replace\"}','2'),"
      "('o3','file_upload','not json {','3'),"
      "('o4','mail_send','{\"id\":\"plain\"}','4'),"
      "('o5','file_upload','{\"name\":\"no id\"}','5');");

  drop = drop_unkept_content(db());
  ASSERT_TRUE(drop) << drop.error().chain();
  EXPECT_EQ(drop->files, 3u);
  // The dropped contents are "trashed", "plain" and "big". The purged file is in the trash as
  // well, yet it keeps its content.
  EXPECT_EQ(drop->bytes, static_cast<std::int64_t>(17 + 18 + CONTENT_INLINE_MAX + 1));
  for (const auto& c : cases) {
    auto content = read_file_content(db(), c.id);
    ASSERT_TRUE(content);
    EXPECT_EQ(!*content, c.dropped) << c.id;
  }
  // Each dropped row is left with no content columns at all.
  EXPECT_EQ(
      count("SELECT count(*) FROM files WHERE (content_path IS NULL) <> (content_len IS NULL) "
            "OR (content_ciphertext IS NOT NULL AND content_path IS NOT NULL)"),
      0);
  EXPECT_TRUE(blob_entries().empty());
}

TEST_F(StoreDataOffline, AFailedDropKeepsRowsAndFilesTogether) {
  file("big", nullptr, 0);
  file("after", nullptr, 0);
  // Both contents are stored before the trigger exists, because it would block the update of
  // 'after'.
  ASSERT_TRUE(set_file_content(db(), "big", pattern(CONTENT_INLINE_MAX + 1, 2)));
  ASSERT_TRUE(set_file_content(db(), "after", pattern(9, 3)));
  // Clearing the second row fails, so the whole batch is rolled back ...
  sql("CREATE TEMP TRIGGER stuck BEFORE UPDATE ON main.files WHEN OLD.id='after' BEGIN "
      "SELECT RAISE(ABORT, 'interrupted'); END;");
  ASSERT_FALSE(drop_unkept_content(db()));
  // ... and the first file's content file is still there for its row.
  EXPECT_EQ(read_file_content(db(), "big").value(), pattern(CONTENT_INLINE_MAX + 1, 2));
  // If content files were removed before the database change was final, the rollback would bring
  // back a row whose file is gone.
  EXPECT_EQ(read_file_content(db(), "after").value(), pattern(9, 3));
  sql("DROP TRIGGER temp.stuck;");
  auto drop = drop_unkept_content(db());
  ASSERT_TRUE(drop) << drop.error().chain();
  // The failed attempt left nothing half done, so the second one finds both files and drops them.
  EXPECT_EQ(drop->files, 2u);
  EXPECT_TRUE(blob_entries().empty());
}

}  // namespace
}  // namespace quillmere::store
