// File and folder rows: listings, cached names, purge stamps, restoring a purged file, deleting
// rows with their content, and emptying the trash.
#include <gtest/gtest.h>

#include "data_fixture.hpp"
#include "store/content.hpp"
#include "store/files.hpp"
#include "store/kv.hpp"

namespace quillmere::store {
namespace {

using testing::DataStore;
namespace fs = std::filesystem;

// "YYYY-MM-DDTHH:MM:SS", an optional fraction of 3, 6 or 9 digits, then "+00:00".
bool is_utc_stamp(const std::string& s) {
  // In this pattern a 'd' stands for one digit and the other characters stand for themselves.
  const std::string shape = "dddd-dd-ddTdd:dd:dd";
  // The 6 is the length of "+00:00". Checking the size first keeps s[i] in range in the loop and
  // stops the length passed to substr below from wrapping around.
  if (s.size() < shape.size() + 6 || !s.ends_with("+00:00")) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return false;
  }
  // What lies between the seconds and the offset: "2026-01-01T00:00:00.123+00:00" has 29
  // characters, and 29 - 19 - 6 = 4 leaves ".123".
  std::string frac = s.substr(shape.size(), s.size() - shape.size() - 6);
  if (frac.empty()) return true;
  // The sizes count the dot, so 4, 7 and 10 mean 3, 6 and 9 digits. A lone "." is refused here
  // too.
  if (frac[0] != '.' || (frac.size() != 4 && frac.size() != 7 && frac.size() != 10)) return false;
  return frac.find_first_not_of("0123456789", 1) == std::string::npos;
}

class StoreDataFiles : public DataStore {
 protected:
  // A failed read is recorded as a test failure before the empty list is returned, so a test that
  // expects an empty log cannot pass because of the error.
  std::vector<DeletionRow> log() {
    auto r = recent_deletions(db(), 100);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<DeletionRow>{};
  }
  // First column of the first row as text. A NULL column and a query without rows both come back
  // as nullopt, so a check for nullopt does not by itself prove that the row exists.
  std::optional<std::string> text(const std::string& query) {
    auto r = db().query_optional(query, [](Statement& s) { return s.opt_text(0); });
    EXPECT_TRUE(r) << query;
    return r && *r ? **r : std::nullopt;
  }
};

TEST_F(StoreDataFiles, ListingsSplitLiveAndTrashNewestFirst) {
  // The rows are inserted out of date order, so the listings have to sort them. 'old' holds a
  // one-byte inline blob, while 'gone' names a content file that is never written to disk.
  sql("INSERT INTO files(id,parent_id,headers_blob,size_bytes,created_at,version,keep_offline,"
      "content_ciphertext) VALUES ('old',NULL,'h1',5,'2026-01-01',3,0,x'00');"
      "INSERT INTO files(id,parent_id,headers_blob,size_bytes,created_at,keep_offline,name,"
      "content_type) VALUES ('new','p','h2',7,'2026-03-01',2,'n.txt','text/plain');"
      "INSERT INTO files(id,headers_blob,created_at,deleted_at) VALUES "
      "('bin','h3','2026-02-01','t');"
      "INSERT INTO files(id,headers_blob,created_at,deleted_at,server_purged_at,content_path,"
      "content_len) VALUES ('gone','h4','2026-04-01','t','t2','gone.pgp',9);"
      "INSERT INTO file_folders(id,parent_id,headers_blob,created_at,kind,keep_offline) VALUES "
      "('f2',NULL,'fh','2026-02-01','notesRoot',1),('f1','f2','fh','2026-01-01',NULL,0);"
      "INSERT INTO file_folders(id,headers_blob,created_at,deleted_at) VALUES "
      "('ft','fh','2025','t');");
  auto live = list_files(db(), false);
  ASSERT_TRUE(live) << live.error().chain();
  ASSERT_EQ(live->size(), 2u);
  const FileRow& n = (*live)[0];
  EXPECT_EQ(n.id, "new");
  EXPECT_EQ(n.parentId, "p");
  EXPECT_EQ(n.sizeBytes, 7);
  EXPECT_FALSE(n.hasContent);
  EXPECT_TRUE(n.keep);  // any mark other than 0
  EXPECT_EQ(n.name, "n.txt");
  EXPECT_EQ(n.contentType, "text/plain");
  const FileRow& o = (*live)[1];
  EXPECT_EQ(o.id, "old");
  EXPECT_FALSE(o.parentId);
  // The single zero byte of x'00' counts as content; the test is whether something is stored, not
  // what it holds.
  EXPECT_TRUE(o.hasContent);
  EXPECT_EQ(o.version, 3);
  EXPECT_FALSE(o.keep);
  EXPECT_FALSE(o.deletedAt);

  auto trash = list_files(db(), true);
  ASSERT_TRUE(trash);
  ASSERT_EQ(trash->size(), 2u);
  // Both trashed rows carry deleted_at 't'. 'gone' was created in April and 'bin' in February, so
  // 'gone' comes first.
  EXPECT_EQ((*trash)[0].id, "gone");
  // There is no gone.pgp in the blobs directory, so the flag reflects the row's columns and is no
  // proof that the bytes can be read.
  EXPECT_TRUE((*trash)[0].hasContent);
  EXPECT_EQ((*trash)[0].serverPurgedAt, "t2");
  EXPECT_EQ((*trash)[1].id, "bin");

  auto folders = list_file_folders(db());
  ASSERT_TRUE(folders);
  // The trashed 'ft' is left out. Unlike files, folders do not come newest first: f1, from
  // January, precedes f2, from February, although f2 was inserted first.
  ASSERT_EQ(folders->size(), 2u);
  EXPECT_EQ((*folders)[0].id, "f1");
  EXPECT_EQ((*folders)[0].parentId, "f2");
  EXPECT_FALSE((*folders)[0].keep);
  EXPECT_EQ((*folders)[1].kind, "notesRoot");
  EXPECT_TRUE((*folders)[1].keep);

  auto state = query_file_version_state(db(), "old");
  ASSERT_TRUE(state);
  // The pair is the version followed by whether content is stored.
  EXPECT_EQ(*state, std::pair(std::int64_t{3}, true));
  // An unknown id makes this result test false, while file_headers_blob below succeeds for an
  // unknown id and holds nullopt. Callers have to tell the two conventions apart.
  EXPECT_FALSE(query_file_version_state(db(), "nope"));
  EXPECT_EQ(file_parent_id(db(), "new").value(), "p");
  EXPECT_EQ(file_parent_id(db(), "old").value(), std::nullopt);
  EXPECT_EQ(file_headers_blob(db(), "nope").value(), std::nullopt);
  EXPECT_EQ(file_folder_headers_blob(db(), "f1").value(), "fh");
}

TEST_F(StoreDataFiles, CachedNamesFollowTheHeaders) {
  // The columns hold distinct short values, so that joining them in one string below shows which
  // were kept and which were replaced.
  sql("INSERT INTO files(id,parent_id,headers_blob,size_bytes,created_at,deleted_at,version,"
      "keep_offline,server_purged_at,name,content_type) VALUES "
      "('local:1','p','H',1,'c0','d0',4,1,NULL,'a.txt','text/plain');");
  // Puts 32 bytes at the temporary path the store gives for this id. upsert_local_file takes that
  // path as the source of the new content, so the file must be written before the call.
  auto temp_for = [&](std::uint8_t seed) {
    auto t = content_temp_path(db(), "local:1");
    EXPECT_TRUE(t);
    write_file(*t, pattern(32, seed));
    return *t;
  };
  // Same headers: the cached name survives; every kept column stays.
  ASSERT_TRUE(upsert_local_file(db(), "local:1", std::string("q"), "H", 32, "c1", temp_for(1)));
  EXPECT_EQ(file_name(db(), "local:1").value(), "a.txt");
  // Reads as c0, d0, 4, 1, q: the "c1" passed in does not replace the creation date, and the
  // deletion stamp, version and mark stay, while the parent comes from the call. A NULL in any of
  // them would make the whole string NULL and fail the check.
  EXPECT_EQ(text("SELECT created_at||deleted_at||version||keep_offline||parent_id FROM files"),
            "c0d041q");
  EXPECT_EQ(read_file_content(db(), "local:1").value(), pattern(32, 1));
  // New headers: name and type are dropped.
  ASSERT_TRUE(upsert_local_file(db(), "local:1", std::nullopt, "H2", 32, "c1", temp_for(2)));
  EXPECT_EQ(file_name(db(), "local:1").value(), std::nullopt);
  EXPECT_EQ(text("SELECT content_type FROM files"), std::nullopt);
  EXPECT_EQ(read_file_content(db(), "local:1").value(), pattern(32, 2));

  // Fills the name again, so that the next step has something to clear.
  ASSERT_TRUE(set_file_manifest(db(), "local:1", "b.txt", "text/x"));
  EXPECT_EQ(file_name(db(), "local:1").value(), "b.txt");
  ASSERT_TRUE(set_file_headers(db(), "local:1", "H2"));  // same blob, still cleared
  // This differs from the upsert above, which keeps the name when the headers are unchanged.
  // Setting the headers directly drops it even for an identical blob.
  EXPECT_EQ(file_name(db(), "local:1").value(), std::nullopt);

  // A brand-new local file whose content cannot be committed keeps no content.
  auto r = upsert_local_file(db(), "local:2", std::nullopt, "H", 1, "c", dir_ / "missing.tmp");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "stat " + (dir_ / "missing.tmp").string());
  // The failed call still leaves a row for local:2, and its state says that no content is stored.
  EXPECT_FALSE(query_file_version_state(db(), "local:2")->second);

