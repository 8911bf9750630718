// The POP3 account fetch against scripted servers, into a real store: messages are stored as
// they arrive, and a server that sends too much is refused.
#include <gtest/gtest.h>

#include <string>

#include "crypto/fixtures.hpp"
#include "mail/accounts.hpp"
#include "mail/mail_store.hpp"
#include "mail/pop/fetch.hpp"
#include "mail/scripted_server.hpp"
#include "mail/pop/maildrop.hpp"
#include "support/must.hpp"

namespace quillmere::mail::pop {
namespace {

// Runs the POP3 fetch against scripted maildrops and reads back what reached the store. Each test
// scripts a server, calls fetch() and then queries through subjects() and count(). The fixture is
// built anew for each test, so its store starts empty, while several servers within one test write
// to the same store under the same account id.
const std::string kAcc = "fedcba9876543210fedcba9876543210";

// Ends with the lone dot line, because maildrop() sends messages as written and hangs up after one
// without it.
std::string message(int n) {
  return "From: s" + std::to_string(n) + "@example.org\r\nSubject: number " + std::to_string(n) +
         "\r\n\r\nbody " + std::to_string(n) + "\r\n.\r\n";
}

class Pop3Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto_.replace(crypto::test::unlock_alice());
  }

  Result<std::uint64_t> fetch(const ScriptedServer& server) {
    return pop3_fetch_account(crypto_, with_store_, kAcc,
                              quillmere::testing::plain_account(server.port(), "pop3", "Pop"));
  }
  std::vector<std::string> subjects() {
    return must(db_.query_all("SELECT subject FROM messages WHERE body_plaintext IS NOT NULL "
                              "ORDER BY subject",
                              [](store::Statement& s) { return s.text(0); }));
  }
  std::int64_t count(const std::string& sql) { return must(db_.query_int64(sql)); }

  // The two references below point into store_, so it must be declared before them.
  quillmere::testing::MailStore store_{"qm-popfetch"};
  store::Connection& db_ = store_.db;
  const store::WithStore& with_store_ = store_.with_store;
  crypto::CryptoState crypto_;
};

TEST_F(Pop3Fetch, MessagesAreStoredAsTheyArriveAndKeptWhenTheDownloadBreaksOff) {
  // The third message lacks its final dot line, so the server hangs up in the middle of it.
  // Messages 1 and 2 must be in the store by then; writing only at the end would lose them.
  ScriptedServer server(maildrop("1 a\r\n2 b\r\n3 c\r\n.\r\n",
                                 {message(1), message(2), "Subject: number 3\r\n\r\nhal"}));
  auto r = fetch(server);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "RETR response cut short by the server");
  EXPECT_EQ(subjects(), (std::vector<std::string>{"number 1", "number 2"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id='" + kAcc + ":INBOX'"), 1);
}

TEST_F(Pop3Fetch, HostileMessagesNeitherCrashNorBlockTheOnesAfterThem) {
  std::string groups = "Subject: groups\r\nTo: ";
  // The 45000 unclosed group openings come to 135000 bytes before the one address, which must
  // still be found.
  for (int i = 0; i < 45000; ++i) groups += "g: ";
  groups += "a@b;\r\n\r\nx\r\n.\r\n";
  std::string deep = "Subject: deep\r\n";
  for (int i = 0; i < 70; ++i)
    deep += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
            std::to_string(i) + "\r\n";
  deep += "\r\nx\r\n.\r\n";
  const std::string big_header = "Subject: " + std::string(300 * 1024, 'x') + "\r\n\r\nx\r\n.\r\n";
  ScriptedServer server(maildrop("1 a\r\n2 b\r\n3 c\r\n4 d\r\n5 e\r\n.\r\n",
                                 {message(1), groups, deep, big_header, message(2)}));
  // All five downloaded; the two that cannot be parsed are passed over, the rest stored.
  EXPECT_EQ(must(fetch(server)), 5u);
  // Messages 3 and 4 are the ones passed over; "number 2" comes after them and shows that the
  // fetch went on.
  EXPECT_EQ(subjects(), (std::vector<std::string>{"groups", "number 1", "number 2"}));
  // Stored ids end in the UIDL id, and "b" is the groups message.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id LIKE '%:INBOX:b' AND "
                  "headers_json LIKE '%\"a@b\"%'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 3);
}

TEST_F(Pop3Fetch, ListingsBeyondTheCapsAreRefusedBeforeAnyMessage) {
  std::string many;
  // With the cap at 100000 this makes 100001 lines of at most 16 bytes, far below the byte cap, so
  // only the line cap can be hit.
  for (std::size_t i = 1; i <= kMaxListingLines + 1; ++i)
    many += std::to_string(i) + " u" + std::to_string(i) + "\r\n";
  std::string big;
  const std::string pad(60000, 'x');
  // Lines of about 60005 bytes pass 16777216 bytes at the 280th, far below the line cap.
  for (int i = 1; big.size() <= kMaxListingBytes; ++i) big += std::to_string(i) + " " + pad + "\r\n";
  struct Case {
    std::string name;
    std::string listing;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"too many lines", many + ".\r\n", "POP3 listing exceeds 100000 lines"},
      {"too many bytes", big + ".\r\n", "POP3 listing exceeds 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(maildrop(c.listing, {message(1)}));
    auto r = fetch(server);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), c.text);
    for (const auto& l : server.lines()) EXPECT_FALSE(l.starts_with("RETR")) << l;
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE id='" + kAcc + "'"), 0);
  }
}

}  // namespace
}  // namespace quillmere::mail::pop
