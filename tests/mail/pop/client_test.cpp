// The POP3 client against scripted servers: reassembly of messages, odd listings, cut-short
// replies and the stage each failure is labelled with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/accounts.hpp"
#include "mail/pop/client.hpp"
#include "mail/transport/connect.hpp"
#include "mail/scripted_server.hpp"
#include "mail/pop/maildrop.hpp"
#include "support/must.hpp"

namespace quillmere::mail::pop {
namespace {

// A password with a space in it: sent as it is.
store::ExternalAccountInput account(std::uint16_t port, std::string user = "u") {
  auto a = quillmere::testing::plain_account(port, "pop3");
  a.inUsername = std::move(user);
  a.inPassword = base::SecretString("p w");
  return a;
}

// The download with every message kept, in the order handed on.
Result<std::vector<Pop3Message>> download(const store::ExternalAccountInput& a,
                                          std::chrono::milliseconds stage = kStageLimit) {
  std::vector<Pop3Message> got;
  QM_TRY(pop3_download(a, [] { return Result<void>{}; }, [&](Pop3Message m) -> Result<void> {
    got.push_back(std::move(m));
    return {};
  }, stage));
  return got;
}

TEST(Pop3Client, MessagesAreReassembledExactly) {
  // A large one is gathered in pieces: dotted lines of every length across their ends, and one
  // line longer than a piece.
  std::string large_sent, large;
  for (std::size_t n = 0; large.size() < 11 * 1024 * 1024; ++n) {
    const std::string line = n == 300 ? std::string(5 * 1024 * 1024, 'w')
                                      : "." + std::string(n % 997, static_cast<char>('a' + n % 26));
    large_sent += "." + line + "\r\n";
    large += line + "\r\n";
  }
  ScriptedServer server(maildrop(
      "1 one\r\n2 two\r\n3 three\r\n.\r\n",
      {"..dotted\r\n..\r\nCR CR\r\r\nbare\n8-bit caf\xe9 \xff\r\n.\r\n", ".\r\n",
       large_sent + ".\r\n"}));
  auto got = must(download(account(server.port())));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].uid, "one");
  EXPECT_EQ(got[0].raw, ".dotted\r\n.\r\nCR CR\r\nbare\r\n8-bit caf\xe9 \xff\r\n");
  EXPECT_EQ(got[1].raw, "");
  EXPECT_TRUE(got[2].raw == large) << got[2].raw.size() << " bytes of " << large.size();
  std::vector<std::string> sent = server.lines();
  EXPECT_EQ(sent, (std::vector<std::string>{"USER u\r\n", "PASS p w\r\n", "UIDL\r\n", "RETR 1\r\n",
                                            "RETR 2\r\n", "RETR 3\r\n", "QUIT\r\n"}));
}

TEST(Pop3Client, OddListingLinesArePassedOver) {
  const std::string overlong = "9 " + std::string(kMaxReplyLine + 10, 'x') + "\r\n";
  ScriptedServer server(maildrop("1\r\nx1 a\r\n-2 b\r\n4294967296 c\r\n+3 d extra\r\n007 e\r\n"
                                 "5 caf\xe9\r\n" + overlong + "..6 f\r\n.\r\n",
                                 {"", "", "m3\r\n.\r\n", "", "", "", "m7\r\n.\r\n"}));
  auto got = must(download(account(server.port())));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].uid, "d");
  EXPECT_EQ(got[0].raw, "m3\r\n");
  EXPECT_EQ(got[1].uid, "e");
  std::vector<std::string> retr;
  for (const auto& l : server.lines())
    if (l.starts_with("RETR")) retr.push_back(l);
  EXPECT_EQ(retr, (std::vector<std::string>{"RETR 3\r\n", "RETR 7\r\n"}));
  // The listing's own parser, with the duplicate ids a server may send.
  auto parsed = parse_uidl({"1 same", "2 same", "3"});
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[1].number, 2u);
}

TEST(Pop3Client, FailuresCarryTheirStageText) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    std::string user;
    std::string text;
    // Only the cases about a silent server wait out a short stage limit; every other answer
    // comes well within the usual one, however busy the machine is.
    std::chrono::milliseconds stage = kStageLimit;
  };
  // A silent server stays until the client gives up and closes, so the client's own time-out
  // is the only way its wait ends.
  const std::vector<Case> cases = {
      {"negative greeting", [](ScriptedConn& c) { c.send("-ERR busy\r\n"); }, "u", "greeting"},
      {"closed before the greeting", [](ScriptedConn&) {}, "u", "greeting"},
      {"silent greeting", [](ScriptedConn& c) { c.wait_for_close(30000); }, "u", "greeting", 2s},
      {"silent login", [](ScriptedConn& c) { c.send("+OK\r\n"); c.wait_for_close(30000); },
       "u", "login timed out after 2s", 2s},
      {"rejected password",
       [](ScriptedConn& c) { c.send("+OK\r\n"); c.read_line(); c.send("+OK\r\n"); c.read_line();
                             c.send("-ERR [AUTH] Authentication failed.  \r\n"); },
       "u", "POP3 error: -ERR [AUTH] Authentication failed."},
      {"listing cut short", maildrop("1 a\r\n2 b\r\n", {}), "u", "POP3 listing cut short by the server"},
      {"message cut short", maildrop("1 a\r\n.\r\n", {"Subject: x\r\n\r\nhalf a bo"}), "u",
       "RETR response cut short by the server"},
      {"RETR refused", maildrop("4 a\r\n.\r\n", {}), "u", "POP3 error: -ERR no such message"},
      {"8-bit status line",
       [](ScriptedConn& c) { c.send("+OK\r\n"); c.read_line(); c.send("+OK caf\xe9\r\n"); c.read_line(); },
       "u", "stream did not contain valid UTF-8"},
      {"line feed in the user name", [](ScriptedConn& c) { c.send("+OK\r\n"); }, "u\nDELE 1",
       "username must not contain CR or LF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    auto r = download(account(server.port(), c.user), c.stage);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().outer(), c.text);
    for (const auto& l : server.lines()) EXPECT_FALSE(l.starts_with("DELE")) << l;
  }
}

TEST(Pop3Client, MessageSizeCapIsExact) {
  ScriptedServer server([](ScriptedConn& c) {
    c.send("+OK\r\nabcdefgh\r\n.\r\n+OK\r\nabcdefghi\r\n.\r\n");
  });
  auto s = must(connect_mail_stream("127.0.0.1", server.port(), "none", std::nullopt));
  Pop3Reader r(s);
  must(pop3_expect_ok(r));
  EXPECT_EQ(must(pop3_read_message(r, 10)), "abcdefgh\r\n");
  must(pop3_expect_ok(r));
  auto over = pop3_read_message(r, 10);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().outer(), "RETR response exceeds 10 bytes");
}

}  // namespace
}  // namespace quillmere::mail::pop