  sql("INSERT INTO file_folders(id,headers_blob,created_at) VALUES ('fo','x','c');");
  ASSERT_TRUE(set_file_folder_manifest(db(), "fo", "y", "Name", std::nullopt));
  ASSERT_TRUE(set_file_folder_parent(db(), "fo", std::string("top")));
  // The kind was given as nullopt. COALESCE turns it into '-', since a bare NULL would swallow the
  // other three values.
  EXPECT_EQ(text("SELECT headers_blob||name||parent_id||COALESCE(kind,'-') FROM file_folders"),
            "yNametop-");
}

TEST_F(StoreDataFiles, PurgeStampsOnce) {
  sql("INSERT INTO files(id,headers_blob,created_at,deleted_at,server_purged_at) VALUES "
      "('live','h','c',NULL,NULL),('bin','h','c','earlier',NULL),('done','h','c','d','p');");
  // The return value is the number of rows changed. A row that is already stamped and an id that
  // does not exist both give 0 and are not errors.
  struct Case {
    const char* id;
    std::int64_t changed;
  } cases[] = {{"live", 1}, {"bin", 1}, {"done", 0}, {"missing", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(mark_file_server_purged(db(), c.id).value(), c.changed) << c.id;

  auto stamp = text("SELECT server_purged_at FROM files WHERE id='live'");
  ASSERT_TRUE(stamp);
  // The stamp is taken from the clock, so its shape is checked rather than its value.
  EXPECT_TRUE(is_utc_stamp(*stamp)) << *stamp;
  // A live row is moved to the trash by the same call, with one stamp shared by both columns.
  // 'bin' below keeps the earlier date it already had.
  EXPECT_EQ(text("SELECT deleted_at FROM files WHERE id='live'"), stamp);
  EXPECT_EQ(text("SELECT deleted_at FROM files WHERE id='bin'"), "earlier");
  EXPECT_EQ(text("SELECT server_purged_at||deleted_at FROM files WHERE id='done'"), "pd");
}

TEST_F(StoreDataFiles, RestoringAPurgedFileMovesItsContentToANewRow) {
  // The mark 1 and the name 'n' on 'old' are there to show that the restored row does not inherit
  // them. 'bare' has the same purge stamps but no content.
  sql("INSERT INTO files(id,parent_id,headers_blob,size_bytes,created_at,deleted_at,"
      "server_purged_at,keep_offline,name) VALUES "
      "('old','p','H',123,'c','d','s',1,'n'),('bare','p','H',1,'c','d','s',0,NULL);");
  auto none = clone_purged_file(db(), "bare", "fresh");
  ASSERT_FALSE(none);
  EXPECT_EQ(error_text(none.error()),
            "this file's contents were never downloaded to this device, so it cannot be restored");
  // The refusal comes without leaving a half-made row under the new id.
  EXPECT_EQ(count("SELECT count(*) FROM files WHERE id='fresh'"), 0);

  // One byte above the inline limit puts the content in a file of its own, so the restore has to
  // carry a file over as well as a row.
  auto big = pattern(CONTENT_INLINE_MAX + 1, 7);
  ASSERT_TRUE(set_file_content(db(), "old", big));
  auto cloned = clone_purged_file(db(), "old", "new");
  ASSERT_TRUE(cloned) << cloned.error().chain();
  EXPECT_EQ(cloned->id, "new");
  EXPECT_EQ(cloned->parent_id, "p");
  EXPECT_EQ(cloned->headers_blob, "H");
  // The size is copied from the old row's size_bytes, not measured from the content, which has a
  // different length here.
  EXPECT_EQ(cloned->size_bytes, 123);
  EXPECT_EQ(count("SELECT count(*) FROM files WHERE id='old'"), 0);
  // The new row is live and unpurged, has mark 0 and has no cached name. Each '-' stands for a
  // NULL.
  EXPECT_EQ(text("SELECT COALESCE(deleted_at,'-')||COALESCE(server_purged_at,'-')||keep_offline||"
                 "COALESCE(name,'-') FROM files WHERE id='new'"),
            "--0-");
  EXPECT_EQ(read_file_content(db(), "new").value(), big);
  // Content files are named after the row id. A single entry shows that neither old.pgp nor a
  // temporary file stays behind.
  EXPECT_EQ(blob_entries(), std::vector<std::string>{"new.pgp"});
  auto entries = log();
  // One entry covers the successful restore; the refused attempt on 'bare' logged nothing.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].what, "file");
  EXPECT_EQ(entries[0].rows, 1);
  EXPECT_EQ(entries[0].reason, "user_action");
  EXPECT_EQ(entries[0].detail, "old restored as new (re-uploaded to the server)");
}

TEST_F(StoreDataFiles, AFailedRestoreLeavesThePurgedFileWhole) {
  sql("INSERT INTO files(id,headers_blob,created_at,deleted_at,server_purged_at) VALUES "
      "('old','H','c','d','s');");
  auto big = pattern(CONTENT_INLINE_MAX + 1, 8);
  ASSERT_TRUE(set_file_content(db(), "old", big));
  // The last step fails: nothing of the restore may remain.
  sql("CREATE TEMP TRIGGER keep_old BEFORE DELETE ON main.files BEGIN "
      "SELECT RAISE(ABORT, 'interrupted'); END;");
  // The trigger aborts the delete of the old row, by which time the new row and its content may
  // already be in place. The checks below need all of that undone, including the file name and the
  // log entry.
  ASSERT_FALSE(clone_purged_file(db(), "old", "new"));
  EXPECT_EQ(count("SELECT count(*) FROM files"), 1);
  EXPECT_EQ(read_file_content(db(), "old").value(), big);
  EXPECT_EQ(blob_entries(), std::vector<std::string>{"old.pgp"});
  EXPECT_TRUE(log().empty());
  // With the trigger gone, the next failure can come only from the missing content file.
  sql("DROP TRIGGER temp.keep_old;");

  // The content file vanished from disk: a clear failure, and the purged row stays.
  fs::remove(blobs() / "old.pgp");
  auto gone = clone_purged_file(db(), "old", "new");
  ASSERT_FALSE(gone);
  EXPECT_EQ(error_text(gone.error()),
            "this file's stored contents are missing from this device, so it cannot be restored");
  EXPECT_EQ(count("SELECT count(*) FROM files WHERE id='old' AND server_purged_at='s'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM files WHERE id='new'"), 0);
  EXPECT_TRUE(log().empty());
}

TEST_F(StoreDataFiles, DeletingRowsTakesTheirContentAndLogsOnce) {
  add_file("gone");
  // Deleting an id that does not exist succeeds, and writes no log entry because no row went.
  auto r = delete_file_row(db(), "nothing", DeletionReason::Replace);
  ASSERT_TRUE(r);
  EXPECT_TRUE(log().empty());
  ASSERT_TRUE(set_file_content(db(), "gone", pattern(CONTENT_INLINE_MAX + 1, 1)));
  ASSERT_TRUE(delete_file_row(db(), "gone", DeletionReason::Replace));
  EXPECT_TRUE(blob_entries().empty());
  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].reason, "replace");
  EXPECT_EQ(entries[0].detail, "gone");

  // A content file that cannot be removed keeps the row.
  add_file("stuck");
  ASSERT_TRUE(set_file_content(db(), "stuck", pattern(CONTENT_INLINE_MAX + 1, 2)));
  fs::remove(blobs() / "stuck.pgp");
  // A directory with something in it now sits at the content file's path, and a plain remove
  // cannot delete that. The row has to stay, since its content could not be cleared away.
  fs::create_directories(blobs() / "stuck.pgp" / "x");
  auto stuck = delete_file_row(db(), "stuck", DeletionReason::UserAction);
  ASSERT_FALSE(stuck);
  // Only the start of the message is compared, because the rest is the system's own error text.
  EXPECT_TRUE(error_text(stuck.error())
                  .starts_with("remove content file " + (blobs() / "stuck.pgp").string() + ": "));
  EXPECT_EQ(count("SELECT count(*) FROM files WHERE id='stuck'"), 1);
}

