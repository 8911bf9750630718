// Connections, STARTTLS dialogues, greetings and LOGIN against scripted servers on loopback: the
// faults and exact texts a real server will not produce on demand.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "mail/imap/envelope.hpp"
#include "mail/imap/session.hpp"
#include "support/closed_port.hpp"
#include "support/must.hpp"
#include "mail/scripted_server.hpp"
#include "mail/transport/connect.hpp"

namespace quillmere::mail {
namespace {

using namespace std::chrono_literals;
using imap::ImapClient;
using imap::StageLimits;
using test_support::must;
using testing::ScriptedConn;
using testing::ScriptedServer;

// Plays the server's side of a connection from short scripts, so that stalls, early closes and
// malformed lines reach the client code at a chosen moment, and compares the error with its exact
// text. open_and_login chains imap_open and imap_authenticate, the first handing its connection to
// the second. Scripts that stall wait for a second or more, while the client's limits are a few
// hundred milliseconds, so the client gives up first. What the client sent is read from
// server.lines() once the script has ended.
const std::string kHost = "127.0.0.1";

StageLimits short_limits() {
  // Short enough that a stage runs out well before a stalling script's three-second wait does.
  // Limits not set here keep their defaults.
  StageLimits l;
  l.connect = 400ms;
  l.greeting = 400ms;
  l.login = 400ms;
  l.logout = 400ms;
  return l;
}

// Takes the result by value, so a move-only one has to be moved in. An unexpected success turns
// into a text that no expectation contains, and the comparison fails.
std::string error_of(auto r) {
  if (r) return "(no error)";
  return r.error().outer();
}

Result<imap::ImapSession> open_and_login(std::uint16_t port, const std::string& user,
                                         const std::string& password,
                                         const StageLimits& limits = short_limits()) {
  // A failure to connect or to get a greeting returns from here, so its text does not carry the
  // "login failed: " prefix.
  ImapClient client = QM_TRY(imap::imap_open(kHost, port, "none", std::nullopt, limits));
  return imap::imap_authenticate(std::move(client), user, base::SecretString(password), limits);
}

TEST(MailTransport, SecurityModesAndServerNames) {
  // Modes are matched by their exact lower-case spelling. The error names the mode and not a
  // failed connection to port 1: the check comes before the connect.
  for (const char* mode : {"TLS", "StartTLS", "NONE", ""}) {
    EXPECT_EQ(error_of(connect_mail_stream(kHost, 1, mode, std::nullopt)),
              std::string("unknown security mode: ") + mode);
  }
  struct Case {
    std::string host;
    bool pinned;
    std::string expect;
  };
  // With a pinned certificate, a host that cannot serve as a server name is replaced by
  // pinned.invalid; 1.2.3 is such a host, being neither a full address nor accepted as a name. An
  // underscore and a trailing dot pass. Without a pin the same bad host is an error.
  for (const Case& c : std::vector<Case>{{"imap.example.org", false, "imap.example.org"},
                                         {"127.0.0.1", false, "127.0.0.1"},
                                         {"::1", false, "::1"},
                                         {"mail_1.example.", true, "mail_1.example."},
                                         {"bad host!", true, "pinned.invalid"},
                                         {"-x.example", true, "pinned.invalid"},
                                         {"1.2.3", true, "pinned.invalid"}}) {
    EXPECT_EQ(must(mail_server_name(c.host, c.pinned)), c.expect) << c.host;
  }
  EXPECT_EQ(error_of(mail_server_name("bad host!", false)), "invalid server name: bad host!");
  // An empty pinned certificate is no pin.
  EXPECT_FALSE(mail_tls_config(std::vector<std::uint8_t>{}).pinned);
  EXPECT_EQ(timed_out_text("connect", 20s), "connect timed out after 20s");
  StageLimits defaults;
  EXPECT_EQ(defaults.connect, 20s);
  EXPECT_EQ(defaults.greeting, 20s);
  EXPECT_EQ(defaults.login, 20s);
}

TEST(MailTransport, ConnectFailureNamesHostAndPort) {
  test_support::ClosedPort closed;
  const std::uint16_t port = closed.port();
  auto r = open_tcp(kHost, port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "connect 127.0.0.1:" + std::to_string(port));
  EXPECT_NE(r.error().chain().find("os error"), std::string::npos) << r.error().chain();
}

// A server that closes: every read after the end answers the end at once, also after a
// write, instead of waiting out the step's limit.
TEST(MailTransport, ReadsAfterTheEndOfTheStreamAnswerAtOnce) {
  ScriptedServer server([](ScriptedConn& c) { c.send("* OK hi\r\n"); });
  auto stream = must(open_tcp(kHost, server.port()));
  // Both limits lie far above the 30 seconds allowed below, so a read that waited out either one
  // would fail the test.
  stream.set_idle_limit(60s);
  stream.set_deadline(std::chrono::steady_clock::now() + 120s);
  EXPECT_EQ(must(read_reply_line(stream)), "* OK hi\r\n");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(must(read_reply_line(stream)), "");
  EXPECT_EQ(must(read_reply_line(stream)), "");
  (void)stream.write_all(std::string_view("A2 NOOP\r\n"));
  // The write may succeed or fail, as the peer has closed; the next read must report the end in
  // either case.
  EXPECT_EQ(must(read_reply_line(stream)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  EXPECT_FALSE(stream.expired());
}

TEST(MailTransport, StarttlsDialogueTexts) {
  struct Case {
    std::string name;
    Dialogue dialogue;
    ScriptedServer::Script script;
    std::string expect;
  };
  // Line ends and trailing blanks are cut from the quoted reply, but the double space inside
  // stays. A POP3 server that closes leaves an empty reply, hence the text that stops after the
  // colon.
  std::vector<Case> cases = {
      {"BYE greeting", Dialogue::Imap,
       [](ScriptedConn& c) { c.send("* BYE  too busy \r\n"); },
       "unexpected IMAP greeting: * BYE  too busy"},
      {"POP3 greeting to the IMAP dialogue", Dialogue::Imap,
       [](ScriptedConn& c) { c.send("+OK POP3 ready\r\n"); },
       "unexpected IMAP greeting: +OK POP3 ready"},
      {"closed after STARTTLS", Dialogue::Imap,
       [](ScriptedConn& c) {
         c.send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n");
         c.read_line();
       },
       "connection closed during STARTTLS"},
      // Untagged lines are skipped; a refusal is a refusal even with "OK" in its text.
      {"refused with OK in the text", Dialogue::Imap,
       [](ScriptedConn& c) {
         c.send("* OK hi\r\n");
         c.read_line();
         c.send("* CAPABILITY IMAP4rev1\r\nA001 NO TLS is not OK here\r\n");
       },
       "STARTTLS refused: A001 NO TLS is not OK here"},
      {"POP3 closed after STLS", Dialogue::Pop3,
       [](ScriptedConn& c) {
         c.send("+OK hi\r\n");
         c.read_line();
       },
       "STLS refused: "},
      {"POP3 refusal", Dialogue::Pop3,
       [](ScriptedConn& c) {
         c.send("+OK hi\r\n");
         c.read_line();
         c.send("-ERR no tls\r\n");
       },
       "STLS refused: -ERR no tls"},
  };
  for (auto& c : cases) {
    ScriptedServer server(c.script);
    auto r = starttls_upgrade(kHost, server.port(), std::nullopt, c.dialogue,
                              Clock::now() + 3s);
    EXPECT_EQ(error_of(std::move(r)), c.expect) << c.name;
    // A refused greeting ends the dialogue before STARTTLS is sent, so just the IMAP cases that
    // got past it have a line to check.
    if (c.dialogue == Dialogue::Imap && c.name != "BYE greeting" &&
        c.name != "POP3 greeting to the IMAP dialogue") {
      auto lines = server.lines();
      ASSERT_FALSE(lines.empty()) << c.name;
      EXPECT_EQ(lines[0], "A001 STARTTLS\r\n") << c.name;
    }
  }
}

TEST(MailTransport, ReplyLineLeavesTheRestInTheConnection) {
  ScriptedServer server([](ScriptedConn& c) {
    // The second piece may arrive together with the first line. read_reply_line must stop at the
    // line feed, since after STARTTLS the bytes that follow belong to the TLS handshake.
    c.send("+OK one\r\nsecond");
    c.wait_for_close(2000);
  });
  MailStream s = must(open_tcp(kHost, server.port(), Clock::now() + 3s));
  EXPECT_EQ(must(read_reply_line(s)), "+OK one\r\n");
  std::uint8_t buf[16];
  std::string rest;
  // TCP may split the text, so read until six bytes are in. A read of 0 means the end and would
  // otherwise keep the loop going for ever.
  while (rest.size() < 6) {
    std::size_t n = must(s.read_some(buf));
    ASSERT_GT(n, 0u);
    rest.append(reinterpret_cast<char*>(buf), n);
  }
  EXPECT_EQ(rest, "second");
}

TEST(ImapSession, GreetingStageFaults) {
  {
    ScriptedServer closes([](ScriptedConn&) {});
    EXPECT_EQ(error_of(imap::imap_open(kHost, closes.port(), "none", std::nullopt, short_limits())),
              "connection closed before greeting");
  }
  {
    ScriptedServer stalls([](ScriptedConn& c) { c.wait_for_close(3000); });
    auto start = Clock::now();
    EXPECT_EQ(error_of(imap::imap_open(kHost, stalls.port(), "none", std::nullopt, short_limits())),
              "greeting timed out after 0.4s");
    EXPECT_LT(Clock::now() - start, 2s);
    // With TLS the silent server holds the handshake: the connect stage runs out.
    EXPECT_EQ(error_of(imap::imap_open(kHost, stalls.port(), "tls", std::nullopt, short_limits())),
              "connect timed out after 0.4s");
    // For STARTTLS the first greeting is read in clear text before the handshake. That belongs to
    // the connect stage, so the greeting stage is not the one named.
    EXPECT_EQ(
        error_of(imap::imap_open(kHost, stalls.port(), "starttls", std::nullopt, short_limits())),
        "connect timed out after 0.4s");
  }
  {
    ScriptedServer garbage([](ScriptedConn& c) { c.send("(((\r\n"); });
    EXPECT_EQ(error_of(imap::imap_open(kHost, garbage.port(), "none", std::nullopt, short_limits())),
              "greeting read failed: missing tag");
  }
}

TEST(ImapSession, LoginQuotesValuesAndHandlesUntaggedResponses) {
  // The server pipelines untagged responses after its greeting and before its answer.
  ScriptedServer server([](ScriptedConn& c) {
    // The second OK may come in the same packet as the greeting; it must not be taken for the
    // answer to LOGIN.
    c.send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n* OK still here\r\n");
    std::string login = c.read_line();
    if (login.find('{') != std::string::npos) {
      c.send("+ go\r\n");
      c.read_line();
    }
    // The greeting lists the capabilities, so the client need not ask for them and LOGIN gets the
    // first tag, A1.
    c.send("* CAPABILITY IMAP4rev1 IDLE\r\n* 3 EXISTS\r\nA1 OK [CAPABILITY IMAP4rev1] in\r\n");
    c.read_line();
    c.send("* BYE bye\r\nA2 OK out\r\n");
  });
  auto session = must(open_and_login(server.port(), "q\"u\\ote", "pw \"x\" \\y"));
  imap::imap_logout(session, short_limits());
  auto lines = server.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "A1 LOGIN \"q\\\"u\\\\ote\" \"pw \\\"x\\\" \\\\y\"\r\n");
  EXPECT_EQ(lines[1], "A2 LOGOUT\r\n");

  // A value outside ASCII goes as a literal, sent after the server's go-ahead.
  // (The session is closed first: the server's record is read once its script has ended.)
  { auto again = must(open_and_login(server.port(), "alice", "pässwörd")); }
  // The record runs on across connections: the first session left entries 0 and 1, the second
  // starts at 2. The 10 counts bytes: pässwörd has eight characters, two of which take two bytes
  // in UTF-8.
  lines = server.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "A1 LOGIN \"alice\" {10}\r\n");
  EXPECT_EQ(lines[3], "pässwörd\r\n");
}

TEST(ImapSession, LoginFailureTexts) {
  struct Case {
    std::string name;
    std::string answer;
    std::string expect;
  };
  // Missing and empty differ in these texts: a bare BAD has no code, None, but an information text
  // that is there and empty, Some(""). Quotes inside a value are escaped.
  const std::vector<Case> cases = {
      {"NO with a code", "A1 NO [AUTHENTICATIONFAILED] Authentication \"failed\".\r\n",
       "login failed: no response: code: Some(\"AUTHENTICATIONFAILED\"), info: "
       "Some(\"Authentication \\\"failed\\\".\")"},
      {"BAD without a code", "A1 BAD\r\n", "login failed: bad response: code: None, info: Some(\"\")"},
      {"tagged BYE", "A1 BYE [UNAVAILABLE] later\r\n",
       "login failed: io: status: Bye, code: Some(\"UNAVAILABLE\"), information: Some(\"later\")"},
      {"closed", "", "login failed: connection lost"},
      // A literal above the cap is refused as soon as it is announced.
      {"huge literal", "* 1 FETCH (BODY[] {629145601}\r\n",
       "login failed: parse: literal of 629145601 bytes exceeds the limit of 629145600 bytes"},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](ScriptedConn& conn) {
      conn.send("* OK [CAPABILITY IMAP4rev1] hi\r\n");
      conn.read_line();
      if (!c.answer.empty()) conn.send(c.answer);
      if (c.name == "huge literal") conn.wait_for_close(3000);
    });
    auto start = Clock::now();
    EXPECT_EQ(error_of(open_and_login(server.port(), "alice", "secret")), c.expect) << c.name;
    EXPECT_LT(Clock::now() - start, 2s) << c.name;
  }
  // A server that never answers LOGIN: the login stage runs out.
  ScriptedServer silent([](ScriptedConn& c) {
    c.send("* OK [CAPABILITY IMAP4rev1] hi\r\n");
    c.wait_for_close(3000);
  });
  EXPECT_EQ(error_of(open_and_login(silent.port(), "alice", "secret")),
            "login timed out after 0.4s");
}

