// Mail accounts and folders: the own mailbox, listings with unread counts, folder removal and
// pruning, UIDs, purge stamps and the unread inbox list.
#include <gtest/gtest.h>

#include <map>

#include "store/fixture.hpp"
#include "store/store.hpp"
#include "support/must.hpp"

namespace quillmere::store {
namespace {

using testing::StoreTest;

// Checks the account, folder and message functions of the store on a database that holds the own
// mailbox from the start. Rows come from the fixture's add helpers, and direct SQL sets further
// columns such as deleted_at, flag and share_json. A test then compares what the store function
// returns, or reads the tables and the deletion log to see what was left. A message with
// deleted_at set stays as a row: unread counts and pruning pass over it, while the highest UID and
// the purge stamps take it in.
TEST_F(StoreTest, OwnMailboxOnFirstOpenAndUnchangedAfter) {
  auto accounts = list_accounts(db_);
  ASSERT_TRUE(accounts) << accounts.error().chain();
  ASSERT_EQ(accounts->size(), 1u);
  const auto& own = (*accounts)[0];
  EXPECT_EQ(own.id, "quillmere");
  EXPECT_EQ(own.label, "Quillmere");
  EXPECT_EQ(own.address, "");
  EXPECT_EQ(own.kind, "quillmere");
  EXPECT_FALSE(own.locked);
  EXPECT_TRUE(own.listed);
  EXPECT_EQ(own.share, std::nullopt);
  std::vector<std::string> ids;
  for (const auto& f : own.folders) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"inbox", "unread", "flagged", "sent", "junk", "blocked",
                                           "trash"}));
  EXPECT_EQ(own.folders[2].glyph, "flag");

  ASSERT_TRUE(db_.execute("UPDATE folders SET name='renamed', unread=9 WHERE id='sent'"));
  ASSERT_TRUE(ensure_own_mailbox(db_));
  ASSERT_TRUE(ensure_own_mailbox(db_));
  // Two more calls leave seven folders, so repeating the setup adds no duplicates.
  EXPECT_EQ(count("SELECT count(*) FROM folders"), 7);
  // Name and count are joined in one string: renamed9 has gone back to Sent0, so the call restores
  // a built-in folder's values as well.
  EXPECT_EQ(text_of("SELECT name || unread FROM folders WHERE id='sent'"), "Sent0");
}

TEST_F(StoreTest, AccountListingReadsEveryColumn) {
  // ext goes in before s and bad, so its last place in the listing cannot come from insertion
  // order.
  add_account("ext", "external");
  add_account("s");
  ASSERT_TRUE(db_.execute(
      "UPDATE accounts SET locked=1, locked_unread=4, shared_with='a,,b,', granted_by='g',"
      " share_json=?1, listed=0, holder='h', suspended=7 WHERE id='s'",
      account_share_json({"sh", 3, "ab12", "-----BEGIN"})));
  add_account("bad");
  ASSERT_TRUE(db_.execute("UPDATE accounts SET share_json='{nope' WHERE id='bad'"));
  auto accounts = must(list_accounts(db_));
  ASSERT_EQ(accounts.size(), 4u);
  // Service mailboxes first, in insertion order, then the others.
  EXPECT_EQ(accounts[0].id, "quillmere");
  EXPECT_EQ(accounts[1].id, "s");
  EXPECT_EQ(accounts[2].id, "bad");
  EXPECT_EQ(accounts[3].id, "ext");
  const auto& s = accounts[1];
  EXPECT_TRUE(s.locked);
  EXPECT_EQ(s.lockedUnread, 4);
  // Splitting a,,b, at the commas also gives two empty parts, which are dropped.
  EXPECT_EQ(s.sharedWith, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.grantedBy, "g");
  EXPECT_EQ(s.share, (AccountShare{"sh", 3, "ab12", "-----BEGIN"}));
  EXPECT_FALSE(s.listed);
  EXPECT_EQ(s.holder, "h");
  EXPECT_TRUE(s.suspended);
  EXPECT_TRUE(accounts[3].sharedWith.empty());
  EXPECT_EQ(accounts[2].share, std::nullopt);  // unreadable share: none, not an error

  // A column of the wrong kind fails the whole listing.
  ASSERT_TRUE(db_.execute("UPDATE accounts SET locked_unread='many' WHERE id='s'"));
  // SQLite keeps the word as text because it cannot be turned into a number, so the update
  // succeeds and the typed read fails. A malformed share_json costs just that account its share;
  // this error ends the listing.
  auto broken = list_accounts(db_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), kColumnTypeCode);
}

