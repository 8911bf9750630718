// The mail test peers themselves: mail submitted to Postfix over SMTP with a Dovecot login
// lands in the Dovecot mailbox that the IMAP tests read.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>

#include "base/base64.hpp"
#include "support/must.hpp"
#include "mail/transport/connect.hpp"
#include "peers/mail_server.hpp"

namespace quillmere::mail {
namespace {

using quillmere::testing::MailServer;
using test_support::must;

// One SMTP reply (its last line), after sending `line` when it is not empty.
std::string smtp_step(MailStream& s, const std::string& line) {
  if (!line.empty()) must(s.write_all(line + "\r\n"));
  std::string reply;
  do {
    reply = must(read_reply_line(s));
  } while (reply.size() > 3 && reply[3] == '-');
  return reply.substr(0, 3);
}

TEST(MailPeers, SubmittedMailReachesTheMailbox) {
  if (geteuid() != 0) GTEST_SKIP() << "Postfix runs only as root";
  auto server = MailServer::start({.smtp = true});
  ASSERT_NE(server, nullptr) << MailServer::last_error();
  const MailServer& m = *server;

  MailStream s = must(open_tcp(m.host(), m.smtp_port(), Clock::now() + std::chrono::seconds(20)));
  EXPECT_EQ(smtp_step(s, ""), "220");
  EXPECT_EQ(smtp_step(s, "EHLO localhost"), "250");
  std::string plain = std::string(1, '\0') + m.user() + std::string(1, '\0') + m.password();
  EXPECT_EQ(smtp_step(s, "AUTH PLAIN " + base::base64_encode(plain)), "235");
  EXPECT_EQ(smtp_step(s, "MAIL FROM:<alice@localhost>"), "250");
  EXPECT_EQ(smtp_step(s, "RCPT TO:<alice@localhost>"), "250");
  EXPECT_EQ(smtp_step(s, "DATA"), "354");
  EXPECT_EQ(smtp_step(s, "From: alice@localhost\r\nTo: alice@localhost\r\nSubject: peer check\r\n"
                        "\r\nhello\r\n."),
            "250");
  smtp_step(s, "QUIT");

  std::string found;
  for (int i = 0; i < 100 && found.empty(); ++i) {
    found = m.doveadm({"search", "-u", m.user(), "mailbox", "INBOX", "SUBJECT", "peer check"}).out;
    if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(found.empty()) << m.log();
}

}  // namespace
}  // namespace quillmere::mail