TEST(ImapSession, BodyDownloadLimits) {
  // The server announces a body one byte over the cap and then sends nothing: refused at once.
  ScriptedServer server([](ScriptedConn& c) {
    c.send("* OK [CAPABILITY IMAP4rev1] hi\r\n");
    c.read_line();
    c.send("A1 OK in\r\n");
    // Answers just the expected command. BODY.PEEK[] is the form of fetch that leaves the Seen
    // flag alone; another command gets silence, and the error text would then differ.
    std::string fetch = c.read_line();
    if (fetch.find("UID FETCH 7 BODY.PEEK[]") != std::string::npos)
      c.send("* 3 FETCH (UID 7 BODY[] {629145601}\r\n");
    c.wait_for_close(3000);
  });
  auto session = must(open_and_login(server.port(), "alice", "secret"));
  auto start = Clock::now();
  auto r = imap::fetch_body_by_uid(session, 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "message body exceeds 629145600 bytes (uid 7)");
  EXPECT_LT(Clock::now() - start, 2s);

  ScriptedServer silent([](ScriptedConn& c) {
    c.send("* OK [CAPABILITY IMAP4rev1] hi\r\n");
    c.read_line();
    c.send("A1 OK in\r\n");
    c.wait_for_close(3000);
  });
  auto s2 = must(open_and_login(silent.port(), "alice", "secret"));
  // The limit passed with the call is the one named in the text, 0.3s, not the 0.4s of the stages
  // before.
  EXPECT_EQ(error_of(imap::fetch_body_by_uid(s2, 7, 300ms)), "fetch data timed out after 0.3s");
}

