// smtp_send and the sync push's hand-over of queued actions, through the command surface as the
// interface calls them, against Postfix and Dovecot.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/test_app.hpp"
#include "mail/accounts.hpp"
#include "mail/command_app.hpp"
#include "net/http_client.hpp"
#include "peers/mail_server.hpp"
#include "store/outbox.hpp"
#include "support/must.hpp"

namespace quillmere::mail {
namespace {

using commands::testing::call;
using quillmere::testing::MailApp;
using quillmere::testing::MailServer;
using test_support::must;

// With the HTTP client the send hands its queued actions over with.
class SendApp : public MailApp {
 public:
  SendApp() {
    http = std::shared_ptr<net::HttpClient>(must(net::HttpClient::create()).release());
    states().put(commands::HolderKind::Http, http);
  }
  std::shared_ptr<net::HttpClient> http;
};

std::string send_args(const std::string& attachments = "[]") {
  return R"({"accountId":"a1","to":["alice@localhost"],"cc":[],"subject":"through the surface",)"
         R"("body":"hi","encryptTo":[],"bodyHtml":"","attachments":)" + attachments + "}";
}

TEST(OutgoingCommands, SendAndQueuedActionsThroughTheSurface) {
  auto server = MailServer::start({.smtp = true});
  ASSERT_NE(server, nullptr) << MailServer::last_error();
  const MailServer& s = *server;
  SendApp app;

  EXPECT_EQ(call(app, "smtp_send", send_args()), "err:store not open");
  // Attachments are decoded before the store is looked at.
  EXPECT_EQ(call(app, "smtp_send", send_args(R"([{"filename":"a.bin","contentType":"x/y","bytesBase64":"%%"}])")),
            "err:bad attachment 'a.bin': Invalid symbol 37, offset 0.");

  auto a = quillmere::testing::account_on(s, "Test");
  a.smtpPort = s.smtp_port();
  a.smtpPassword = base::SecretString(s.password());
  app.open_store({{"a1", a}});
  EXPECT_EQ(call(app, "smtp_send", send_args()), "ok:null");
  EXPECT_NE(s.doveadm({"fetch", "-u", s.user(), "flags", "mailbox", "Sent"}).out.find("\\Seen"),
            std::string::npos);

  // A mailbox of its own: the sent mail may still be arriving in the inbox.
  ASSERT_EQ(s.doveadm({"mailbox", "create", "-u", s.user(), "Box"}).status, 0);
  auto r = s.doveadm({"save", "-u", s.user(), "-m", "Box"}, "Subject: queued\r\n\r\nx\r\n");
  ASSERT_EQ(r.status, 0) << r.err;
  must(app.store->with_open([](store::Connection& db) -> Result<void> {
    QM_TRY(store::enqueue_outbox_op(db, "mark_read", R"({"id":"ext:a1:Box:1"})"));
    QM_TRY(store::enqueue_outbox_op(db, "mark_read", R"({"id":"ext:gone:INBOX:1"})"));
    return {};
  }));
  EXPECT_EQ(call(app, "sync_push", "{}"),
            R"(ok:{"pushed":1,"dropped":1,"failed":0,"lastError":"A queued 'mark_read' change could not be applied and was discarded."})");
  EXPECT_NE(s.doveadm({"fetch", "-u", s.user(), "flags", "mailbox", "Box", "subject", "queued"})
                .out.find("\\Seen"),
            std::string::npos);
  EXPECT_EQ(must(app.store->with_open([](store::Connection& db) { return store::list_outbox(db); })).size(),
            0u);
  app.store->close();
}

}  // namespace
}  // namespace quillmere::mail
