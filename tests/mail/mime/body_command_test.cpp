// imap_fetch_body and imap_fetch on a POP3 account through the command surface, against Dovecot.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/test_app.hpp"
#include "crypto/fixtures.hpp"
#include "mail/accounts.hpp"
#include "mail/command_app.hpp"
#include "peers/mail_server.hpp"
#include "records/json.hpp"
#include "records/record.hpp"
#include "records/sharing.hpp"
#include "store/db.hpp"
#include "store/messages.hpp"

namespace quillmere::mail {
namespace {

using commands::testing::call;
using quillmere::testing::MailApp;
using quillmere::testing::MailServer;

// With a key holder as well, which the test unlocks and locks.
class BodyApp : public MailApp {
 public:
  BodyApp() { states().put(commands::HolderKind::Crypto, crypto); }
  std::shared_ptr<crypto::CryptoState> crypto = std::make_shared<crypto::CryptoState>();
};

TEST(MailBodyCommand, FetchBodyAndPop3Refresh) {
  auto server = MailServer::start();
  ASSERT_NE(server, nullptr) << MailServer::last_error();
  auto saved = server->doveadm(
      {"save", "-u", server->user(), "-m", "INBOX"},
      "From: b@example.org\r\nSubject: hi\r\nContent-Type: text/html\r\n\r\n<p>Hello</p>\r\n");
  ASSERT_EQ(saved.status, 0) << saved.err;
  BodyApp app;
  auto pop = quillmere::testing::account_on(*server, "Test");
  pop.protocol = "Pop3";
  pop.inPort = server->pop3s_port();
  app.open_store({{"imap", quillmere::testing::account_on(*server, "Test")}, {"Pop3", pop}});
  auto flags = [&] {
    auto r = server->doveadm({"fetch", "-u", server->user(), "flags", "mailbox", "INBOX"});
    return r.status == 0 ? r.out : "doveadm failed: " + r.err;
  };
  EXPECT_EQ(call(app, "imap_fetch", R"({"id":"imap"})"), "ok:1");
  EXPECT_EQ(call(app, "imap_fetch_body", R"({"id":"ext:imap:INBOX:1"})"), "err:locked");
  app.crypto->replace(crypto::test::unlock_alice());
  EXPECT_EQ(call(app, "imap_fetch_body", R"({"id":"ext:imap:INBOX:1"})"), R"(ok:"Hello")");
  EXPECT_EQ(call(app, "imap_fetch_body", R"({"id":"ext:imap:INBOX:x"})"), "err:message not found");
  // The refresh and both body fetches leave the message unseen on the server.
  ASSERT_TRUE(flags().starts_with("flags:")) << flags();
  EXPECT_EQ(flags().find("\\Seen"), std::string::npos) << flags();
  // A POP3 refresh of the same maildrop does mark it: the server sets \Seen on what RETR sent.

  // A mailbox recreated on the server hands its UIDs to other messages: the stored id is not
  // fetched until a folder refresh has replaced the rows.
  auto run = [&](std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin() + (args[0] == "mailbox" ? 2 : 1), {"-u", server->user()});
    auto r = server->doveadm(args, input);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  run({"mailbox", "create", "Archive"});
  run({"save", "-m", "Archive"}, "Subject: old\r\n\r\nold text\r\n");
  const std::string folder = R"({"accountId":"imap","folderId":"imap:Archive"})";
  EXPECT_EQ(call(app, "imap_fetch_folder", folder), "ok:1");
  run({"mailbox", "delete", "Archive"});
  run({"mailbox", "create", "Archive"});
  run({"save", "-m", "Archive"}, "Subject: new\r\n\r\nnew text\r\n");
  EXPECT_EQ(call(app, "imap_fetch_body", R"({"id":"ext:imap:Archive:1"})"),
            "err:mailbox Archive was recreated on the server; refresh the folder");
  EXPECT_EQ(call(app, "imap_fetch_folder", folder), "ok:1");
  EXPECT_EQ(call(app, "imap_fetch_body", R"({"id":"ext:imap:Archive:1"})"), R"(ok:"new text\r\n")");

  app.crypto->wipe();
  EXPECT_EQ(call(app, "imap_fetch", R"({"id":"Pop3"})"), "err:locked");
  app.crypto->replace(crypto::test::unlock_alice());
  EXPECT_EQ(call(app, "imap_fetch", R"({"id":"Pop3"})"), "ok:1");
  EXPECT_NE(flags().find("\\Seen"), std::string::npos) << flags();
  app.store->close();
}

// A large message's answer is written from its stored text in pieces: it must be the very JSON
// string of the text, below and above the size from which that is done, with the escapes and
// UTF-8 characters falling across the pieces' ends.
TEST(MailBodyCommand, LargeTextAnsweredAsItsJsonString) {
  auto server = MailServer::start();
  ASSERT_NE(server, nullptr) << MailServer::last_error();
  const std::string header =
      "From: b@example.org\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  // Odd lengths, so that the pieces end at every kind of byte.
  const std::string line =
      "Gr\xC3\xBC\xC3\x9F\xF0\x9F\x98\x80 \"q\" back\\slash \x01\x1F\t\x7F"
      " \xE2\x82\xAC\xF0\x9F\x98\x80\xF0\x9F\x98\x80.\r\n";
  const std::size_t sizes[] = {store::kInPlaceBytes - 4096, store::kInPlaceBytes + 4096,
                               2 * store::kInPlaceBytes + 3 * store::kInPlaceBytes / 7};
  std::vector<std::string> texts;
  for (std::size_t size : sizes) {
    std::string text;
    while (header.size() + text.size() + line.size() <= size) text += line;
    auto saved = server->doveadm({"save", "-u", server->user(), "-m", "INBOX"}, header + text);
    ASSERT_EQ(saved.status, 0) << saved.err;
    texts.push_back(std::move(text));
  }
  BodyApp app;
  app.open_store({{"imap", quillmere::testing::account_on(*server, "Test")}});
  app.crypto->replace(crypto::test::unlock_alice());
  ASSERT_EQ(call(app, "imap_fetch", R"({"id":"imap"})"), "ok:" + std::to_string(texts.size()));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const std::string id = "ext:imap:INBOX:" + std::to_string(i + 1);
    const std::string reply = call(app, "imap_fetch_body", R"({"id":")" + id + R"("})");
    EXPECT_TRUE(reply == "ok:" + records::write(texts[i]))
        << reply.size() << " bytes: " << reply.substr(0, 200);
    std::optional<std::string> stored;
    ASSERT_TRUE(store::with_store(*app.store)([&](store::Connection& db) -> Result<void> {
      stored = QM_TRY(store::message_body(db, id));
      return {};
    }));
    EXPECT_TRUE(stored == texts[i]);
  }
  app.store->close();
}

// A large text in another charset is converted as it is written, and its source is kept with what is not
// UTF-8 in it replaced, written a piece at a time.
TEST(MailBodyCommand, LargeLatin1TextAndItsRepairedSource) {
  auto server = MailServer::start();
  ASSERT_NE(server, nullptr) << MailServer::last_error();
  const std::string header =
      "From: b@example.org\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  const std::string line =
      "Gr\xFC\xDF"
      "e \"aus\" dem \\ Bericht \xA9\xFF.\r\n";
  const std::string shown =
      "Gr\xC3\xBC\xC3\x9F"
      "e \"aus\" dem \\ Bericht \xC2\xA9\xC3\xBF.\r\n";
  std::string raw = header, text;
  while (raw.size() < 2 * store::kInPlaceBytes + 12345) {
    raw += line;
    text += shown;
  }
  auto saved = server->doveadm({"save", "-u", server->user(), "-m", "INBOX"}, raw);
  ASSERT_EQ(saved.status, 0) << saved.err;
  BodyApp app;
  app.open_store({{"imap", quillmere::testing::account_on(*server, "Test")}});
  app.crypto->replace(crypto::test::unlock_alice());
  ASSERT_EQ(call(app, "imap_fetch", R"({"id":"imap"})"), "ok:1");
  const std::string reply = call(app, "imap_fetch_body", R"({"id":"ext:imap:INBOX:1"})");
  EXPECT_TRUE(reply == "ok:" + records::write(text)) << reply.substr(0, 200);
  std::optional<std::string> stored;
  ASSERT_TRUE(store::with_store(*app.store)([&](store::Connection& db) -> Result<void> {
    stored = QM_TRY(store::message_raw_eml(db, "ext:imap:INBOX:1"));
    return {};
  }));
  EXPECT_TRUE(stored == records::lossy_utf8(raw)) << (stored ? stored->size() : 0);
  app.store->close();
}

}  // namespace
}  // namespace quillmere::mail