TEST(ImapSession, CredentialsThatCannotGoOut) {
  // CR or LF in a value: refused before anything is sent.
  ScriptedServer server([](ScriptedConn& c) {
    c.send("* OK [CAPABILITY IMAP4rev1] hi\r\n");
    // Waits up to a second for a line that must not come, so a LOGIN sent by mistake would be
    // recorded.
    c.read_line(1000);
  });
  EXPECT_EQ(error_of(open_and_login(server.port(), "alice", "line\nfeed")),
            "login failed: validate: invalid character in input: '\n'");
  EXPECT_EQ(error_of(open_and_login(server.port(), "ali\rce", "pw")),
            "login failed: validate: invalid character in input: '\r'");
  EXPECT_TRUE(server.lines().empty());

  // LOGINDISABLED on a plain connection, announced in the greeting or only when asked: the
  // password never goes out.
  ScriptedServer disabled([](ScriptedConn& c) {
    c.send("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] hi\r\n");
    c.read_line(1000);
  });
  EXPECT_EQ(error_of(open_and_login(disabled.port(), "alice", "secret")),
            std::string("login failed: ") + imap::kLoginDisabledText);
  EXPECT_TRUE(disabled.lines().empty());
  ScriptedServer asked([](ScriptedConn& c) {
    // No capabilities in the greeting: the client has to ask, which uses up A1, and learns of
    // LOGINDISABLED before the password is due.
    c.send("* OK hi\r\n");
    c.read_line();
    c.send("* CAPABILITY IMAP4rev1 LOGINDISABLED\r\nA1 OK done\r\n");
    c.read_line(1000);
  });
  EXPECT_EQ(error_of(open_and_login(asked.port(), "alice", "secret")),
            std::string("login failed: ") + imap::kLoginDisabledText);
  auto lines = asked.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "A1 CAPABILITY\r\n");
}

}  // namespace
}  // namespace quillmere::mail
