// Queued message actions against a real Dovecot, with and without UIDPLUS and MOVE, checked
// with doveadm fetch afterwards.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "mail/actions/mailboxes.hpp"
#include "mail/actions/push.hpp"
#include "mail/imap/refresh.hpp"
#include "mail/accounts.hpp"
#include "mail/mail_store.hpp"
#include "peers/mail_server.hpp"
#include "records/outbox.hpp"
#include "store/external_accounts.hpp"
#include "store/state.hpp"
#include "support/must.hpp"

namespace quillmere::mail::actions {
namespace {

using quillmere::testing::MailServer;
using quillmere::testing::MailServerOptions;
using test_support::must;

// Pushes outbox rows through push_imap_op to a running Dovecot and reads the mailboxes back with
// doveadm, so the client is not checked against itself. The fixture starts a server with the
// capabilities of the run and stores one IMAP account; the tests then save messages, push rows and
// compare the subject-to-flags maps from fetch(). Payloads name messages by UID, so they rely on
// the order in which messages were saved. The last two tests need no server and cover id parsing
// and the choice of special mailboxes.
const std::string kAcc = "0123456789abcdef0123456789abcdef";

struct Caps {
  bool uidplus;
  bool move;
};

class Actions : public ::testing::TestWithParam<Caps> {
 protected:
  // The server comes first because add_account() reads its settings. A failed ASSERT here makes
  // gtest skip the test body, so the tests can use server_ unchecked.
  void SetUp() override {
    MailServerOptions o;
    o.uidplus = GetParam().uidplus;
    o.move = GetParam().move;
    server_ = MailServer::start(o);
    ASSERT_NE(server_, nullptr) << MailServer::last_error();
    add_account(kAcc, "imap");
  }

  // Port 0 stands for the server's IMAPS port; another value overrides it, as for the unreachable
  // account.
  void add_account(const std::string& id, const std::string& protocol, std::uint16_t port = 0) {
    auto a = quillmere::testing::account_on(*server_);
    a.protocol = protocol;
    a.inPort = port ? port : server_->imaps_port();
    must(store::insert_external_account(db_, id, a));
  }

