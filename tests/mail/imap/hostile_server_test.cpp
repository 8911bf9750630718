// The account refresh and folder commands against IMAP servers that stop talking, trickle, or
// send more than any mailbox needs: scripted on loopback, with a real store behind the commands.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "mail/accounts.hpp"
#include "mail/imap/envelope.hpp"
#include "mail/imap/refresh.hpp"
#include "mail/mail_store.hpp"
#include "mail/scripted_server.hpp"
#include "store/external_accounts.hpp"
#include "support/must.hpp"

namespace quillmere::mail::imap {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedConn;
using testing::ScriptedServer;
using test_support::must;

const std::string kAcc = "0123456789abcdef0123456789abcdef";

// What the server does after one command line: given the connection and the command's tag,
// sends its answer; false ends the conversation (the server then waits for the client to go).
using Answer = std::function<bool(ScriptedConn&, const std::string& tag)>;

Answer says(std::string untagged, std::string completion = "OK done") {
  return [=](ScriptedConn& c, const std::string& tag) {
    c.send(untagged + tag + " " + completion + "\r\n");
    return true;
  };
}

// Sends `head` and then nothing more: the server has gone quiet (mid-literal when `head`
// announces one).
Answer goes_silent(std::string head = "") {
  return [=](ScriptedConn& c, const std::string&) {
    c.send(head);
    c.wait_for_close(10000);
    return false;
  };
}

// The whole answer, one byte at a time with a pause between: slow, but never idle for long.
Answer trickles(std::string untagged, std::chrono::milliseconds gap) {
  return [=](ScriptedConn& c, const std::string& tag) {
    std::string all = untagged + tag + " OK done\r\n";
    for (char ch : all) {
      c.send(std::string(1, ch));
      std::this_thread::sleep_for(gap);
    }
    return true;
  };
}

const std::string kEnvelope =
    "* 1 FETCH (UID 5 FLAGS (\\Seen) ENVELOPE (NIL {5}\r\nHello ((\"Bob\" NIL \"bob\" "
    "\"example.org\")) NIL NIL NIL NIL NIL NIL NIL))\r\n";

// A plain IMAP server: greeting, then each command answered by its verb from `answers` (the
// defaults serve a small account: INBOX and Archive, one new message).
ScriptedServer::Script imap_server(std::map<std::string, Answer> answers) {
  std::map<std::string, Answer> all = {
      {"LOGIN", says("")},
      {"LIST", says("* LIST () \"/\" INBOX\r\n* LIST () \"/\" Archive\r\n")},
      {"EXAMINE", says("* OK [UIDVALIDITY 7] ok\r\n", "OK [READ-ONLY] done")},
      {"UID SEARCH", says("* SEARCH 5\r\n")},
      {"UID FETCH", says(kEnvelope)},
      {"LOGOUT", says("* BYE bye\r\n")},
  };
  for (auto& [verb, a] : answers) all[verb] = a;
  return [all](ScriptedConn& c) {
    c.send("* OK [CAPABILITY IMAP4rev1] hi\r\n");
    for (;;) {
      std::string line = c.read_line(10000);
      if (line.empty()) return;
      std::size_t sp = line.find(' ');
      std::size_t end = line.find_first_of(" \r\n", sp + 1);
      std::string tag = line.substr(0, sp);
      std::string verb = line.substr(sp + 1, end - sp - 1);
      // UID commands by their first two words ("UID FETCH").
      if (verb == "UID" && end != std::string::npos)
        verb = line.substr(sp + 1, line.find_first_of(" \r\n", end + 1) - sp - 1);
      auto it = all.find(verb);
      if (it == all.end()) {
        c.send(tag + " BAD unknown\r\n");
        continue;
      }
      if (!it->second(c, tag)) return;
    }
  };
}

class HostileImap : public ::testing::Test {
 protected:
  // Points the account at the server (a fresh account row each time).
  void use(const ScriptedServer& server) {
    (void)db_.execute("DELETE FROM external_accounts WHERE id=?1", kAcc);
    must(store::insert_external_account(db_, kAcc, quillmere::testing::plain_account(server.port())));
  }

  std::int64_t count(const std::string& sql) { return must(db_.query_int64(sql)); }

