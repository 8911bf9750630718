// The account refresh and folder commands against IMAP servers that stop talking, trickle, or
// send more than any mailbox needs: scripted on loopback, with a real store behind the commands.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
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

// A server answering as given, and the error text the command must end with (and, when not
// empty, one further down its chain).
struct FailureCase {
  std::string name;
  std::map<std::string, Answer> answers;
  std::string outer;
  std::string in_chain;
};

StageLimits idle_limits(std::chrono::milliseconds idle) {
  StageLimits l;
  l.connect = l.greeting = l.login = 5s;
  l.logout = 1s;
  l.idle = idle;
  return l;
}

TEST_F(HostileImap, ASilentServerEndsTheCommandAfterTheIdleLimit) {
  using Case = FailureCase;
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

ImapSession session_on(const ScriptedServer& server) {
  ImapClient client = must(imap_open("127.0.0.1", server.port(), "none", std::nullopt));
  return must(imap_authenticate(std::move(client), "alice", base::SecretString("secret")));
}

// The commands a server read, once its conversation has ended.
std::vector<std::string> commands_of(ScriptedServer& server) {
  std::vector<std::string> out;
  for (auto line : server.lines()) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    out.push_back(line.substr(line.find(' ') + 1));
  }
  return out;
}

TEST_F(HostileImap, AnswersThatCarryNoMailHaveCapsOfTheirOwn) {
  const std::string mib(1024 * 1024, 'x');
  using Case = FailureCase;
  const std::vector<Case> cases = {
      {"LOGIN", {{"LOGIN", says("* OK " + mib + "\r\n")}},
       "login failed: parse: the answer to LOGIN exceeds 1048576 bytes", ""},
      {"EXAMINE", {{"EXAMINE", says("* OK " + mib + "\r\n")}}, "examine INBOX",
       "parse: the answer to EXAMINE exceeds 1048576 bytes"},
      // Refused on its announcement, before the server sends the UIDs.
      {"UID SEARCH", {{"UID SEARCH", goes_silent("* SEARCH {70000000}\r\n")}},
       "parse: the answer to UID SEARCH exceeds 67108864 bytes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(imap_server(c.answers));
    use(server);
    auto r = imap_fetch(with_store_, kAcc, idle_limits(5s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), c.outer);
    EXPECT_NE(r.error().chain().find(c.in_chain), std::string::npos) << r.error().chain();
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 0);
  }
  // The greeting too.
  ScriptedServer greeter([&](ScriptedConn& c) {
    c.send("* OK " + mib + "\r\n");
    c.wait_for_close(5000);
  });
  auto open = imap_open("127.0.0.1", greeter.port(), "none", std::nullopt);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().outer(), "greeting read failed: response exceeds the limit of 1048576 bytes");
}

TEST_F(HostileImap, EnvelopesComeInPagesBoundedInMessages) {
  // Twelve new messages in pages of five: three fetches of the UIDs the search found.
  std::string twelve = "* SEARCH";
  for (int u = 1; u <= 12; ++u) twelve += " " + std::to_string(u * 10);
  std::string envelopes;
  for (int u = 1; u <= 12; ++u)
    envelopes += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u * 10) + ")\r\n";
  {
    ScriptedServer server(imap_server({{"UID SEARCH", says(twelve + "\r\n")},
                                       {"UID FETCH", says(envelopes)}}));
    std::vector<std::size_t> pages;
    {
      ImapSession session = session_on(server);
      EXPECT_EQ(must(imap_fetch_envelope_pages(session, "INBOX", std::nullopt, std::nullopt,
                                               [&](FolderFetch& page) -> Result<void> {
                                                 pages.push_back(page.summaries.size());
                                                 return {};
                                               },
                                               5)),
                12u);
    }  // the connection ends: the server's record is complete
    // Only the UIDs of each page are taken from the answers.
    EXPECT_EQ(pages, (std::vector<std::size_t>{5, 5, 2}));
    auto sent = commands_of(server);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "UID SEARCH ALL"), 1);
    for (const char* set : {"10:50", "60:100", "110:120"})
      EXPECT_EQ(std::count(sent.begin(), sent.end(),
                           "UID FETCH " + std::string(set) + " (UID ENVELOPE FLAGS INTERNALDATE)"),
                1)
          << set;
  }
  // A server that answers one page with more than twice its messages: refused, nothing more
  // is read into memory.
  std::string flood;
  for (int i = 0; i < 30; ++i) flood += "* 1 FETCH (UID 10)\r\n";
  ScriptedServer server(imap_server({{"UID SEARCH", says("* SEARCH 10\r\n")},
                                     {"UID FETCH", says(flood)}}));
  ImapSession session = session_on(server);
  auto r = imap_fetch_envelope_pages(
      session, "INBOX", std::nullopt, std::nullopt,
      [](FolderFetch&) -> Result<void> { return {}; }, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "the answer to UID FETCH holds more than 26 messages");
}

