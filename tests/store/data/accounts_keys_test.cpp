// External accounts and their keys, the document edit log, share wraps and pinned keys.
#include <gtest/gtest.h>

#include "data_fixture.hpp"
#include "store/doc_edits.hpp"
#include "store/external_accounts.hpp"
#include "store/share_wraps.hpp"

namespace quillmere::store {
namespace {

using testing::DataStore;
using StoreData = DataStore;
using base::SecretString;

// Every field but the hosts and passwords is fixed, so two calls with the same hosts describe the
// same servers, users and security. An empty password stands for "none entered", which the update
// tests rely on. No certificate is pinned unless the test sets one.
ExternalAccountInput account(const char* in_host, const char* in_pw, const char* smtp_host,
                             const char* smtp_pw) {
  ExternalAccountInput a;
  a.label = "Work";
  a.email = "me@example.org";
  a.protocol = "imap";
  a.inHost = in_host;
  a.inPort = 993;
  a.inSecurity = "tls";
  a.inUsername = "me";
  a.inPassword = SecretString(in_pw);
  a.smtpHost = smtp_host;
  a.smtpPort = 465;
  a.smtpSecurity = "tls";
  a.smtpUsername = "me";
  a.smtpPassword = SecretString(smtp_pw);
  return a;
}

class StoreDataAccounts : public DataStore {
 protected:
  // Gives the incoming password first, then the outgoing one, copied out of their views so that
  // they outlive the account read here. A failed read or a missing account marks the test as
  // failed and gives two empty strings, so a caller that expects empty passwords cannot pass by
  // accident.
  std::pair<std::string, std::string> passwords(const std::string& id) {
    auto c = external_account(db(), id);
    EXPECT_TRUE(c && *c);
    if (!c || !*c) return {};
    return {std::string((*c)->inPassword.view()), std::string((*c)->smtpPassword.view())};
  }
};

TEST_F(StoreDataAccounts, InsertListAndRead) {
  auto in = account("imap.example.org", "p-in", "smtp.example.org", "p-out");
  ASSERT_TRUE(insert_external_account(db(), "acc1", in));
  // Set after acc1 is stored, so only acc2 carries a pin and the reads below must tell the two
  // apart.
  in.tlsPinnedCert = Bytes{0x30, 0x82};
  ASSERT_TRUE(insert_external_account(db(), "acc2", in));
  EXPECT_FALSE(insert_external_account(db(), "acc1", in));  // the id is taken
  // The rows are inserted back to back, so their own times may not tell them apart. Blanking the
  // later id shows that the listing follows time, since id or insertion order would put acc1
  // first.
  sql("UPDATE external_accounts SET created_at='' WHERE id='acc2'");

  auto list = list_external_accounts(db());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "acc2");  // an empty creation time sorts first
  EXPECT_EQ((*list)[1].inPort, 993);
  EXPECT_EQ((*list)[1].smtpHost, "smtp.example.org");

  auto one = external_account(db(), "acc1").value();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->inPassword.view(), "p-in");
  EXPECT_EQ(one->smtpPort, 465);
  EXPECT_FALSE(one->tlsPinnedCert);
  EXPECT_EQ(external_account(db(), "acc2").value()->tlsPinnedCert, (Bytes{0x30, 0x82}));
  // A missing account is not an error: the call succeeds and holds an empty optional.
  EXPECT_FALSE(external_account(db(), "none").value());

  // The account exists but has no key yet, which reads as a zero count and an empty optional, not
  // as a failure.
  EXPECT_FALSE(external_key_count(db(), "acc1").value());
  EXPECT_FALSE(external_key(db(), "acc1").value());
  sql("INSERT INTO external_keys(account_id,pgp_private,pgp_passphrase,pgp_public) "
      "VALUES ('acc1','PRIV','PASS','PUB');");
  EXPECT_TRUE(external_key_count(db(), "acc1").value());
  auto key = external_key(db(), "acc1").value();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->pgp_passphrase.view(), "PASS");
  EXPECT_EQ(key->pgp_public, "PUB");

  // SQLite cannot turn 'nine' into a number and keeps it as text. Reading must report the wrong
  // column type rather than yield port 0, and one such row fails the whole listing although acc2
  // is still readable.
  sql("UPDATE external_accounts SET in_port='nine' WHERE id='acc1'");
  auto bad = external_account(db(), "acc1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), kColumnTypeCode);
  EXPECT_FALSE(list_external_accounts(db()));
}