  quillmere::testing::MailStore store_{"qm-hostile"};
  store::Connection& db_ = store_.db;
  const store::WithStore& with_store_ = store_.with_store;
};

StageLimits idle_limits(std::chrono::milliseconds idle) {
  StageLimits l;
  l.connect = l.greeting = l.login = 5s;
  l.logout = 1s;
  l.idle = idle;
  return l;
}

TEST_F(HostileImap, ASilentServerEndsTheCommandAfterTheIdleLimit) {
  struct Case {
    std::string name;
    std::map<std::string, Answer> answers;
    std::string outer;
    std::string in_chain;
  };
  const std::vector<Case> cases = {
      {"silent after LOGIN", {{"LIST", goes_silent()}}, "LIST timed out after 0.3s", ""},
      {"silent inside a LIST literal", {{"LIST", goes_silent("* LIST () \"/\" {20}\r\nInbo")}},
       "LIST timed out after 0.3s", ""},
      {"silent at EXAMINE", {{"EXAMINE", goes_silent("* 3 EXISTS\r\n")}}, "examine INBOX",
       "EXAMINE timed out after 0.3s"},
      {"silent inside an envelope literal",
       {{"UID FETCH", goes_silent("* 1 FETCH (UID 5 ENVELOPE (NIL {900}\r\nSubj")}},
       "UID FETCH timed out after 0.3s", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(imap_server(c.answers));
    use(server);
    auto start = Clock::now();
    auto r = imap_fetch(with_store_, kAcc, idle_limits(300ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), c.outer);
    if (!c.in_chain.empty()) {
      EXPECT_NE(r.error().chain().find(c.in_chain), std::string::npos) << r.error().chain();
    }
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 0);
  }
  // The folder commands too.
  ScriptedServer server(imap_server({{"CREATE", goes_silent()}}));
  use(server);
  auto r = imap_create_folder(with_store_, kAcc, "New", idle_limits(300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "CREATE timed out after 0.3s");
}

TEST_F(HostileImap, ASlowServerThatKeepsSendingIsWaitedFor) {
  // Every answer takes far longer than the idle limit, but no pause reaches it.
  ScriptedServer server(imap_server({
      {"LIST", trickles("* LIST () \"/\" INBOX\r\n* LIST () \"/\" Archive\r\n", 25ms)},
      {"UID FETCH", trickles(kEnvelope, 10ms)},
  }));
  use(server);
  auto start = Clock::now();
  EXPECT_EQ(must(imap_fetch(with_store_, kAcc, idle_limits(500ms))), 1u);
  EXPECT_GT(Clock::now() - start, 1500ms);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE account_id='" + kAcc + "'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE subject='Hello'"), 1);
}

TEST_F(HostileImap, ListingsBeyondTheCapsAreRefusedAndNothingIsWritten) {
  std::string many;
  for (std::size_t i = 0; i <= kMaxMailboxes; ++i) many += "* LIST () \"/\" box" + std::to_string(i) + "\r\n";
  // Nine names of 2 MiB each: every one under the cap of a single response, together over the
  // answer's.
  std::string heavy;
  const std::string name(2 * 1024 * 1024, 'n');
  for (int i = 0; i < 9; ++i) heavy += "* LIST () \"/\" {" + std::to_string(name.size()) + "}\r\n" + name + "\r\n";
  struct Case {
    std::string name;
    Answer list;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"too many mailboxes", says(many), "the server lists more than 10000 mailboxes"},
      {"an answer over its cap", says(heavy), "parse: the answer to LIST exceeds 16777216 bytes"},
      // Refused on the announcement: the server never sends the bytes.
      {"one name over the answer's cap", goes_silent("* LIST () \"/\" {20000000}\r\n"),
       "parse: the answer to LIST exceeds 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(imap_server({{"LIST", c.list}}));
    use(server);
    auto r = imap_fetch(with_store_, kAcc, idle_limits(10s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), c.text);
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE id='" + kAcc + "'"), 0);
  }
}

// The process's peak resident memory since the last reset, in bytes; nothing where the
// system cannot reset it.
std::optional<std::int64_t> peak_rss() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    std::int64_t kb = 0;
    if (key == "VmHWM:" && in >> kb) return kb * 1024;
    in.ignore(1 << 12, '\n');
  }
  return std::nullopt;
}
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

TEST_F(HostileImap, ABodyCostsAboutTwiceItsSizeAtTheMost) {
  // The body travels once from the socket into the framer's buffer, which becomes the frame;
  // the parser copies it once into the value handed on. Without the second saving (or with
  // the buffer growing by doubling) the peak is three times the body or more.
  constexpr std::size_t kBody = 64 * 1024 * 1024;
  const std::string body(kBody, 'm');
  const std::string head = "* 1 FETCH (UID 7 BODY[] {" + std::to_string(kBody) + "}\r\n";
  ScriptedServer server(imap_server({{"UID FETCH", [&](ScriptedConn& c, const std::string& tag) {
                                        c.send(head);
                                        c.send(body);
                                        c.send(")\r\n" + tag + " OK done\r\n");
                                        return true;
                                      }}}));
  ImapClient client = must(imap_open("127.0.0.1", server.port(), "none", std::nullopt));
  ImapSession session =
      must(imap_authenticate(std::move(client), "alice", base::SecretString("secret")));
  if (!reset_peak_rss()) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const std::int64_t before = peak_rss().value_or(0);
  auto got = must(fetch_body_by_uid(session, 7));
  const std::int64_t peak = peak_rss().value_or(0) - before;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), kBody);
  EXPECT_LT(peak, static_cast<std::int64_t>(kBody) * 5 / 2) << "peak " << peak << " bytes";
}

}  // namespace
}  // namespace quillmere::mail::imap
