// Applying change-feed pages to a real store: columns, sender rules, skipped messages, repeated
// ids, tombstones and the all-or-nothing page.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "records/sync.hpp"
#include "store/kv.hpp"
#include "sync/pull.hpp"

namespace quillmere::sync::testing {
namespace {

// Each test builds change-feed pages by hand, applies them to a real store with an unlocked key
// and reads the result back with SQL. A page carries changes, tombstones and nextSeq; after a
// successful apply the store's sync_cursor must equal that nextSeq, and after a failed one it must
// not have moved. Tests that need earlier state apply a first page and then a second one to the
// same store. Each test gets its own fixture object, so no rows pass from one test to another.
class ApplyTest : public ::testing::Test {
 protected:
  // Two accounts, so a test can send the same message id first under one mailbox and then under
  // the other.
  void SetUp() override {
    store.add_account("a1");
    store.add_account("a2");
  }
  // Hands back the Result unchecked, so a test can also expect a failure; the others wrap the call
  // in must().
  Result<void> apply(const records::DeltaResponse& page) { return apply_delta(store.db(), key, page); }

  TestStore store;
  crypto::UnlockedKey key = unlocked_user();
};

TEST_F(ApplyTest, ColumnsFolderIdsAndTheListedAddress) {
  struct Case {
    std::string folder;
    std::optional<std::string> parent;
    std::string headers;
    std::string folder_id;
    std::optional<std::string> from_name;
    std::string from_email;
    std::string subject;
  };
  const std::string ann = R"({"email":"ann@example.org","name":"Ann"})";
  const std::string bo = R"({"email":"bo@example.org"})";
  const std::string cy = R"({"email":"cy@example.org","name":"Cy"})";
  // Without a parent the folder id is the account, a colon and the folder name in lower case, also
  // beyond ASCII: "ÄRCHIV" in a1 gives "a1:ärchiv". In Sent, in whatever case it is written, the
  // listed address is the first of to, then of cc, and the sender only when there is no recipient.
  // Empty headers give a NULL name but an empty address and subject.
  const std::vector<Case> cases = {
      {"Inbox", {}, "{\"from\":[" + ann + "],\"to\":[" + bo + "],\"subject\":\"s1\"}", "a1:inbox",
       "Ann", "ann@example.org", "s1"},
      // Sent lists the first recipient; a recipient without a name gives NULL.
      {"SENT", {}, "{\"from\":[" + ann + "],\"to\":[" + bo + "],\"subject\":\"s2\"}", "a1:sent",
       std::nullopt, "bo@example.org", "s2"},
      {"Sent", {}, "{\"from\":[" + ann + "],\"cc\":[" + cy + "]}", "a1:sent", "Cy",
       "cy@example.org", ""},
      {"sent", {}, "{\"from\":[" + ann + "]}", "a1:sent", "Ann", "ann@example.org", ""},
      {"Inbox", {}, "{}", "a1:inbox", std::nullopt, "", ""},
      // A parent folder is used as it is; the folder name still picks the sender rule.
      {"Sent", "a1:custom-7", "{\"from\":[" + ann + "],\"to\":[" + bo + "]}", "a1:custom-7",
       std::nullopt, "bo@example.org", ""},
      {"ÄRCHIV", {}, "{\"from\":[" + ann + "]}", "a1:ärchiv", "Ann", "ann@example.org", ""},
      // The array form: from, to, cc, subject.
      {"Inbox", {}, "[[" + cy + "],[],[],\"arr\"]", "a1:inbox", "Cy", "cy@example.org", "arr"},
  };
  records::DeltaResponse page;
  // Apart from isRead, which alternates, each optional property is set in a single row
  // (attachments in 1, flag in 2, answered in 3, forwarded in 4, deletedAt in 5), so two swapped
  // columns would show.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    records::DeltaMessage m = change("m" + std::to_string(i), "a1", cases[i].folder);
    m.parentId = cases[i].parent;
    m.headersBlob = seal(cases[i].headers);
    m.isRead = i % 2 == 0;
    m.hasAttachments = i == 1;
    m.flag = i == 2 ? std::optional<std::string>("red") : std::nullopt;
    m.answered = i == 3;
    m.forwarded = i == 4;
    m.deletedAt = i == 5 ? std::optional<std::string>("2026-02-02T00:00:00Z") : std::nullopt;
    page.changes.push_back(m);
  }
  // Unrelated to the number of changes, which shows that the cursor is taken from the page and not
  // counted.
  page.nextSeq = 42;
  must(apply(page));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].folder + " " + cases[i].headers);
    auto row = must(store.db().query_optional(
        "SELECT account_id, folder_id, received_at, is_read, has_attachments, deleted_at,"
        " from_name, from_email, subject, headers_json, flag, answered, forwarded"
        " FROM messages WHERE id=?1",
        [](store::Statement& s) -> Result<std::vector<std::optional<std::string>>> {
          std::vector<std::optional<std::string>> v;
          // Must match the 13 columns of the SELECT, whose order also gives the indexes r[0] to
          // r[12] below. Integers become decimal text and NULL becomes nullopt, so one vector type
          // holds them all.
          for (int c = 0; c < 13; ++c) {
            if (s.column_type(c) == store::ValueType::Integer)
              v.push_back(std::to_string(QM_TRY(s.int64(c))));
            else
              v.push_back(QM_TRY(s.opt_text(c)));
          }
          return v;
        },
        "m" + std::to_string(i)));
    // A message that was left out would give an empty optional here, which must not be
    // dereferenced.
    ASSERT_TRUE(row);
    const auto& r = *row;
    EXPECT_EQ(r[0], "a1");
    EXPECT_EQ(r[1], cases[i].folder_id);
    EXPECT_EQ(r[2], "2026-01-02T03:04:05Z");
    EXPECT_EQ(r[3], i % 2 == 0 ? "1" : "0");
    EXPECT_EQ(r[4], i == 1 ? "1" : "0");
    EXPECT_EQ(r[5], i == 5 ? std::optional<std::string>("2026-02-02T00:00:00Z") : std::nullopt);
    EXPECT_EQ(r[6], cases[i].from_name);
    EXPECT_EQ(r[7], cases[i].from_email);
    EXPECT_EQ(r[8], cases[i].subject);
    EXPECT_EQ(r[9], cases[i].headers);  // the text exactly as decrypted
    EXPECT_EQ(r[10], i == 2 ? std::optional<std::string>("red") : std::nullopt);
    EXPECT_EQ(r[11], i == 3 ? "1" : "0");
    EXPECT_EQ(r[12], i == 4 ? "1" : "0");
  }
  EXPECT_EQ(store.kv("sync_cursor"), "42");
}