TEST_F(StoreDataAccounts, UpdateKeepsPasswordsOnlyForTheSameServer) {
  ASSERT_TRUE(
      insert_external_account(db(), "a", account("imap.x.org", "in0", "smtp.x.org", "out0")));
  // Both values are planted so the count at the end can show that the updates kept the creation
  // time but dropped the pin.
  sql("UPDATE external_accounts SET tls_pinned_cert=x'0102', created_at='c0' WHERE id='a'");
  // The cases share one row, each starting from what the last one left, so their order matters.
  // The outgoing password becomes out1 in the first, survives the next two, is cleared when the
  // fourth changes the outgoing host, and becomes out3 in the fifth. That last case expects in2
  // because the fourth stored it.
  struct Case {
    const char* in_host;
    const char* in_pw;
    const char* smtp_host;
    const char* smtp_pw;
    const char* want_in;
    const char* want_out;
  } cases[] = {
      // same servers: an empty password keeps the stored one, a new one replaces it
      {"imap.x.org", "", "smtp.x.org", "out1", "in0", "out1"},
      {"IMAP.X.org", "", "smtp.x.org", "", "in0", "out1"},
      // a new host never receives the old password
      {"imap.evil.net", "", "smtp.x.org", "", "", "out1"},
      {"imap.evil.net", "in2", "smtp.evil.net", "", "in2", ""},
      {"imap.evil.net", "", "smtp.evil.net", "out3", "in2", "out3"},
  };
  for (const auto& c : cases) {
    auto in = account(c.in_host, c.in_pw, c.smtp_host, c.smtp_pw);
    in.tlsPinnedCert = Bytes{9};  // never taken by an update
    ASSERT_TRUE(update_external_account(db(), "a", in));
    auto [pw_in, pw_out] = passwords("a");
    EXPECT_EQ(pw_in, c.want_in) << c.in_host << " " << c.smtp_host;
    EXPECT_EQ(pw_out, c.want_out) << c.in_host << " " << c.smtp_host;
  }
  // The certificate trusted for the old servers went with them.
  EXPECT_EQ(count("SELECT count(*) FROM external_accounts WHERE tls_pinned_cert IS NULL "
                  "AND created_at='c0' AND in_host='imap.evil.net'"),
            1);
  // An unknown id still reports success, so a caller cannot learn from the result whether a row
  // was there.
  EXPECT_TRUE(update_external_account(db(), "unknown", account("h", "", "h", "")));
}

TEST_F(StoreDataAccounts, UpdateClearsAPasswordThatWouldGoElsewhereAsAnotherUserOrInPlainText) {
  // Both passwords are empty, so whatever is read back after the update was kept from the stored
  // row.
  auto base = [&] { return account("imap.x.org", "", "smtp.x.org", ""); };
  struct Case {
    const char* what;
    void (*change)(ExternalAccountInput&);
    // The flags are separate because a change on one side leaves the other side's password alone.
    // A new port or a move from TLS to STARTTLS costs nothing, while a new user or plain text
    // clears that side's password. With a new outgoing host, in0 stays but out0 and the pin go.
    bool in_kept, out_kept, pin_kept;
  } cases[] = {
      {"nothing", [](ExternalAccountInput&) {}, true, true, true},
      {"incoming port", [](ExternalAccountInput& a) { a.inPort += 1; }, true, true, true},
      {"incoming TLS to STARTTLS",
       [](ExternalAccountInput& a) { a.inSecurity = "starttls", a.inPort = 143; }, true, true,
       true},
      {"incoming TLS to plain", [](ExternalAccountInput& a) { a.inSecurity = "none"; }, false, true,
       true},
      {"incoming user", [](ExternalAccountInput& a) { a.inUsername = "other"; }, false, true, true},
      {"outgoing TLS 465 to STARTTLS 587",
       [](ExternalAccountInput& a) { a.smtpSecurity = "starttls", a.smtpPort = 587; }, true, true,
       true},
      {"outgoing TLS to plain", [](ExternalAccountInput& a) { a.smtpSecurity = "none"; }, true,
       false, true},
      {"outgoing user", [](ExternalAccountInput& a) { a.smtpUsername = "other"; }, true, false,
       true},
      {"outgoing host", [](ExternalAccountInput& a) { a.smtpHost = "smtp.y.org"; }, true, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh row: with the old one in place, the insert below would fail on the
    // taken id.
    sql("DELETE FROM external_accounts");
    ASSERT_TRUE(
        insert_external_account(db(), "a", account("imap.x.org", "in0", "smtp.x.org", "out0")));
    sql("UPDATE external_accounts SET tls_pinned_cert=x'0102' WHERE id='a'");
    auto in = base();
    c.change(in);
    ASSERT_TRUE(update_external_account(db(), "a", in));
    auto [pw_in, pw_out] = passwords("a");
    EXPECT_EQ(pw_in, c.in_kept ? "in0" : "");
    EXPECT_EQ(pw_out, c.out_kept ? "out0" : "");
    EXPECT_EQ(count("SELECT count(*) FROM external_accounts WHERE tls_pinned_cert IS NOT NULL"),
              c.pin_kept ? 1 : 0);
  }
}

TEST_F(StoreData, DocumentEditLog) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(insert_doc_edit(db(), "doc", i, "laptop"));
  ASSERT_TRUE(insert_doc_edit(db(), "other", 0, "desk"));
  // The result is the number of rows stamped: the three edits of "doc", without the one of
  // "other".
  EXPECT_EQ(mark_doc_edits_synced(db(), "doc", 7).value(), 3);
  // Added after the mark, so it must stay unsynced although its base version equals the version
  // just marked.
  auto fourth = insert_doc_edit(db(), "doc", 7, "laptop");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(mark_doc_edits_synced(db(), "nothing", 1).value(), 0);

  // A limit of -1 means no limit, while 0 further down gives an empty list.
  auto all = list_doc_edits(db(), "doc", -1).value();
  ASSERT_EQ(all.size(), 4u);
  // Newest first: the base versions read 7, 2, 1, 0, so a limit of 2 returns 7 and 2.
  EXPECT_EQ(all[0].id, *fourth);
  EXPECT_FALSE(all[0].syncedAt);
  EXPECT_FALSE(all[0].newVersion);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(all[i].newVersion, 7);
    // One mark gives all the rows it touches the same time.
    EXPECT_EQ(all[i].syncedAt, all[1].syncedAt);
    EXPECT_EQ(all[i].fileId, "doc");
  }
  EXPECT_EQ(all[3].baseVersion, 0);
  EXPECT_FALSE(all[3].savedAt.empty());
  EXPECT_EQ(list_doc_edits(db(), "doc", 2).value().size(), 2u);
  EXPECT_EQ(list_doc_edits(db(), "doc", 2).value()[1].baseVersion, 2);
  EXPECT_TRUE(list_doc_edits(db(), "doc", 0).value().empty());
  auto other = list_doc_edits(db(), "other", 50).value();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_FALSE(other[0].syncedAt);  // never stamped by another file's mark
}

