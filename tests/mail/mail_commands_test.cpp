// The mail commands through the command surface, as the interface calls them, against Dovecot.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/test_app.hpp"
#include "mail/accounts.hpp"
#include "mail/command_app.hpp"
#include "peers/mail_server.hpp"
#include "records/record.hpp"

namespace quillmere::mail {
namespace {

using commands::testing::call;
using quillmere::testing::MailApp;
using quillmere::testing::MailServer;

// Runs one app through two phases: calls made before any store is open, then the same surface with
// account a1 stored. The order matters, since the first reply depends on the store still being
// closed.
TEST(MailCommands, ConnectionTestProbeAndRefresh) {
  auto server = MailServer::start();
  ASSERT_NE(server, nullptr) << MailServer::last_error();
  const MailServer& s = *server;
  MailApp app;
  const std::string imaps = std::to_string(s.imaps_port());

  EXPECT_EQ(call(app, "imap_test_connection", R"({"id":"a1"})"), "err:store not open");
  // The port does speak TLS, so this error comes from the security argument alone.
  EXPECT_EQ(call(app, "imap_probe_certificate",
                 R"({"host":"127.0.0.1","port":)" + imaps + R"(,"security":"none"})"),
            "err:this account is set to no encryption, so there is no certificate");
  // 65536 is one past the largest 16-bit port, 65535; only the start of the message is compared.
  EXPECT_TRUE(call(app, "imap_probe_certificate",
                   R"({"host":"127.0.0.1","port":65536,"security":"tls"})")
                  .starts_with("err:invalid args `port`"));
  // Probing needs no stored account: host, port and security all come from the arguments.
  EXPECT_EQ(call(app, "imap_probe_certificate",
                 R"({"host":"127.0.0.1","port":)" + imaps + R"(,"security":"tls"})"),
            "ok:" + records::write(s.cert_der()));

  app.open_store({{"a1", quillmere::testing::account_on(s, "Test")}});
  EXPECT_EQ(call(app, "imap_test_connection", R"({"id":"a1"})"), "ok:null");
  EXPECT_EQ(call(app, "imap_test_connection", R"({"id":"zz"})"), "err:account not found");
  // Nothing has been saved to this server's mailboxes, so both refreshes count 0 messages.
  EXPECT_EQ(call(app, "imap_fetch", R"({"id":"a1"})"), "ok:0");
  EXPECT_EQ(call(app, "imap_fetch_folder", R"({"accountId":"a1","folderId":"a1:Sent"})"), "ok:0");
  // In the raw string \n stays two characters, which JSON decodes to a line feed; the expected
  // error holds a real line feed.
  EXPECT_EQ(call(app, "imap_create_folder", R"({"accountId":"a1","name":"x\ny"})"),
            "err:validate: invalid character in input: '\n'");
  app.store->close();
}

}  // namespace
}  // namespace quillmere::mail