TEST_F(ApplyTest, MessagesThatCannotBeStoredAreLeftOutAndThePageGoesOn) {
  store.add_account("locked", 7);
  records::DeltaResponse page;
  // The good messages stand first and last, so ok2 is stored only if the page goes on past all
  // four that are left out.
  page.changes.push_back(change("ok1", "a1", "Inbox"));
  auto no_mailbox = change("nomb", "a1", "Inbox");
  no_mailbox.mailboxId.reset();
  page.changes.push_back(no_mailbox);
  page.changes.push_back(change("lock1", "locked", "Inbox"));
  auto garbled = change("bad1", "a1", "Inbox");
  // Framed like a PGP message but with no readable content, so it fails at decryption.
  garbled.headersBlob = "-----BEGIN PGP MESSAGE-----\n\nnot a message\n-----END PGP MESSAGE-----\n";
  page.changes.push_back(garbled);
  auto not_headers = change("bad2", "a1", "Inbox");
  // Decrypts well, but a number is no valid subject, so it fails one step later, at parsing.
  not_headers.headersBlob = seal(R"({"subject": 5})");
  page.changes.push_back(not_headers);
  page.changes.push_back(change("ok2", "a2", "Inbox"));
  page.nextSeq = 9;

  ::testing::internal::CaptureStderr();
  // The result is checked only after the capture has ended, so that output about a failure is not
  // swallowed.
  auto r = apply(page);
  std::string err = ::testing::internal::GetCapturedStderr();
  must(std::move(r));
  EXPECT_EQ(store.count("SELECT count(*) FROM messages"), 2);
  EXPECT_EQ(store.count("SELECT count(*) FROM messages WHERE id IN ('ok1','ok2')"), 2);
  // The cursor moves past the skipped messages too: they do not hold back the feed.
  EXPECT_EQ(store.kv("sync_cursor"), "9");
  EXPECT_NE(err.find("sync: skipping message bad1 (header decrypt failed: "), std::string::npos)
      << err;
  EXPECT_NE(err.find("sync: skipping message bad2 (header parse failed: "), std::string::npos)
      << err;
  // A message without a mailbox or for the locked account is left out without a line in the log.
  EXPECT_EQ(err.find("nomb"), std::string::npos);
  EXPECT_EQ(err.find("lock1"), std::string::npos);
}