TEST_F(StoreTest, FolderUnreadCountsFollowTheGlyph) {
  // custom-b goes in first at the same position, 1000, so the name has to decide that custom-a is
  // listed before it.
  add_folder("custom-b", "quillmere", "folder", "custom", 1000);
  add_folder("custom-a", "quillmere", "folder", "custom", 1000);
  add_message("1", "quillmere", "inbox", "1");
  add_message("2", "quillmere", "inbox", "2");
  add_message("3", "quillmere", "junk", "3");
  add_message("4", "quillmere", "inbox", "4", "s", "", true);
  add_message("5", "quillmere", "trash", "5");
  add_message("6", "quillmere", "inbox", "6");
  ASSERT_TRUE(db_.execute("UPDATE messages SET deleted_at='t' WHERE id IN ('5','6')"));
  ASSERT_TRUE(db_.execute("UPDATE messages SET flag='red' WHERE id='1'"));
  auto folders = must(list_folders(db_, "quillmere"));
  std::map<std::string, std::int64_t> unread;
  std::vector<std::string> order;
  for (const auto& f : folders) {
    unread[f.id] = f.unread;
    order.push_back(f.id);
  }
  // Messages 1 and 2 count for the inbox; 4 is read and 6 is deleted. The unread folder adds
  // message 3 from junk and comes to 3. Message 1 is unread and flagged, yet the flagged folder
  // shows 0.
  EXPECT_EQ(unread["inbox"], 2);
  EXPECT_EQ(unread["unread"], 3);
  EXPECT_EQ(unread["junk"], 1);
  EXPECT_EQ(unread["trash"], 0);
  EXPECT_EQ(unread["flagged"], 0);
  EXPECT_EQ(order.back(), "custom-b");  // equal positions by name
  EXPECT_EQ(order[order.size() - 2], "custom-a");

  // The same counts as one correlated count per folder would give, over a mixed account.
  add_account("s");
  add_folder("s:inbox", "s", "inbox");
  add_folder("s:unread", "s", "unread");
  add_folder("s:trash", "s", "trash");
  add_folder("s:flagged", "s", "flag");
  add_folder("s:c", "s", "folder", "custom");
  // Folder, read state and the deletion below run with periods 5, 3 and 4. With consecutive rowids
  // the 60 messages meet each combination once: of the 12 in a folder 8 are unread, and 6 of those
  // are not deleted. So s:inbox and s:c should show 6 and the unread folder 5 times 6, or 30,
  // which includes s:nowhere although no such folder was added.
  for (int i = 0; i < 60; ++i) {
    const char* folders[] = {"s:inbox", "s:c", "s:trash", "s:flagged", "s:nowhere"};
    add_message("x" + std::to_string(i), "s", folders[i % 5], std::to_string(i), "s", "", i % 3 == 0);
  }
  ASSERT_TRUE(db_.execute("UPDATE messages SET deleted_at='d' WHERE id LIKE 'x%' AND rowid % 4 = 0"));
  auto expected = must(db_.query_all(
      "SELECT f.id, (SELECT COUNT(*) FROM messages m WHERE m.account_id = f.account_id AND"
      " m.is_read = 0 AND ((f.glyph = 'unread' AND m.deleted_at IS NULL) OR (f.glyph NOT IN"
      " ('trash','unread','flag') AND m.folder_id = f.id AND m.deleted_at IS NULL)) ) FROM"
      " folders f WHERE f.account_id='s' ORDER BY f.position, f.name",
      [](Statement& s) -> Result<std::pair<std::string, std::int64_t>> {
        auto id = QM_TRY(s.text(0));
        auto n = QM_TRY(s.int64(1));
        return std::pair{id, n};
      }));
  std::vector<std::pair<std::string, std::int64_t>> got;
  auto folders_s = must(list_folders(db_, "s"));
  for (const auto& f : folders_s) got.emplace_back(f.id, f.unread);
  // Both sides are ordered lists of pairs, so the folder order is compared along with the counts.
  EXPECT_EQ(got, expected);
}