ShareWrapRow wrap(const char* share, std::uint32_t version) {
  return {share, version, "Drive", "owner", "signer", "fp", "-----BEGIN PGP MESSAGE-----"};
}

TEST_F(StoreData, ShareWrapsAreReplacedWhole) {
  EXPECT_TRUE(list_share_wraps(db()).value().empty());
  // Given out of order on purpose: the listing sorts by share, then by version. 4294967295 is the
  // largest value a 32-bit version can hold.
  ASSERT_TRUE(replace_share_wraps(db(), {wrap("s2", 10), wrap("s1", 4294967295u), wrap("s2", 2)}));
  auto rows = list_share_wraps(db()).value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].share_id, "s1");
  EXPECT_EQ(rows[0].version, 4294967295u);
  EXPECT_EQ(rows[1].version, 2u);  // a number, not text: 2 before 10
  EXPECT_EQ(rows[2].version, 10u);
  EXPECT_EQ(rows[2].wrapped, "-----BEGIN PGP MESSAGE-----");

  // A duplicate key fails the whole replacement and keeps the old set.
  EXPECT_FALSE(replace_share_wraps(db(), {wrap("n", 1), wrap("n", 1)}));
  EXPECT_EQ(list_share_wraps(db()).value().size(), 3u);

  // One past the 32-bit range. Narrowed silently it would read as version 0, and the -1 below as
  // 4294967295, so both must fail the listing instead.
  sql("UPDATE share_wraps SET version=4294967296 WHERE share_id='s1'");
  EXPECT_FALSE(list_share_wraps(db()));
  sql("UPDATE share_wraps SET version=-1 WHERE share_id='s1'");
  EXPECT_FALSE(list_share_wraps(db()));

  // An empty set is valid input and clears the table, even while it holds a row that cannot be
  // read.
  ASSERT_TRUE(replace_share_wraps(db(), {}));
  EXPECT_TRUE(list_share_wraps(db()).value().empty());
}

TEST_F(StoreData, SignerKeysArePinnedOnFirstUse) {
  EXPECT_FALSE(pinned_key_armored(db(), "alice").value());
  EXPECT_TRUE(pin_signer_key(db(), "alice", "ab12", "KEY1").value());
  // A recognisable time, so the count below would notice if a later call rewrote the pinned row.
  sql("UPDATE pinned_keys SET pinned_at='first'");
  struct Case {
    const char* fingerprint;
    const char* key;
    // True only when the offered fingerprint equals the pinned one exactly. "AB12" comes with the
    // same key but differs in letter case, so it counts as a mismatch, and no mismatch replaces
    // the pin.
    bool same;
  } cases[] = {{"ab12", "KEY1", true}, {"AB12", "KEY1", false}, {"cd34", "KEY2", false}};
  for (const auto& c : cases)
    EXPECT_EQ(pin_signer_key(db(), "alice", c.fingerprint, c.key).value(), c.same) << c.fingerprint;
  EXPECT_EQ(pinned_key_armored(db(), "alice").value(), "KEY1");
  EXPECT_EQ(
      count("SELECT count(*) FROM pinned_keys WHERE fingerprint='ab12' AND pinned_at='first'"), 1);
  // Pins belong to a user name: the key just refused for alice is a valid first key for bob.
  EXPECT_TRUE(pin_signer_key(db(), "bob", "cd34", "KEY2").value());
  // Checks only the shape of the time, such as "2026-01-31 08:05:09", because its value depends on
  // the clock.
  EXPECT_EQ(count("SELECT count(*) FROM pinned_keys WHERE username='bob' AND pinned_at GLOB "
                  "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"),
            1);
}

}  // namespace
}  // namespace quillmere::store