TEST_F(StoreDataFiles, EmptyingTheTrash) {
  EXPECT_EQ(empty_file_trash(db()).value(), 0);
  EXPECT_TRUE(log().empty());
  // Neither opening the store nor emptying an empty trash creates the blobs directory.
  EXPECT_FALSE(fs::exists(blobs()));

  for (const char* id : {"t1", "t2", "live"}) add_file(id);
  ASSERT_TRUE(set_file_content(db(), "t1", pattern(CONTENT_INLINE_MAX + 1, 1)));
  // Ten bytes, against a content file for 't1', so the trash holds both forms of storage.
  ASSERT_TRUE(set_file_content(db(), "t2", pattern(10, 1)));
  ASSERT_TRUE(set_file_content(db(), "live", pattern(CONTENT_INLINE_MAX + 1, 2)));
  sql("UPDATE files SET deleted_at='x' WHERE id IN ('t1','t2');"
      "INSERT INTO file_folders(id,headers_blob,created_at,deleted_at) VALUES ('fd','h','c','x');");
  // Two files are counted. The trashed folder is neither counted nor removed, as the check on
  // file_folders below shows.
  EXPECT_EQ(empty_file_trash(db()).value(), 2);
  EXPECT_EQ(blob_entries(), std::vector<std::string>{"live.pgp"});
  EXPECT_EQ(count("SELECT count(*) FROM file_folders"), 1);
  auto entries = log();
  // The whole batch makes one entry with a row count of 2, not one entry per file.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rows, 2);
  EXPECT_EQ(entries[0].detail, "local file trash emptied by the user");
}

}  // namespace
}  // namespace quillmere::store