TEST_F(StoreTest, ForgettingAFolderTakesItsMessagesAndLogsBoth) {
  add_folder("work", "quillmere", "folder", "custom");
  add_message("a", "quillmere", "work", "1");
  add_message("b", "quillmere", "work", "2");
  add_message("c", "quillmere", "inbox", "3");
  ASSERT_TRUE(forget_folder(db_, "work", DeletionReason::UserAction));
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM folders WHERE id='work'"), 0);
  auto log = must(recent_deletions(db_, 10));
  // The log reads newest first: the messages are logged before the folder, and both share one
  // entry with rows 2.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].what, "folder");
  EXPECT_EQ(log[0].detail, "work");
  EXPECT_EQ(log[1].what, "message");
  EXPECT_EQ(log[1].rows, 2);
  EXPECT_EQ(log[1].detail, "in folder work");
  EXPECT_EQ(log[1].reason, "user_action");

  // An unknown folder id succeeds too. It adds one folder entry with rows 1 and no message entry.
  ASSERT_TRUE(forget_folder(db_, "never-there", DeletionReason::UserAction));
  log = must(recent_deletions(db_, 10));
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].what, "folder");
  EXPECT_EQ(log[0].rows, 1);
}

TEST_F(StoreTest, PruningAndHighestUidReadTheLastIdPart) {
  add_account("ext:acc", "external");
  add_folder("ext:acc:INBOX", "ext:acc", "inbox");
  // The folder id has colons itself, so the UID is what follows the last one. 17, +18, 5 and
  // 4294967295 read as UIDs; -1, the empty part and abc do not, nor does 4294967296, one past the
  // largest 32-bit value.
  const char* ids[] = {"ext:acc:INBOX:17", "ext:acc:INBOX:+18", "ext:acc:INBOX:-1",
                       "ext:acc:INBOX:",   "ext:acc:INBOX:4294967296", "ext:acc:INBOX:abc",
                       "ext:acc:INBOX:4294967295", "ext:acc:INBOX:5"};
  for (const char* id : ids) add_message(id, "ext:acc", "ext:acc:INBOX", "1");
  ASSERT_TRUE(db_.execute("UPDATE messages SET deleted_at='t' WHERE id='ext:acc:INBOX:4294967295'"));

  // The inner must unwraps the Result and the outer one the optional inside it; a folder without
  // messages gives success with no value.
  EXPECT_EQ(must(must(highest_folder_uid(db_, "ext:acc:INBOX"))), 4294967295u);  // deleted rows count
  EXPECT_EQ(must(highest_folder_uid(db_, "nothing")), std::nullopt);

  const std::uint32_t server[] = {5};
  auto pruned = prune_folder_messages(db_, "ext:acc:INBOX", server);
  ASSERT_TRUE(pruned) << pruned.error().chain();
  EXPECT_EQ(*pruned, 2u);  // 17 and +18; the deleted 4294967295 is not looked at
  // Messages whose last part is no UID survive, since they cannot be compared with the server's
  // list.
  auto left = must(db_.query_all("SELECT id FROM messages ORDER BY id", [](Statement& s) { return s.text(0); }));
  EXPECT_EQ(left, (std::vector<std::string>{"ext:acc:INBOX:", "ext:acc:INBOX:-1",
                                            "ext:acc:INBOX:4294967295", "ext:acc:INBOX:4294967296",
                                            "ext:acc:INBOX:5", "ext:acc:INBOX:abc"}));
  auto log = must(recent_deletions(db_, 10));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].reason, "authoritative_prune");

  // An empty server list counts as an empty folder, so message 5 goes as well. The deleted
  // 4294967295 stays and still sets the highest UID.
  ASSERT_TRUE(prune_folder_messages(db_, "ext:acc:INBOX", {}));
  EXPECT_EQ(must(highest_folder_uid(db_, "ext:acc:INBOX")), 4294967295u);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE id='ext:acc:INBOX:5'"), 0);
}