  void save(const std::string& mailbox, const std::string& subject) {
    auto r = server_->doveadm({"save", "-u", server_->user(), "-m", mailbox},
                              "Subject: " + subject + "\r\n\r\nbody\r\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void doveadm(const std::vector<std::string>& args) {
    auto r = server_->doveadm(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // subject -> flags of every message in the mailbox.
  std::map<std::string, std::string> fetch(const std::string& mailbox) {
    auto r = server_->doveadm({"fetch", "-u", server_->user(), "hdr.subject flags", "mailbox", mailbox});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> out;
    std::istringstream in(r.out);
    std::string line, subject;
    // doveadm prints the fields in the order asked for, so the subject is known when its flags
    // line comes. The map is keyed by subject, so subjects must differ within a mailbox.
    while (std::getline(in, line)) {
      if (line.starts_with("hdr.subject: ")) subject = line.substr(13);
      if (!line.starts_with("flags:")) continue;
      std::string flags = line.size() > 7 ? line.substr(7) : "";
      // \Recent is the server's own note of a new arrival, not something the client set.
      if (auto at = flags.find("\\Recent"); at != std::string::npos) {
        // Taking the 7 characters out leaves a space at one end: "\Recent \Seen" becomes " \Seen",
        // which is then trimmed.
        flags.erase(at, 7);
        if (!flags.empty() && flags.back() == ' ') flags.pop_back();
        if (!flags.empty() && flags.front() == ' ') flags.erase(0, 1);
      }
      out[subject] = flags;
    }
    return out;
  }

  ActionOutcome push(const std::string& kind, const std::string& payload) {
    store::OutboxRow row;
    row.kind = kind;
    row.payloadJson = payload;
    // A payload without a readable id is pushed with an empty one. must() expects an outcome, so a
    // case that ends in an error has to call push_imap_op directly.
    auto id = records::parse_id_payload(payload);
    return must(push_imap_op(with_store_, row, id ? id->id : ""));
  }
  std::string id(const std::string& mailbox, int uid) {
    return "ext:" + kAcc + ":" + mailbox + ":" + std::to_string(uid);
  }
  std::string payload(const std::string& mailbox, int uid) {
    return R"({"id":")" + id(mailbox, uid) + R"("})";
  }

  std::unique_ptr<MailServer> server_;
  quillmere::testing::MailStore store_{"qm-actions"};
  store::Connection& db_ = store_.db;
  const store::WithStore& with_store_ = store_.with_store;
};

using Flags = std::map<std::string, std::string>;

TEST_P(Actions, EveryKindActsOnlyOnTheMessagesItNames) {
  {  // the server really announces what this run is about
    auto s = must(imap::imap_authenticate(
        must(imap::imap_open(server_->host(), server_->imaps_port(), "tls", server_->cert_der())),
        server_->user(), base::SecretString(server_->password())));
    // A server may announce other capabilities after login than before it, so they are asked for
    // again here.
    must(s.client.run(imap::Command("CAPABILITY")));
    EXPECT_EQ(s.client.has_capability("UIDPLUS"), GetParam().uidplus);
    EXPECT_EQ(s.client.has_capability("MOVE"), GetParam().move);
    EXPECT_TRUE(s.client.has_capability("SPECIAL-USE"));
    imap::imap_logout(s);
  }
  // In the new INBOX m1 to m6 get UIDs 1 to 6, which the payloads below count on.
  for (int i = 1; i <= 6; ++i) save("INBOX", "m" + std::to_string(i));
  doveadm({"mailbox", "create", "-u", server_->user(), "Archive"});
  const auto D = ActionOutcome::Delivered;

  EXPECT_EQ(push("mark_read", payload("INBOX", 1)), D);
  EXPECT_EQ(push("mark_read", payload("INBOX", 1)), D);  // twice: the same store, delivered
  EXPECT_EQ(fetch("INBOX")["m1"], "\\Seen");
  EXPECT_EQ(push("unread", payload("INBOX", 1)), D);
  EXPECT_EQ(fetch("INBOX")["m1"], "");
  // The direct flag change, without the queue: the same flags on the server.
  const auto account = quillmere::testing::account_on(*server_);
  must(imap_set_seen(account, "INBOX", 1, true));
  EXPECT_EQ(fetch("INBOX")["m1"], "\\Seen");
  must(imap_set_seen(account, "INBOX", 1, false));
  EXPECT_EQ(fetch("INBOX")["m1"], "");

  EXPECT_EQ(push("move", R"({"id":")" + id("INBOX", 2) + R"(","parentId":")" + kAcc + R"(:Archive"})"), D);
  // The trash payload names no destination; the mailbox is chosen on the way.
  EXPECT_EQ(push("trash", payload("INBOX", 3)), D);
  EXPECT_EQ(fetch("Archive"), (Flags{{"m2", ""}}));
  EXPECT_EQ(fetch("Trash"), (Flags{{"m3", ""}}));

  // Another client has flagged m5 for deletion: deleting m4 for ever must not take m5 along.
  doveadm({"flags", "add", "-u", server_->user(), "\\Deleted", "mailbox", "INBOX", "uid", "5"});
  EXPECT_EQ(push("delete_forever", payload("INBOX", 4)), D);
  Flags inbox = fetch("INBOX");
  EXPECT_EQ(inbox["m5"], "\\Deleted");
  // UIDPLUS brings UID EXPUNGE, which can remove m4 alone. Plain EXPUNGE would remove everything
  // marked \Deleted, m5 included, so without UIDPLUS m4 just stays marked.
  if (GetParam().uidplus)
    EXPECT_EQ(inbox.count("m4"), 0u);
  else
    EXPECT_EQ(inbox["m4"], "\\Deleted");  // left for the server's next expunge
  // With no one else's deletion pending, the message goes at once.
  doveadm({"flags", "remove", "-u", server_->user(), "\\Deleted", "mailbox", "INBOX", "uid", "4,5"});
  EXPECT_EQ(push("delete_forever", payload("INBOX", 6)), D);
  // Without UIDPLUS m4 was still there when its mark was cleared above, so it remains as an
  // ordinary message. The full maps also show that m2 and m3 left the INBOX when they were moved.
  if (GetParam().uidplus)
    EXPECT_EQ(fetch("INBOX"), (Flags{{"m1", ""}, {"m5", ""}}));
  else
    EXPECT_EQ(fetch("INBOX"), (Flags{{"m1", ""}, {"m4", ""}, {"m5", ""}}));

  // Emptying the Archive the user saw with UID 1 in it; mail that came after survives.
  save("Archive", "late");
  // The UID in the payload is the upper bound of what goes: m2 arrived first and has UID 1, "late"
  // has UID 2.
  EXPECT_EQ(push("empty_folder", payload("Archive", 1)), D);
  EXPECT_EQ(fetch("Archive"), (Flags{{"late", ""}}));
  EXPECT_EQ(push("empty_folder", payload("Archive", 0)), D);  // nothing seen: nothing removed
  EXPECT_EQ(fetch("Archive"), (Flags{{"late", ""}}));
}

INSTANTIATE_TEST_SUITE_P(Capabilities, Actions,
                         ::testing::Values(Caps{true, true}, Caps{false, false}, Caps{true, false}),
                         [](const auto& info) {
                           // gtest needs a distinct name of letters and digits for each run, such
                           // as "UidplusNoMove".
                           return std::string(info.param.uidplus ? "Uidplus" : "NoUidplus") +
                                  (info.param.move ? "Move" : "NoMove");
                         });

// A class of its own lets these tests share the fixture yet run with one set of capabilities
// instead of three.
class Outcomes : public Actions {};

TEST_P(Outcomes, RowsThatCanNeverSucceedAndRowsToRetry) {
  save("INBOX", "m1");
  add_account("pop", "pop3");
  add_account("caps", "IMAP");
  add_account("down", "imap", 1);  // nothing listens there
  const auto P = ActionOutcome::Permanent;
  const auto T = ActionOutcome::Transient;
  struct Case {
    std::string kind, payload;
    ActionOutcome want;
  };
  // Permanent rows cannot succeed on a retry: a malformed UID or one of 2^32, an unknown or POP3
  // account, an unknown kind, a move without a target. A missing mailbox or an unreachable server
  // may be put right, so those are transient. The last row is delivered: the protocol matches in
  // capitals, and "+1" reads as 1.
  const std::vector<Case> cases = {
      {"mark_read", R"({"id":"ext:)" + kAcc + R"(:INBOX:-1"})", P},
      {"mark_read", R"({"id":"ext:)" + kAcc + R"(:INBOX:"})", P},
      {"mark_read", R"({"id":"ext:)" + kAcc + R"(:INBOX:4294967296"})", P},
      {"mark_read", R"({"id":"ext:)" + kAcc + R"(INBOX1"})", P},
      {"mark_read", R"({"id":"ext:nobody:INBOX:1"})", P},
      {"mark_read", R"({"id":"ext:pop:INBOX:1"})", P},
      {"flag", payload("INBOX", 1), P},
      {"move", payload("INBOX", 1), P},
      {"move", R"({"id":")" + id("INBOX", 1) + R"(","parentId":"NoSuchBox"})", T},
      {"mark_read", R"({"id":"ext:down:INBOX:1"})", T},
      {"mark_read", payload("Gone", 1), T},
      {"mark_read", R"({"id":"ext:caps:INBOX:+1"})", ActionOutcome::Delivered},
  };
  for (const auto& c : cases) EXPECT_EQ(push(c.kind, c.payload), c.want) << c.kind << " " << c.payload;
  // Just the last row may have touched m1; the failed moves left it in place.
  EXPECT_EQ(fetch("INBOX"), (Flags{{"m1", "\\Seen"}}));

  // The mailbox was made again since the last refresh: its UID 1 is another message now.
  doveadm({"mailbox", "create", "-u", server_->user(), "Archive"});
  save("Archive", "old");
  must(imap::imap_fetch(with_store_, kAcc));
  must(imap::imap_fetch_folder(with_store_, kAcc, kAcc + ":Archive"));
  // A mailbox made again gets a new UIDVALIDITY and counts UIDs from 1, so "new" answers to the
  // UID that "old" had. The refresh above has to come first, as it gives the store the earlier
  // state to compare with.
  doveadm({"mailbox", "delete", "-u", server_->user(), "Archive"});
  doveadm({"mailbox", "create", "-u", server_->user(), "Archive"});
  save("Archive", "new");
  EXPECT_EQ(push("delete_forever", payload("Archive", 1)), P);
  EXPECT_EQ(fetch("Archive"), (Flags{{"new", ""}}));

  store::StoreState no_store;
  store::WithStore none = store::with_store(no_store);
  store::OutboxRow row{0, "op", "mark_read", payload("INBOX", 1), 0, std::nullopt};
  auto r = push_imap_op(none, row, id("INBOX", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "store not open");
}

INSTANTIATE_TEST_SUITE_P(Dovecot, Outcomes, ::testing::Values(Caps{true, true}));

TEST(ExternalIds, SplitAtTheFirstAndTheLastColon) {
  // The account ends at the first colon after "ext:" and the UID starts after the last, so colons
  // in between belong to the mailbox name.
  auto id = parse_external_message_id("ext:acc:Lists:dev:ops:+42");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->account_id, "acc");
  EXPECT_EQ(id->mailbox, "Lists:dev:ops");
  EXPECT_EQ(id->uid, 42u);
  auto empty = parse_external_message_id("ext:acc::0");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->mailbox, "");
  // The largest 32-bit value is still accepted; 4294967296 in the list below is one too many.
  EXPECT_EQ(must(parse_external_message_id("ext:a:B:4294967295")).uid, 4294967295u);
  for (const char* bad : {"acc:INBOX:1", "ext:acc:1", "ext:a:B:", "ext:a:B:-1", "ext:a:B:1x",
                          "ext:a:B:4294967296", "ext:a:B:++1"})
    EXPECT_FALSE(parse_external_message_id(bad)) << bad;
}

TEST(SpecialMailboxes, AttributeWinsThenTheFirstName) {
  using L = std::vector<ListedMailbox>;
  // Two entries carry the attribute, in different case, and the later one wins, even over plain
  // names listed before it.
  L trash = {{"Deleted Items", {}}, {"Papierkorb", {"\\HasNoChildren", "\\Trash"}},
             {"Trash", {}}, {"Bin2", {"\\trash"}}};
  EXPECT_EQ(choose_trash_mailbox(trash), "Bin2");
  // Names are compared whole, so a "Trash" below INBOX does not count.
  EXPECT_EQ(choose_trash_mailbox(L{{"INBOX/Trash", {}}, {"Archive", {}}}), std::nullopt);
  // Without attributes the first listed match wins, whatever its case, and is returned as the
  // server spelled it.
  EXPECT_EQ(choose_trash_mailbox(L{{"DELETED MESSAGES", {}}, {"trash", {}}}), "DELETED MESSAGES");
  L sent = {{"sent", {}}, {"Gesendet", {"\\Sent"}}, {"Outbox", {"\\Sent"}}};
  EXPECT_EQ(choose_sent_mailbox(sent), "Outbox");
  EXPECT_EQ(choose_sent_mailbox(L{{"INBOX/Sent", {}}, {"[Gmail]/Sent Mail", {}}}),
            "[Gmail]/Sent Mail");
  EXPECT_EQ(choose_sent_mailbox(L{{"Sent Messages", {}}}), std::nullopt);
}

}  // namespace
}  // namespace quillmere::mail::actions
