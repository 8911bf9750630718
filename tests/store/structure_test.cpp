// Applying the mailbox structure: accounts and folders written, lock transitions, what a
// complete list removes or retains, and a failure that leaves nothing behind.
#include <gtest/gtest.h>

#include "store/fixture.hpp"
#include "store/store.hpp"
#include "support/must.hpp"

namespace quillmere::store {
namespace {

using testing::StoreTest;

StructureAccount mailbox(const std::string& id, std::vector<StructureFolder> folders = {},
                         bool locked = false) {
  StructureAccount a;
  a.id = id;
  a.label = "Label " + id;
  a.address = id + "@example.org";
  a.locked = locked;
  a.folders = std::move(folders);
  return a;
}

class StoreStructureTest : public StoreTest {
 protected:
  // ASSERT_TRUE returns only from this helper, so after a failed apply the calling test is marked
  // failed but still runs its remaining lines.
  void apply(std::vector<StructureAccount> accounts, bool authoritative) {
    auto r = replace_structure(db_, accounts, authoritative);
    ASSERT_TRUE(r) << r.error().chain();
  }
  std::vector<DeletionRow> log() { return *recent_deletions(db_, 100); }
};

TEST_F(StoreStructureTest, WritesAccountsWithEveryDetailAndTheirFolders) {
  auto a = mailbox("s", {{"c1", "Projects", std::nullopt}, {"c2", "Old", std::string("c1")}});
  a.lockedUnread = 3;
  a.sharedWith = {"ann", "bob"};
  a.grantedBy = "carol";
  a.suspended = true;
  a.share = AccountShare{"sh1", 2, "ff00", "-----BEGIN PGP"};
  a.listed = false;
  a.holder = "dave";
  apply({a}, false);
  auto accounts = must(list_accounts(db_));
  // The store already holds the user's own "quillmere" account, so the new mailbox is the second
  // entry and is read at index 1.
  ASSERT_EQ(accounts.size(), 2u);
  const auto& s = accounts[1];
  EXPECT_EQ(s.label, "Label s");
  EXPECT_EQ(s.kind, "quillmere");
  EXPECT_EQ(s.sharedWith, (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(s.grantedBy, "carol");
  EXPECT_TRUE(s.suspended);
  EXPECT_EQ(s.share, a.share);
  EXPECT_FALSE(s.listed);
  EXPECT_EQ(s.holder, "dave");
  EXPECT_EQ(s.lockedUnread, 3);
  // Reads the raw column as well as the parsed share, which pins the JSON key names and their
  // order.
  EXPECT_EQ(text_of("SELECT share_json FROM accounts WHERE id='s'"),
            "{\"id\":\"sh1\",\"version\":2,\"fingerprint\":\"ff00\",\"publicKeyArmored\":\"-----BEGIN PGP\"}");
  std::vector<std::string> ids;
  // Joining id, glyph and kind into one string lets a single comparison check all three along with
  // the folder order.
  for (const auto& f : s.folders) ids.push_back(f.id + "/" + f.glyph + "/" + f.kind);
  EXPECT_EQ(ids, (std::vector<std::string>{"s:inbox/inbox/system", "s:unread/unread/system",
                                           "s:flagged/flag/system", "s:sent/sent/system",
                                           "s:drafts/draft/system", "s:junk/junk/system",
                                           "s:blocked/blocked/system", "s:trash/trash/system",
                                           "c1/folder/custom", "c2/folder/custom"}));
  // The eight system folders take indexes 0 to 7, so c1 is at 8 and c2 at 9.
  EXPECT_EQ(s.folders[9].parentId, "c1");
  // Custom folder positions start at 1000 and add the index in the list: c2 is second, so 1000 + 1
  // = 1001.
  EXPECT_EQ(count("SELECT position FROM folders WHERE id='c2'"), 1001);

  // Listed at another index: a new position.
  apply({mailbox("s", {{"c2", "Old", std::nullopt}, {"c1", "Projects", std::nullopt}})}, false);
  EXPECT_EQ(count("SELECT position FROM folders WHERE id='c2'"), 1000);
  EXPECT_EQ(count("SELECT position FROM folders WHERE id='c1'"), 1001);
  // This second list carried no share, so the stored one is cleared to NULL. Even a partial list
  // overwrites the details of an account it names.
  EXPECT_EQ(text_of("SELECT share_json FROM accounts WHERE id='s'"), std::nullopt);
}

TEST_F(StoreStructureTest, LockTransitions) {
  // One row of the table: the lock state before and after the apply, then the messages, log rows
  // and cursor expected afterwards.
  struct Case {
    const char* name;
    std::optional<bool> before;  // none: a new account
    bool after;
    std::int64_t messages_left;
    std::size_t log_rows;
    const char* cursor;
  };
  // Effects follow the change of state, not the state itself. Becoming locked drops both messages
  // and logs one row, while staying locked keeps them. Becoming unlocked keeps the mail but sets
  // the cursor from "5" back to "0".
  const Case cases[] = {
      {"new, unlocked", std::nullopt, false, 0, 0, "5"},
      {"new, locked", std::nullopt, true, 0, 0, "5"},
      {"unlocked stays", false, false, 2, 0, "5"},
      {"becomes locked", false, true, 0, 1, "5"},
      {"stays locked", true, true, 2, 0, "5"},
      {"becomes unlocked", true, false, 2, 0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database. The log is cleared too, because a row left by an earlier case
    // would upset the log_rows count.
    ASSERT_TRUE(db_.exec("DELETE FROM accounts WHERE id <> 'quillmere'; DELETE FROM deletion_log;"));
    if (c.before) {
      apply({mailbox("s")}, false);
      add_message("m1", "s", "s:inbox", "1");
      add_message("m2", "s", "s:inbox", "2");
      // The flag is set by SQL, not through apply, so that the setup does not itself run a lock
      // transition, which would delete m1 and m2 and add a log row.
      ASSERT_TRUE(db_.execute("UPDATE accounts SET locked=?1 WHERE id='s'", *c.before));
    }
    // Set after the setup apply and to a value other than "0", so a reset can only come from the
    // call under test.
    ASSERT_TRUE(kv_set(db_, kSyncCursorKey, "5"));
    apply({mailbox("s", {{"c", "Custom", std::nullopt}}, c.after)}, true);
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE account_id='s'"), c.messages_left);
    auto entries = log();
    ASSERT_EQ(entries.size(), c.log_rows);
    if (c.log_rows != 0) {
      EXPECT_EQ(entries[0].reason, "mailbox_locked");
      // One log row covers the whole mailbox, and its count of 2 stands for m1 and m2.
      EXPECT_EQ(entries[0].rows, 2);
      EXPECT_EQ(entries[0].detail, "s");
    }
    EXPECT_EQ(must(kv_get(db_, kSyncCursorKey)), c.cursor);
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE account_id='s' AND kind='system'"), 8);
    // A locked mailbox gets no custom folders.
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE id='c'"), c.after ? 0 : 1);
  }
}

TEST_F(StoreStructureTest, CompleteListRemovesOrRetainsWhatVanished) {
  apply({mailbox("gone"), mailbox("kept"), mailbox("s", {{"c", "C", std::nullopt}, {"d", "D", std::nullopt}})},
        false);
  add_message("g1", "gone", "gone:inbox", "1");
  add_message("k1", "kept", "kept:inbox", "1");
  add_message("k2", "kept", "kept:inbox", "2");
  add_message("k3", "kept", "kept:inbox", "3");
  // The three messages in "kept" start out differently: k1 has both stamps, k2 only deleted_at, k3
  // neither. The later checks show that missing stamps are filled in and existing ones are not
  // overwritten.
  ASSERT_TRUE(db_.execute("UPDATE messages SET server_purged_at='p', deleted_at='d' WHERE id='k1'"));
  ASSERT_TRUE(db_.execute("UPDATE messages SET deleted_at='earlier' WHERE id='k2'"));
  for (const char* id : {"c1", "c2", "c3"}) add_message(id, "s", "c", "1");
  add_account("ext:x", "external");
  add_message("e1", "ext:x", "ext:x:INBOX", "1");
  add_message("own", "quillmere", "inbox", "1");

  // A partial list removes nothing.
  apply({mailbox("s")}, false);
  // The five are quillmere, gone, kept, s and ext:x.
  EXPECT_EQ(count("SELECT count(*) FROM accounts"), 5);
  EXPECT_EQ(count("SELECT count(*) FROM folders WHERE id IN ('c','d')"), 2);

  // This complete list leaves out the accounts "gone" and "kept" and the folder c, while d is
  // still named and so is not pruned.
  apply({mailbox("s", {{"d", "D", std::nullopt}})}, true);
  EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE id='gone'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE account_id='gone'"), 0);
  // Retained: the account and its mail stay, stamped.
  EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE id='kept' AND server_purged_at IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE account_id='kept' AND server_purged_at IS NOT NULL"
                  " AND deleted_at IS NOT NULL"),
            3);
  EXPECT_EQ(text_of("SELECT deleted_at FROM messages WHERE id='k2'"), "earlier");
  EXPECT_EQ(text_of("SELECT server_purged_at FROM messages WHERE id='k1'"), "p");
  // The vanished custom folder's mail goes to the inbox.
  EXPECT_EQ(count("SELECT count(*) FROM folders WHERE id='c'"), 0);
  // These are c1, c2 and c3, moved out of folder c.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE folder_id='s:inbox'"), 3);
  // External accounts and the user's own mailbox are not the service's to remove.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE id IN ('e1','own')"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM folders WHERE account_id='quillmere'"), 7);

  auto entries = log();
  // Only real removals are logged: folder c and account "gone". Retaining "kept" adds no row.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].what, "folder");
  EXPECT_EQ(entries[0].detail, "c (3 message(s) re-filed to inbox)");
  EXPECT_EQ(entries[1].what, "account");
  EXPECT_EQ(entries[1].detail, "gone");
  EXPECT_EQ(entries[1].reason, "authoritative_prune");

  // Even an empty complete list keeps the own mailbox and external accounts.
  apply({}, true);
  EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE id IN ('quillmere','ext:x','kept')"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE id='s'"), 0);
}

// An incoming mailbox whose id belongs to an external account converts that row instead of being
// rejected, even with a partial list.
TEST_F(StoreStructureTest, ExternalIdIsTakenOver) {
  add_account("x", "external");
  apply({mailbox("x")}, false);
  EXPECT_EQ(text_of("SELECT kind FROM accounts WHERE id='x'"), "quillmere");
}

TEST_F(StoreStructureTest, FailureMidwayLeavesTheStoreAsItWas) {
  apply({mailbox("a", {{"a1", "A", std::nullopt}}), mailbox("b")}, false);
  add_message("m", "a", "a1", "1");
  ASSERT_TRUE(kv_set(db_, kSyncCursorKey, "5"));
  // With "a" locked here and unlocked in the next list, the failing call also involves a cursor
  // reset, which must not survive.
  ASSERT_TRUE(db_.execute("UPDATE accounts SET locked=1 WHERE id='a'"));
  // Flattens accounts, folders, messages and kv into sorted strings, with a letter marking the
  // table, so two states can be compared whole.
  auto snapshot = [&] {
    return *db_.query_all(
        "SELECT 'a' || id || label || locked FROM accounts UNION ALL"
        " SELECT 'f' || id || position FROM folders UNION ALL SELECT 'm' || id || folder_id FROM"
        " messages UNION ALL SELECT 'k' || key || value FROM kv ORDER BY 1",
        [](Statement& s) { return s.text(0); });
  };
  const auto before = snapshot();
  // The last folder upsert of the call is refused.
  ASSERT_TRUE(db_.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON folders WHEN new.id = 'last' BEGIN"
      " SELECT RAISE(ABORT, 'no'); END;"));
  // Were it to succeed, this list would unlock "a", remove a1 and re-file its message, add "new"
  // and give "b" two folders. The refused folder comes last, so earlier writes need undoing.
  std::vector<StructureAccount> next{mailbox("a", {}), mailbox("new"),
                                     mailbox("b", {{"b1", "B", std::nullopt}, {"last", "L", std::nullopt}})};
  auto r = replace_structure(db_, next, true);
  ASSERT_FALSE(r);
  // The text is the one raised by the trigger, which proves the call failed there and not for
  // another reason.
  EXPECT_EQ(error_text(r.error()), "no");
  // An open transaction would let the snapshot below read uncommitted rows on this same
  // connection.
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(snapshot(), before);
  // The snapshot does not cover deletion_log, so it is checked separately.
  EXPECT_TRUE(log().empty());
}

}  // namespace
}  // namespace quillmere::store