TEST_F(ApplyTest, ALaterChangeKeepsAccountAndArrivalAndReplacesTheRest) {
  records::DeltaResponse first;
  auto m = change("m1", "a1", "Inbox", "first");
  // Set only in the first page; the second change lacks both, and they must become NULL again
  // instead of lingering.
  m.flag = "red";
  m.deletedAt = "2026-03-03T00:00:00Z";
  first.changes.push_back(m);
  first.nextSeq = 1;
  must(apply(first));

  records::DeltaResponse second;
  // Everything differs but the id. The account and arrival time of the first change must stay,
  // while the folder id is built from the new mailbox and folder.
  second.changes.push_back(change("m1", "a2", "Sent", "second", "2030-01-01T00:00:00Z"));
  second.nextSeq = 2;
  must(apply(second));
  EXPECT_EQ(store.text("SELECT account_id FROM messages WHERE id='m1'"), "a1");
  EXPECT_EQ(store.text("SELECT received_at FROM messages WHERE id='m1'"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(store.text("SELECT folder_id FROM messages WHERE id='m1'"), "a2:sent");
  EXPECT_EQ(store.text("SELECT subject FROM messages WHERE id='m1'"), "second");
  EXPECT_EQ(store.text("SELECT flag FROM messages WHERE id='m1'"), std::nullopt);
  EXPECT_EQ(store.text("SELECT deleted_at FROM messages WHERE id='m1'"), std::nullopt);
}

TEST_F(ApplyTest, TombstonesDeleteDraftsAndStampTheRest) {
  records::DeltaResponse first;
  first.changes.push_back(change("d1", "a1", "Drafts"));
  first.changes.push_back(change("i1", "a1", "Inbox"));
  first.nextSeq = 5;
  must(apply(first));
  records::DeltaResponse second;
  // A draft, an ordinary message and an id the store has never seen; the last must not make the
  // page fail.
  second.tombstones = {{"d1"}, {"i1"}, {"unknown"}};
  second.nextSeq = 6;
  must(apply(second));
  // The draft's row is gone and leaves an entry in deletion_log, while the inbox message keeps its
  // row and gets both time stamps.
  EXPECT_EQ(store.count("SELECT count(*) FROM messages WHERE id='d1'"), 0);
  EXPECT_EQ(store.count("SELECT count(*) FROM deletion_log WHERE what='message' AND detail='d1'"), 1);
  EXPECT_EQ(store.count("SELECT count(*) FROM messages WHERE id='i1' AND server_purged_at IS NOT NULL"
                        " AND deleted_at IS NOT NULL"),
            1);
  EXPECT_EQ(store.kv("sync_cursor"), "6");
  // The page leaves the connection deleting securely.
  EXPECT_EQ(store.count("PRAGMA secure_delete"), 1);
}

TEST_F(ApplyTest, AFailingStatementRollsTheWholePageBackWithTheCursor) {
  records::DeltaResponse first;
  first.changes.push_back(change("i1", "a1", "Inbox"));
  first.nextSeq = 3;
  // Must be applied before the trigger exists, so that i1 is in the store for the tombstone to
  // update.
  must(apply(first));
  // The service's tombstone for i1 cannot be written.
  must(store.db().exec("CREATE TRIGGER refuse AFTER UPDATE OF server_purged_at ON messages"
                       " BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"));
  records::DeltaResponse page;
  page.changes.push_back(change("n1", "a1", "Inbox"));
  page.changes.push_back(change("i1", "a1", "Inbox", "changed"));
  page.tombstones = {{"i1"}};
  page.nextSeq = 4;
  auto r = apply(page);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("refused by test"), std::string::npos);
  // A transaction left open would hide the failure from the queries below, which use the same
  // connection.
  EXPECT_FALSE(store.db().in_transaction());
  EXPECT_EQ(store.count("SELECT count(*) FROM messages WHERE id='n1'"), 0);
  EXPECT_EQ(store.text("SELECT subject FROM messages WHERE id='i1'"), "hello");
  // Still the first page's value, so the next pull starts from there and gets the failed page's
  // changes again.
  EXPECT_EQ(store.kv("sync_cursor"), "3");
}

}  // namespace
}  // namespace quillmere::sync::testing