TEST_F(HostileImap, WhereTheFetchStartsAndWhatItKeeps) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> since;
    std::string examine;  // the EXAMINE answer's untagged part
    std::string search;   // the search the client must send
  };
  const std::vector<Case> cases = {
      {"after the highest stored UID", 3, "* OK [UIDNEXT 10] next\r\n", "UID SEARCH UID 4:*"},
      {"no UIDNEXT", 3, "", "UID SEARCH UID 4:*"},
      // The store holds a UID the server has not given yet: it is not where the server stands.
      {"store ahead of the server", 10, "* OK [UIDNEXT 6] next\r\n", "UID SEARCH ALL"},
      // Nothing can come after the top of the range: the mailbox is read again.
      {"top of the UID range", 4294967295u, "", "UID SEARCH ALL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(imap_server({
        {"EXAMINE", says(c.examine, "OK [READ-ONLY] done")},
        {"UID SEARCH", says("* SEARCH 0 5 4294967295\r\n")},
        {"UID FETCH", says("* 1 FETCH (UID 0)\r\n* 2 FETCH (UID 5)\r\n* 3 FETCH (UID 4294967295)\r\n")},
    }));
    FolderFetch f;
    {
      ImapSession session = session_on(server);
      f = must(imap_fetch_envelopes(session, "INBOX", c.since));
    }
    auto sent = commands_of(server);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), c.search), 1);
    // UID 0 names no message and is never kept.
    std::vector<std::uint32_t> uids;
    for (const auto& s : f.summaries) uids.push_back(s.uid);
    EXPECT_EQ(uids, (std::vector<std::uint32_t>{5, 4294967295u}));
  }
}

TEST_F(HostileImap, ABodyIsTakenOnlyForTheUidAskedFor) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"unasked data first",
       "* 2 FETCH (UID 99 BODY[] {5}\r\nwrong)\r\n* 1 FETCH (BODY[] {5}\r\nright UID 7)\r\n",
       "right"},
      {"only another message's", "* 2 FETCH (UID 99 BODY[] {5}\r\nwrong)\r\n", std::nullopt},
      {"no UID named", "* 1 FETCH (BODY[] {5}\r\nwrong)\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(imap_server({{"UID FETCH", says(c.answer)}}));
    ImapSession session = session_on(server);
    EXPECT_EQ(must(fetch_body_by_uid(session, 7)), c.body);
  }
  ScriptedServer server(imap_server({}));
  ImapSession session = session_on(server);
  EXPECT_FALSE(fetch_body_by_uid(session, 0));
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

TEST_F(HostileImap, AnAnswerCostsAFewTimesWhatWasSentAtTheMost) {
  // 6 MiB of one-letter atoms in one FETCH (16 MiB of them took 1.36 GiB when each atom had a
  // value of 80 bytes; the line cap now stops those at 8 MiB): refused, with the frame and its
  // values within four times its size.
  constexpr std::size_t kAtoms = 3 * 1024 * 1024;
  std::string dense = "* 1 FETCH (FLAGS (";
  dense.reserve(2 * kAtoms + 64);
  for (std::size_t i = 0; i < kAtoms; ++i) dense += "a ";
  dense += "))\r\n";
  ScriptedServer server(imap_server({{"UID FETCH", [&](ScriptedConn& c, const std::string& tag) {
                                        c.send(dense);
                                        c.send(tag + " OK done\r\n");
                                        return true;
                                      }}}));
  ImapSession session = session_on(server);
  // Blocks of this size come from the system and go back to it when freed, so that the peak
  // resident size counts what is in use (the allocator otherwise keeps freed blocks of up to
  // 32 MiB resident for the next ones).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  if (!reset_peak_rss()) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const std::int64_t before = peak_rss().value_or(0);
  Command fetch("UID FETCH");
  fetch.raw("1:*").raw("(FLAGS)");
  auto r = session.client.run(fetch, {}, kMaxResponse);
  const std::int64_t peak = peak_rss().value_or(0) - before;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "parse: response holds too many values");
  EXPECT_LT(peak, static_cast<std::int64_t>(dense.size()) * 4) << "peak " << peak << " bytes";
}

TEST_F(HostileImap, ABodyCostsAboutTwiceItsSizeAtTheMost) {
  // The body travels once from the socket into the framer's buffer, which grows with it to no
  // more than its end and becomes the frame, and the frame becomes the body. With a copy into a
  // value of its own (or a buffer doubling past the literal's end) the peak is 2.5 times the
  // body or more.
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
  EXPECT_LT(peak, static_cast<std::int64_t>(kBody) * 2 + (4 << 20)) << "peak " << peak << " bytes";
}

}  // namespace
}  // namespace quillmere::mail::imap
