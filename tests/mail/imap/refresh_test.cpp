// Account and folder refreshes and folder management against a real Dovecot whose mailboxes the
// test seeds and inspects with doveadm.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "mail/imap/envelope.hpp"
#include "mail/imap/refresh.hpp"
#include "mail/mail_store.hpp"
#include "support/must.hpp"
#include "mail/accounts.hpp"
#include "peers/mail_server.hpp"
#include "store/external_accounts.hpp"

namespace quillmere::mail::imap {
namespace {

using quillmere::testing::MailServer;
using test_support::must;

// Seeds mailboxes on a live server, runs the refresh and folder management calls on them, and
// compares the database rows or the mailbox list with exact expected values. The fixture registers
// one account under this id; the refresh calls get just the store and the id, so that row has to
// exist first. Message row ids are built from account, mailbox and UID, so tests can name rows in
// advance. The last two tests need no server.
const std::string kAcc = "0123456789abcdef0123456789abcdef";

class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = MailServer::start();
    ASSERT_NE(server_, nullptr) << MailServer::last_error();
    must(store::insert_external_account(db_, kAcc, quillmere::testing::account_on(*server_)));
  }

  void save(const std::string& mailbox, const std::string& message) {
    auto r = server_->doveadm({"save", "-u", server_->user(), "-m", mailbox}, message);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void doveadm(const std::vector<std::string>& args) {
    auto r = server_->doveadm(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Returns the first column of each row as text. Tests that compare several fields join them in
  // SQL with ||, where a single NULL turns the joined value into NULL.
  std::vector<std::string> column(const std::string& sql) {
    return must(db_.query_all(sql, [](store::Statement& s) { return s.text(0); }));
  }
  std::string mailboxes() { return server_->doveadm({"mailbox", "list", "-u", server_->user()}).out; }

  std::unique_ptr<MailServer> server_;
  quillmere::testing::MailStore store_{"qm-refresh"};
  // Both references point into store_. Members are initialised in the order of declaration, so
  // store_ has to stay above them.
  store::Connection& db_ = store_.db;
  const store::WithStore& with_store_ = store_.with_store;
};

std::string message(const std::string& headers, const std::string& body = "hello\r\n") {
  return headers + "\r\n" + body;
}

TEST_F(Refresh, AccountRefreshWritesFoldersAndNewInboxMessagesOnce) {
  for (const char* box : {"Archive", "Zeta", "alpha", "Drafts", "Entwürfe"})
    doveadm({"mailbox", "create", "-u", server_->user(), box});
  save("INBOX", message("From: \"B. Sender\" <bob@example.org>\r\nTo: alice@localhost, "
                        "Carol <carol@example.org>\r\nCc: dave@example.org\r\n"
                        "Subject: =?UTF-8?B?R3LDvMOfZQ==?= aus Köln\r\n"));
  // Dovecot itself fills in a host that is missing.
  save("INBOX", message("From: nobody-at-all\r\nSubject: no host\r\n"));
  // No From line, and a byte that is not valid UTF-8: the row must still be stored, with an empty
  // sender and U+FFFD in place of the byte.
  save("INBOX", message("To: alice@localhost\r\nSubject: \xff broken\r\n"));

  // The result counts new messages, not folders: three were saved to the inbox. The second run
  // meets the same UIDs and finds nothing to add.
  EXPECT_EQ(must(imap_fetch(with_store_, kAcc)), 3u);
  EXPECT_EQ(must(imap_fetch(with_store_, kAcc)), 0u);

  EXPECT_EQ(column("SELECT kind FROM accounts WHERE id='" + kAcc + "'"),
            std::vector<std::string>{"external"});
  // The id keeps the mailbox name as the server encodes it, while name is the decoded text.
  // Well-known folders come first; the others sort without regard to case, since a byte order
  // would put Zeta before alpha.
  EXPECT_EQ(column("SELECT id || '|' || name || '|' || glyph FROM folders WHERE account_id='" +
                   kAcc + "' ORDER BY position"),
            (std::vector<std::string>{
                kAcc + ":INBOX|Inbox|inbox", kAcc + ":Drafts|Drafts|draft",
                kAcc + ":Sent|Sent|sent", kAcc + ":Archive|Archive|folder",
                kAcc + ":Trash|Trash|trash", kAcc + ":alpha|alpha|folder",
                kAcc + ":Entw&APw-rfe|Entwürfe|folder", kAcc + ":Zeta|Zeta|folder"}));
  auto ids = column("SELECT id FROM messages WHERE folder_id='" + kAcc + ":INBOX' ORDER BY id");
  EXPECT_EQ(ids, (std::vector<std::string>{"ext:" + kAcc + ":INBOX:1", "ext:" + kAcc + ":INBOX:2",
                                           "ext:" + kAcc + ":INBOX:3"}));
  EXPECT_EQ(column("SELECT headers_json FROM messages WHERE id='ext:" + kAcc + ":INBOX:1'"),
            std::vector<std::string>{
                R"({"cc":[{"email":"dave@example.org","name":null}],"from":[{"email":"bob@example.org","name":"B. Sender"}],"subject":"Grüße aus Köln","to":[{"email":"alice@localhost","name":null},{"email":"carol@example.org","name":"Carol"}]})"});
  EXPECT_EQ(column("SELECT from_email || '|' || subject FROM messages ORDER BY id"),
            (std::vector<std::string>{"bob@example.org|Grüße aus Köln",
                                      "nobody-at-all@MISSING_DOMAIN|no host", "|\xEF\xBF\xBD broken"}));
  std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)");
  for (const auto& at : column("SELECT received_at FROM messages"))
    EXPECT_TRUE(std::regex_match(at, utc)) << at;
}

TEST_F(Refresh, FolderRefreshPrunesExpungedMessagesAndSurvivesARecreatedMailbox) {
  doveadm({"mailbox", "create", "-u", server_->user(), "Archive"});
  for (int i = 1; i <= 3; ++i) save("Archive", message("Subject: old " + std::to_string(i) + "\r\n"));
  const std::string folder = kAcc + ":Archive";
  // Archive already holds three messages, yet none is counted: the account refresh brings in
  // messages for the inbox alone, and the others wait for a folder refresh.
  EXPECT_EQ(must(imap_fetch(with_store_, kAcc)), 0u);  // the account and its folder rows
  EXPECT_EQ(must(imap_fetch_folder(with_store_, kAcc, folder)), 3u);

  doveadm({"expunge", "-u", server_->user(), "mailbox", "Archive", "uid", "2"});
  EXPECT_EQ(must(imap_fetch_folder(with_store_, kAcc, folder)), 0u);
  EXPECT_EQ(column("SELECT id FROM messages WHERE folder_id='" + folder + "' ORDER BY id"),
            (std::vector<std::string>{"ext:" + kAcc + ":Archive:1", "ext:" + kAcc + ":Archive:3"}));
  EXPECT_EQ(column("SELECT reason || '|' || detail FROM deletion_log"),
            std::vector<std::string>{"authoritative_prune|ext:" + kAcc + ":Archive:2"});

  // The mailbox is recreated: UID 1 now names another message; the old rows must not stay.
  doveadm({"mailbox", "delete", "-u", server_->user(), "Archive"});
  doveadm({"mailbox", "create", "-u", server_->user(), "Archive"});
  save("Archive", message("Subject: new one\r\n"));
  // The new message gets the same row id as an old one, ending in Archive:1, and still counts as
  // new. The old row 3 must go too.
  EXPECT_EQ(must(imap_fetch_folder(with_store_, kAcc, folder)), 1u);
  EXPECT_EQ(column("SELECT id || '|' || subject FROM messages WHERE folder_id='" + folder + "'"),
            std::vector<std::string>{"ext:" + kAcc + ":Archive:1|new one"});

  // The inbox by any spelling keeps its folder.
  save("INBOX", message("Subject: in\r\n"));
  // IMAP treats INBOX without regard to case. Taken literally, the folder id ending in Inbox would
  // open a second folder for the same mailbox.
  EXPECT_EQ(must(imap_fetch_folder(with_store_, kAcc, kAcc + ":Inbox")), 1u);
  EXPECT_EQ(column("SELECT folder_id FROM messages WHERE subject='in'"),
            std::vector<std::string>{kAcc + ":INBOX"});
}

TEST_F(Refresh, FolderManagementOnTheServer) {
  must(imap_create_folder(with_store_, kAcc, "Projekte \"Ü\""));
  EXPECT_NE(mailboxes().find("Projekte \"Ü\""), std::string::npos) << mailboxes();
  // An existing mailbox is addressed by its encoded name, the form used in folder ids; a new name
  // is given as plain UTF-8.
  must(imap_rename_folder(with_store_, kAcc, encode_mailbox_name("Projekte \"Ü\""), "Erledigt ✓"));
  EXPECT_NE(mailboxes().find("Erledigt ✓"), std::string::npos) << mailboxes();
  must(imap_create_folder(with_store_, kAcc, "Dup"));
  auto dup = imap_create_folder(with_store_, kAcc, "Dup");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().outer().starts_with("no response: ")) << dup.error().outer();
  EXPECT_EQ(imap_delete_folder(with_store_, kAcc, "bad\nname").error().outer(),
            "validate: invalid character in input: '\n'");
  must(imap_delete_folder(with_store_, kAcc, encode_mailbox_name("Erledigt ✓")));
  EXPECT_EQ(mailboxes().find("Erledigt"), std::string::npos) << mailboxes();
  EXPECT_EQ(imap_create_folder(with_store_, "nobody", "x").error().outer(), "account not found");
}

TEST_F(Refresh, AFailedRefreshLeavesTheStoreAsItWas) {
  doveadm({"mailbox", "create", "-u", server_->user(), "Zeta"});
  save("INBOX", message("Subject: one\r\n"));
  // The store refuses the last folder row: nothing of this refresh may stay.
  must(db_.exec("CREATE TRIGGER refuse_zeta BEFORE INSERT ON folders WHEN NEW.name = 'Zeta' "
                "BEGIN SELECT RAISE(ABORT, 'no Zeta here'); END;"));
  // Zeta sorts last, so rows of other folders are already inserted when the trigger aborts. The
  // empty results below show that those inserts are undone as well.
  auto r = imap_fetch(with_store_, kAcc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "no Zeta here");
  EXPECT_TRUE(column("SELECT id FROM folders WHERE account_id='" + kAcc + "'").empty());
  EXPECT_TRUE(column("SELECT id FROM messages").empty());
  must(db_.exec("DROP TRIGGER refuse_zeta;"));
  EXPECT_EQ(must(imap_fetch(with_store_, kAcc)), 1u);

  // Fetched again, a row keeps what only this device knows of it.
  must(db_.exec("UPDATE messages SET deleted_at='2026-01-01T00:00:00+00:00', flag='red', "
                "answered=1, has_attachments=1, body_plaintext='kept'"));
  EnvelopeSummary again;
  // Same mailbox and UID as the stored message, so the insert hits the existing row instead of
  // adding one.
  again.mailbox = "INBOX";
  again.uid = 1;
  again.subject = "one (again)";
  again.seen = true;
  must(insert_external_messages(db_, kAcc, {again}));
  // Subject and read mark follow the server; the other fields keep the values set by hand above.
  // The 11 is answered and has_attachments side by side, 1 and 1.
  EXPECT_EQ(column("SELECT subject || '|' || is_read || '|' || deleted_at || '|' || flag || '|' || "
                   "answered || has_attachments || '|' || body_plaintext FROM messages"),
            std::vector<std::string>{"one (again)|1|2026-01-01T00:00:00+00:00|red|11|kept"});
}

TEST_F(Refresh, BodyDownloadLeavesTheMessageUnseen) {
  const std::string raw = "Subject: whole\r\nContent-Type: text/plain\r\n\r\nline one\r\n";
  save("INBOX", raw);
  auto client = must(imap_open(server_->host(), server_->imaps_port(), "tls", server_->cert_der()));
  auto session = must(
      imap_authenticate(std::move(client), server_->user(), base::SecretString(server_->password())));
  // Fetching a body by UID needs a selected mailbox, and fetch_body_by_uid takes no mailbox name.
  // This call opens INBOX first.
  must(imap_fetch_envelopes(session, "INBOX", std::nullopt));
  EXPECT_EQ(must(fetch_body_by_uid(session, 1)), raw);
  EXPECT_EQ(must(fetch_body_by_uid(session, 99)), std::nullopt);
  imap_logout(session);
  // A plain BODY[] fetch would set the Seen flag on the server. The flags are read through
  // doveadm, so the check does not rest on the client under test.
  auto flags = server_->doveadm({"fetch", "-u", server_->user(), "flags", "mailbox", "INBOX"});
  EXPECT_EQ(flags.out.find("Seen"), std::string::npos) << flags.out;
}

TEST(MailboxNames, DecodeAndEncode) {
  struct Case {
    std::string raw, shown;
  };
  // In this coding & opens a base64 run of UTF-16 units and - closes it; &- stands for a plain &.
  // Malformed input comes back unchanged: a lone &, a * inside a run, half a surrogate pair as in
  // &2D0-. A run too short for one unit gives nothing: the A in &A- carries 6 bits of the 16
  // needed.
  for (const Case& c : std::vector<Case>{{"Entw&APw-rfe", "Entwürfe"},
                                         {"A&-B", "A&B"},
                                         {"&", "&"},
                                         {"x&A*B-y", "x&A*B-y"},
                                         {"&A-", ""},
                                         {"&2D3eAA-", "\xF0\x9F\x98\x80"},
                                         {"&2D0-", "&2D0-"}}) {
    EXPECT_EQ(decode_mailbox_name(c.raw), c.shown) << c.raw;
  }
  EXPECT_EQ(encode_mailbox_name("Entwürfe"), "Entw&APw-rfe");
  EXPECT_EQ(encode_mailbox_name("A&B \xF0\x9F\x98\x80"), "A&-B &2D3eAA-");
  for (const char* name : {"Grüße", "日本語", "a&b"})
    EXPECT_EQ(decode_mailbox_name(encode_mailbox_name(name)), name);
  // The whole path is matched: the last part alone, without its parent, is an ordinary folder.
  EXPECT_EQ(mailbox_glyph("[Gmail]/Sent Mail"), "sent");
  EXPECT_EQ(mailbox_glyph("Sent Mail"), "folder");
}

TEST(InternalDate, EveryFourDigitYearConvertsExactly) {
  struct Case {
    std::string date;
    std::optional<std::string> utc;
  };
  // The zone offset is subtracted: 10:00 at +0130 is 08:30 UTC, and 23:30 at -0100 is 00:30 on the
  // next day. A one-digit day is padded with a space. 1600 is a leap year because 400 divides it;
  // 1900 is not, so its 29 February has no result.
  const std::vector<Case> cases = {
      {" 1-Jan-2024 10:00:00 +0130", "2024-01-01T08:30:00+00:00"},
      {"31-Dec-2023 23:30:00 -0100", "2024-01-01T00:30:00+00:00"},
      {"31-Foo-2023 23:30:00 -0100", std::nullopt},
      // Outside the years a clock of nanoseconds spans (1678-2262): were 2181 and 1815.
      {"01-Jan-1012 00:00:00 +0000", "1012-01-01T00:00:00+00:00"},
      {"31-Dec-9999 12:00:00 +0000", "9999-12-31T12:00:00+00:00"},
      {"29-Feb-1600 23:59:59 -0000", "1600-02-29T23:59:59+00:00"},
      {"01-Jan-0000 12:00:00 +0000", "0000-01-01T12:00:00+00:00"},
      {"29-Feb-1900 00:00:00 +0000", std::nullopt},
      // A zone that carries the date out of the four-digit years: no such text.
      {"01-Jan-0000 00:00:00 +0100", std::nullopt},
      {"31-Dec-9999 23:30:00 -0100", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(internaldate_utc(c.date), c.utc) << c.date;
}

}  // namespace
}  // namespace quillmere::mail::imap