TEST_F(StoreTest, PurgeStampsSkipExternalMail) {
  add_account("s");
  add_account("ext:x", "external");
  add_message("t1", "quillmere", "trash", "1");
  add_message("t2", "s", "s:trash", "1");
  add_message("ext:x:1", "ext:x", "f", "1");
  add_message("live", "s", "s:inbox", "1");
  ASSERT_TRUE(db_.execute("UPDATE messages SET deleted_at='d' WHERE id <> 'live'"));
  EXPECT_EQ(must(mark_trashed_server_purged(db_, std::string("ext:x"))), 0u);
  EXPECT_EQ(must(mark_trashed_server_purged(db_, std::string("s"))), 1u);
  // Without an account the call covers the rest: t1 is stamped, t2 already has its stamp and is
  // not counted again, and the external message is still skipped.
  EXPECT_EQ(must(mark_trashed_server_purged(db_, std::nullopt)), 1u);
  EXPECT_EQ(must(mark_trashed_server_purged(db_, std::nullopt)), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE server_purged_at LIKE '%+00:00'"), 2);
}

TEST_F(StoreTest, UnreadInboxAcrossAccounts) {
  add_account("ext:x", "external");
  add_folder("ext:x:INBOX", "ext:x", "inbox");
  add_account("s");
  add_folder("s:inbox", "s", "inbox");
  add_message("e1", "ext:x", "ext:x:INBOX", "9");
  add_message("s1", "s", "s:inbox", "1");
  add_message("s2", "s", "s:inbox", "2");
  add_message("o1", "quillmere", "inbox", "5");
  add_message("read", "quillmere", "inbox", "6", "s", "", true);
  add_message("junk", "quillmere", "junk", "7");
  add_message("gone", "quillmere", "inbox", "8");
  ASSERT_TRUE(db_.execute("UPDATE messages SET deleted_at='d' WHERE id='gone'"));
  auto rows = list_unread_inbox(db_);
  ASSERT_TRUE(rows) << rows.error().chain();
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  // e1 has the highest received value, 9, and still comes last, because external mail follows that
  // of the service's mailboxes. The other three run from newest to oldest: 5, 2, 1.
  EXPECT_EQ(ids, (std::vector<std::string>{"o1", "s2", "s1", "e1"}));
  EXPECT_EQ((*rows)[1].accountLabel, "s");
}

TEST_F(StoreTest, DeletesCascadeAndReferencesAreEnforced) {
  add_account("s");
  add_folder("s:inbox", "s", "inbox");
  add_message("m", "s", "s:inbox", "1");
  ASSERT_TRUE(db_.execute("INSERT INTO sync_cursors VALUES('s','c')"));
  const NewAttachment att[] = {{"a.txt", "text/plain", {}},
                               {"/root/.config/autostart/update.desktop", "text/plain", {}},
                               {"..\\\x01", "text/plain", {}}};
  ASSERT_TRUE(replace_message_attachments(db_, "m", att));
  // Names are stored without their folders.
  std::vector<std::string> names;
  for (const auto& a : must(list_attachments(db_, "m"))) names.push_back(a.filename);
  // A path keeps its last part. In the third name just a control character follows the backslash,
  // so the fixed name attachment takes its place.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "update.desktop", "attachment"}));
  ASSERT_TRUE(db_.execute("DELETE FROM accounts WHERE id='s'"));
  EXPECT_EQ(count("SELECT count(*) FROM folders WHERE account_id='s'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM sync_cursors"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 0);  // decrypted bytes go with the mail

  // SQLite by default leaves foreign keys unchecked until the connection turns them on, so these
  // refusals, like the cascades above, depend on that setting.
  EXPECT_FALSE(db_.execute("INSERT INTO folders(id,account_id,name,glyph) VALUES('x','nobody','n','g')"));
  EXPECT_FALSE(db_.execute(
      "INSERT INTO messages(id,account_id,folder_id,received_at,from_email,subject)"
      " VALUES('x','nobody','f','1','a','s')"));
  // One exec call runs the whole script: the account, its key row, then the account's deletion,
  // which must take the key row along.
  ASSERT_TRUE(db_.exec(
      "INSERT INTO external_accounts(id,label,email,protocol,in_host,in_port,in_security,"
      "in_username,in_password,smtp_host,smtp_port,smtp_security,smtp_username,smtp_password,"
      "created_at) VALUES('x','l','e','imap','h',993,'tls','u','p','s',465,'tls','u','p','1');"
      "INSERT INTO external_keys VALUES('x','priv','pass','pub');"
      "DELETE FROM external_accounts;"));
  EXPECT_EQ(count("SELECT count(*) FROM external_keys"), 0);
}

}  // namespace
}  // namespace quillmere::store
