// The SMTP client against scripted servers: what a real server here will not do (LOGIN only, no
// mechanism in common, no STARTTLS, a refusal after DATA), and the exact bytes DATA carries.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "mail/scripted_server.hpp"
#include "mail/smtp/client.hpp"
#include "support/must.hpp"

namespace quillmere::mail::smtp {
namespace {

using mail::testing::ScriptedConn;
using mail::testing::ScriptedServer;
using test_support::must;

// Runs one submission to two recipients and flattens the result to "ok" or the error text, so that
// a test can compare a single string. The message has a default because the failures before DATA
// do not depend on it.
std::string submit_to(const ScriptedServer& server, std::string_view security,
                      std::string_view message = "Subject: x\r\n\r\nbody\r\n") {
  auto t = must(build_transport("127.0.0.1", server.port(), security, "u@x.org",
                                base::SecretString("pw"), std::nullopt));
  t.timeout = std::chrono::milliseconds(3000);
  auto r = submit(t, {"a@x.org", {"b@x.org", "c@x.org"}}, message);
  return r ? "ok" : send_error(r.error());
}

TEST(SmtpClient, LoginOnlyServerGetsTheWholeDialogueAndStuffedData) {
  ScriptedServer server([](ScriptedConn& c) {
    c.send("220 hi\r\n");
    c.read_line();
    c.send("250-hello\r\n250-8BITMIME\r\n250 AUTH LOGIN CRAM-MD5\r\n");
    // One reply for each line the client sends: AUTH LOGIN, the user name, the password, MAIL, two
    // RCPT and DATA. The second recipient gets 251 instead of 250, and the client must take that
    // as accepted too.
    for (const char* reply : {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n",
                              "250 sender ok\r\n", "250 ok\r\n", "251 will forward\r\n",
                              "354 go ahead\r\n"}) {
      c.read_line();
      c.send(reply);
    }
    // The message has a line with a lone dot of its own. It arrives as two dots and does not end
    // this loop; were it not stuffed, the script would answer too early.
    while (c.read_line() != ".\r\n") {
    }
    // A reply of two lines. The expected error gives the code once and joins the two texts with a
    // space; a 5xx code makes it "permanent".
    c.send("554-5.6.0 content\r\n554 5.6.0 refused\r\n");
    c.read_line();
    c.send("221 bye\r\n");
  });
  EXPECT_EQ(submit_to(server, "none", "Subject: x\n\n.hidden\r\n.\nlast"),
            "permanent: 554 5.6.0 content 5.6.0 refused");
  // The message went in with bare LFs and no final line end; here each line ends in CR LF and the
  // leading dots are doubled. QUIT is sent even after the refusal.
  EXPECT_EQ(server.lines(),
            (std::vector<std::string>{"EHLO localhost\r\n", "AUTH LOGIN\r\n", "dUB4Lm9yZw==\r\n",
                                      "cHc=\r\n", "MAIL FROM:<a@x.org> BODY=8BITMIME\r\n",
                                      "RCPT TO:<b@x.org>\r\n", "RCPT TO:<c@x.org>\r\n", "DATA\r\n",
                                      "Subject: x\r\n", "\r\n", "..hidden\r\n", "..\r\n", "last\r\n",
                                      ".\r\n", "QUIT\r\n"}));
}

TEST(SmtpClient, ALargeMessageToASlowServerGoesOnWhileItKeepsTakingBytes) {
  // The server takes the message slowly: far longer than the step time-out in all, but never a
  // pause near it.
  const std::string message = "Subject: big\r\n\r\n" + std::string(12 * 1024 * 1024, 'x') + "\r\n";
  ScriptedServer server([](ScriptedConn& c) {
    int small = 64 * 1024;
    // A small receive buffer keeps the kernel from swallowing much of the message, so the client's
    // writes really wait for this reader.
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    c.send("220 hi\r\n");
    c.read_line();
    c.send("250-hello\r\n250 AUTH PLAIN\r\n");
    for (const char* reply : {"235 ok\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"}) {
      c.read_line();
      c.send(reply);
    }
    // Slowly for the first 6 MiB (more than the step time-out in all), then at full speed, so
    // what the client's socket still buffers does not delay the reply.
    std::string tail;
    std::size_t taken = 0;
    char buf[64 * 1024];
    // The end marker may be split between two reads, so it is looked for in a tail of the last 16
    // bytes and not in the fresh buffer. The round limit keeps a broken client from holding the
    // loop forever.
    for (int i = 0; i < 100000 && !tail.ends_with("\r\n.\r\n"); ++i) {
      ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) return;
      taken += static_cast<std::size_t>(n);
      tail.append(buf, static_cast<std::size_t>(n));
      if (tail.size() > 16) tail.erase(0, tail.size() - 16);
      // A read brings at most 64 KiB, so the first 6 MiB take at least 96 reads. The last of these
      // may reach the limit and not sleep, which leaves 95 pauses, or 950 ms, against a step
      // time-out of 500 ms.
      if (taken < 6 * 1024 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    c.send("250 queued\r\n");
    c.read_line();
    c.send("221 bye\r\n");
  });
  auto t = must(build_transport("127.0.0.1", server.port(), "none", "u@x.org",
                                base::SecretString("pw"), std::nullopt));
  t.timeout = std::chrono::milliseconds(500);
  auto start = std::chrono::steady_clock::now();
  auto r = submit(t, {"a@x.org", {"b@x.org", "c@x.org"}}, message);
  EXPECT_TRUE(r) << send_error(r.error());
  // Without this check a fast transfer would pass and prove nothing about the time-out.
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(SmtpClient, AServerThatTookTheMessageButGaveNoReplySaysItMayHaveGone) {
  // Closes after the final dot; answers only after the client gave up waiting; answers 250 but
  // unreadably; refuses it (that one did not go).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"close", "send failed: DATA: connection closed by the server; " + std::string(kMayHaveBeenDelivered)},
      {"late", "send failed: DATA: timed out; " + std::string(kMayHaveBeenDelivered)},
      {"garbled", "send failed: DATA: unparsable reply: 2x0 ok; " + std::string(kMayHaveBeenDelivered)},
      {"451 4.3.0 try later\r\n", "send failed: 451 4.3.0 try later"},
  };
  for (const auto& [after_dot, want] : cases) {
    ScriptedServer server([after_dot](ScriptedConn& c) {
      c.send("220 hi\r\n");
      c.read_line();
      c.send("250-hello\r\n250 AUTH PLAIN\r\n");
      for (const char* reply : {"235 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"}) {
        c.read_line();
        c.send(reply);
      }
      // A blank line of the message still reads as CR LF, so an empty string is not message text;
      // the script stops there and does not spin.
      for (std::string l = c.read_line(); l != ".\r\n"; l = c.read_line())
        if (l.empty()) return;
      if (after_dot == "close") return;
      if (after_dot == "late") {
        // The connection stays open without a reply, so the client reports its own time-out and
        // not a closed connection.
        c.wait_for_close(10000);
        return;
      }
      c.send(after_dot == "garbled" ? "2x0 ok\r\n" : after_dot);
      c.wait_for_close(2000);
    });
    auto t = must(build_transport("127.0.0.1", server.port(), "none", "u@x.org",
                                  base::SecretString("pw"), std::nullopt));
    // Only the late case has to sit out the time-out, so it gets a short one; the others have room
    // on a slow machine.
    t.timeout = std::chrono::milliseconds(after_dot == "late" ? 300 : 3000);
    auto r = submit(t, {"a@x.org", {"b@x.org"}}, "Subject: x\r\n\r\nbody\r\n");
    ASSERT_FALSE(r) << after_dot;
    EXPECT_EQ(send_error(r.error()), want) << after_dot;
  }
}

TEST(SmtpClient, FailuresBeforeTheMessage) {
  struct Case {
    std::string ehlo;  // the EHLO reply, or the greeting when it is not 220
    std::string security;
    std::string want;
  };
  // A 4xx code gives "send failed" and a 5xx code "permanent". In the last case the two lines of
  // one reply carry different codes, 250 and 220, which makes the reply unparsable.
  const std::vector<Case> cases = {
      {"250-x\r\n250 AUTH CRAM-MD5\r\n", "none",
       "send failed: no authentication mechanism in common (the client offers PLAIN and LOGIN)"},
      {"250 x\r\n", "none",
       "send failed: no authentication mechanism in common (the client offers PLAIN and LOGIN)"},
      {"250-x\r\n250 AUTH PLAIN\r\n", "starttls", "send failed: the server does not offer STARTTLS"},
      {"421 4.3.2 going down\r\n", "none", "send failed: 421 4.3.2 going down"},
      {"554 5.7.1 no\r\n", "none", "permanent: 554 5.7.1 no"},
      {"250-x\r\n220 mixed\r\n", "none", "send failed: EHLO: unparsable reply: 220 mixed"},
  };
  for (const auto& k : cases) {
    ScriptedServer server([&](ScriptedConn& c) {
      if (!k.ehlo.starts_with("250")) {
        c.send(k.ehlo);
        c.wait_for_close(2000);
        return;
      }
      c.send("220 hi\r\n");
      c.read_line();
      c.send(k.ehlo);
      c.wait_for_close(2000);
    });
    EXPECT_EQ(submit_to(server, k.security), k.want) << k.ehlo;
    // The password must not leave the client in these cases, so no AUTH line of any kind may have
    // reached the server.
    for (const auto& line : server.lines()) EXPECT_FALSE(line.starts_with("AUTH")) << line;
  }
}

TEST(SmtpClient, TransportSettings) {
  auto text = [](Result<SmtpTransport> r) { return r ? std::string("ok") : r.error().outer(); };
  base::SecretString pw("pw");
  // An empty certificate is accepted and not refused as bad DER. The mode in the next check is
  // refused for its capitals alone: modes are matched by exact case.
  EXPECT_EQ(text(build_transport("h", 25, "none", "u", pw, base::Bytes{})), "ok");
  EXPECT_EQ(text(build_transport("h", 25, "TLS", "u", pw, std::nullopt)),
            "unknown SMTP security mode: TLS");
  // The pin is read before the mode.
  EXPECT_EQ(text(build_transport("h", 25, "bogus", "u", pw, base::Bytes{0x30, 0x00})),
            "stored certificate for this account is unusable: not a DER certificate");
}

}  // namespace
}  // namespace quillmere::mail::smtp
