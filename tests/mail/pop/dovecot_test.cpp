// The POP3 account fetch against a real Dovecot: plain POP3, POP3S with the pinned certificate
// and STLS, each over the same maildrop, into a real store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "crypto/fixtures.hpp"
#include "mail/accounts.hpp"
#include "mail/pop/fetch.hpp"
#include "peers/mail_server.hpp"
#include "store/messages.hpp"
#include "store/open.hpp"
#include "support/must.hpp"

namespace quillmere::mail::pop {
namespace {

using quillmere::testing::MailServer;
using test_support::must;

// Fetches one maildrop from a running Dovecot in three security modes, each into a new store, and
// compares the stored rows with the messages seeded. The server outlives the modes, so their order
// matters: the first pass starts with eight messages and adds two, and the later ones find all
// ten. Each mode fetches repeatedly to show that a repeat adds no rows.
const std::string kAcc = "fedcba9876543210fedcba9876543210";

// The body starts with two dots: POP3 byte-stuffing adds a third on the wire and the client must
// take exactly one off again.
std::string message(int n, const std::string& date) {
  return "From: \"Sender " + std::to_string(n) + "\" <s" + std::to_string(n) +
         "@example.org>\r\nTo: alice@localhost\r\nSubject: number " + std::to_string(n) +
         "\r\nDate: " + date + "\r\nMessage-ID: <m" + std::to_string(n) +
         "@example.org>\r\n\r\n..line " + std::to_string(n) + "\r\n";
}

TEST(Pop3Dovecot, TenMessagesOverEachSecurityModeTwoNewOnTheSecondFetch) {
  auto server = MailServer::start();
  ASSERT_NE(server, nullptr) << MailServer::last_error();
  std::vector<std::string> first;
  for (int i = 0; i < 8; ++i) first.push_back(message(i, "Mon, 1 Jan 2024 12:30:00 +0200"));
  server->seed_inbox(server->user(), first);

  crypto::CryptoState crypto_state;
  crypto_state.replace(crypto::test::unlock_alice());

  struct Mode {
    const char* security;
    std::uint16_t port;
  };
  // The plain mode has to stay first, since only it adds messages 8 and 9. STLS starts on the
  // plain port, so "starttls" shares it.
  for (Mode mode : {Mode{"none", server->pop3_port()}, Mode{"tls", server->pop3s_port()},
                    Mode{"starttls", server->pop3_port()}}) {
    SCOPED_TRACE(mode.security);
    const std::string dir = std::filesystem::temp_directory_path() / ("qm-pop-" + std::string(mode.security));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    store::Connection db = must(store::open(dir + "/s.db", std::vector<std::uint8_t>(32, 5)));
    WithStore with_store = [&](const auto& fn) -> Result<void> { return fn(db); };
    auto a = quillmere::testing::account_on(*server, "Pop");
    a.protocol = "POP3";
    a.inPort = mode.port;
    a.inSecurity = mode.security;

    // Gives the first column of each row as text, not a number, which is why the count is cast in
    // SQL and compared with "10".
    auto count = [&](const std::string& sql) {
      return must(db.query_all(sql, [](store::Statement& s) { return s.text(0); }));
    };
    if (std::string(mode.security) == "none") {
      EXPECT_EQ(must(pop3_fetch_account(crypto_state, with_store, kAcc, a)), 8u);
      for (const std::string& m : {message(8, "Tue, 2 Jan 2024 00:10:00 -0130"),
                                   message(9, "Wed, 3 Jan 2024 08:00:00 +0000")}) {
        auto saved = server->doveadm({"save", "-u", server->user(), "-m", "INBOX"}, m);
        ASSERT_EQ(saved.status, 0) << saved.err;
      }
    }
    // The result covers the whole maildrop, not just what is new: 10 after the two additions, and
    // 10 again on the repeat.
    EXPECT_EQ(must(pop3_fetch_account(crypto_state, with_store, kAcc, a)), 10u);
    EXPECT_EQ(must(pop3_fetch_account(crypto_state, with_store, kAcc, a)), 10u);
    EXPECT_EQ(count("SELECT CAST(count(*) AS TEXT) FROM messages WHERE body_plaintext IS NOT NULL"),
              std::vector<std::string>{"10"});
    EXPECT_EQ(count("SELECT name || '|' || glyph FROM folders"), std::vector<std::string>{"Inbox|inbox"});
    auto rows = count("SELECT subject || '|' || received_at || '|' || body_plaintext || '|' || "
                      "from_email FROM messages ORDER BY subject");
    ASSERT_EQ(rows.size(), 10u);
    // Times are stored in UTC: 12:30 at +0200 becomes 10:30, and 00:10 at -0130 becomes 01:40. The
    // rows sort as text, which matches the numbers only while they have one digit.
    EXPECT_EQ(rows[0], "number 0|2024-01-01T10:30:00+00:00|..line 0\r\n|s0@example.org");
    EXPECT_EQ(rows[8], "number 8|2024-01-02T01:40:00+00:00|..line 8\r\n|s8@example.org");
    auto ids = count("SELECT id FROM messages");
    for (const auto& id : ids) EXPECT_TRUE(id.starts_with("ext:" + kAcc + ":INBOX:")) << id;
    db.close();
    std::filesystem::remove_all(dir);
  }
  // Nothing was deleted on the server.
  auto listed = server->doveadm({"search", "-u", server->user(), "mailbox", "INBOX", "ALL"});
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 10);
}

}  // namespace
}  // namespace quillmere::mail::pop
