// The mail commands through the command surface, as the interface calls them, against Dovecot.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/test_app.hpp"
#include "mail/command_app.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"
#include "mail/accounts.hpp"
#include "peers/mail_server.hpp"
#include "records/record.hpp"
#include "store/external_accounts.hpp"
#include "store/open.hpp"
#include "store/state.hpp"

namespace quillmere::mail {
namespace {

using commands::testing::call;
using quillmere::testing::MailApp;
using quillmere::testing::MailServer;
using test_support::must;

TEST(MailCommands, ConnectionTestProbeAndRefresh) {
  auto server = MailServer::start();
  ASSERT_NE(server, nullptr) << MailServer::last_error();
  const MailServer& s = *server;
  MailApp app;
  const std::string imaps = std::to_string(s.imaps_port());

  EXPECT_EQ(call(app, "imap_test_connection", R"({"id":"a1"})"), "err:store not open");
  EXPECT_EQ(call(app, "imap_probe_certificate",
                 R"({"host":"127.0.0.1","port":)" + imaps + R"(,"security":"none"})"),
            "err:this account is set to no encryption, so there is no certificate");
  EXPECT_TRUE(call(app, "imap_probe_certificate",
                   R"({"host":"127.0.0.1","port":65536,"security":"tls"})")
                  .starts_with("err:invalid args `port`"));
  EXPECT_EQ(call(app, "imap_probe_certificate",
                 R"({"host":"127.0.0.1","port":)" + imaps + R"(,"security":"tls"})"),
            "ok:" + records::write(s.cert_der()));

  test_support::TempDir tmp("qm-mailcmd");
  const std::string dir = tmp.path().string();
  {
    auto db = must(store::open(dir + "/s.db", std::vector<std::uint8_t>(32, 3)));
    auto a = quillmere::testing::account_on(s, "Test");
    must(store::insert_external_account(db, "a1", a));
    app.store->replace(std::move(db));
  }
  EXPECT_EQ(call(app, "imap_test_connection", R"({"id":"a1"})"), "ok:null");
  EXPECT_EQ(call(app, "imap_test_connection", R"({"id":"zz"})"), "err:account not found");
  EXPECT_EQ(call(app, "imap_fetch", R"({"id":"a1"})"), "ok:0");
  EXPECT_EQ(call(app, "imap_fetch_folder", R"({"accountId":"a1","folderId":"a1:Sent"})"), "ok:0");
  EXPECT_EQ(call(app, "imap_create_folder", R"({"accountId":"a1","name":"x\ny"})"),
            "err:validate: invalid character in input: '\n'");
  app.store->close();
}

}  // namespace
}  // namespace quillmere::mail
