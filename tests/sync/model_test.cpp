// Pull and push end to end against the service model: real mail sent by another user with
// headers sealed to the user's key, the user's own session and tokens, and the model's state
// after the operations.
#include <gtest/gtest.h>

#include "fakes/model.hpp"
#include "fixture.hpp"
#include "service_model/user_client.hpp"
#include "store/outbox.hpp"
#include "sync/push.hpp"

namespace quillmere::sync::testing {
namespace {

using fakes::Fault;
using service_model::test::UserClient;

// The user "sync" is registered with the public half of the fixture key, so headers sealed by
// send_to_user() open in a pull with the unlocked state. Bob's key is plain text, because the
// tests never decrypt his mail.
class ModelTest : public ::testing::Test {
 protected:
  ModelTest() {
    model.attach(svc);
    model.add_user(fakes::UserSpec{.username = "sync", .public_key = user_key().publicKeyArmored});
    model.add_user(fakes::UserSpec{.username = "bob", .public_key = "key of bob"});
    // The mailbox id exists only once the model has the user. The local account gets the same id,
    // which ties the pulled messages to an account the store knows.
    mailbox = model.mailbox_of("sync");
    store.add_account(mailbox);
  }
  UserClient signed_in(const std::string& name) {
    UserClient c(net::testing::client_for(svc), net::testing::service_url(svc, ""), name);
    // The sign-in code is read straight from the model through this callback.
    auto r = c.sign_in([this](const std::string& u) { return model.sign_in_code(u); });
    // EXPECT rather than ASSERT: the gtest ASSERT macros return without a value, so they do not
    // compile in a function that returns one.
    EXPECT_EQ(r.status, 200) << r.body;
    // sync_pull and sync_push receive only the HTTP client, not the UserClient, so the client
    // itself has to know the base.
    must(c.http().set_base(c.base()));
    return c;
  }
  // bob sends the user a message whose headers are sealed to the user's key.
  std::string send_to_user(UserClient& bob, const std::string& subject) {
    std::string blob = seal(R"({"from":[{"email":"bob@quillmere.com","name":"Bob"}],"subject":")" +
                            subject + "\"}");
    // records::write turns the armored blob into a quoted JSON string with its line breaks
    // escaped; pasted in raw, they would make the body invalid JSON.
    std::string body = R"({"internalDeliveries":[{"username":"sync","headersBlob":)" +
                       records::write(blob) +
                       R"(,"bodyBlob":"B","rawBlob":"R","attachments":[]}],)"
                       R"("selfCopy":{"headersBlob":"H","bodyBlob":"B","rawBlob":"R","attachments":[]}})";
    auto r = bob.send("POST", "/api/mailbox/send", body, "mailboxMutate");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  Result<records::PullSummary> pull(UserClient& user) {
    return sync_pull(Holders{*crypto, store.access(), no_connection()}, user.http());
  }
  Result<records::PushSummary> push(UserClient& user) {
    return sync_push(store.access(), user.http(), {});
  }
  // Gives an empty string when no message has the subject, so a test should check an id before
  // building payloads or paths from it. The subject goes into the SQL unescaped and must not hold
  // a single quote.
  std::string id_with_subject(const std::string& subject) {
    return store.text("SELECT id FROM messages WHERE subject='" + subject + "'").value_or("");
  }

  fakes::FakeService svc{net::testing::test_ca()};
  fakes::ServiceModel model;
  TestStore store;
  std::unique_ptr<crypto::CryptoState> crypto = unlocked_state();
  std::string mailbox;
};

// Follows mail from the service into the store, then queued operations back to the service, and
// pulls again to see their effect.
TEST_F(ModelTest, MailFromTheServiceAndOperationsBack) {
  auto bob = signed_in("bob");
  auto user = signed_in("sync");
  for (const char* s : {"one", "two", "three", "four", "five"}) send_to_user(bob, s);
  // With two changes to a page, the five messages span three pages, so the pull has to follow the
  // cursor to reach the sum of 5.
  model.set_page_size(2);

  auto sum = must(pull(user));
  EXPECT_EQ(sum.changes, 5u);
  EXPECT_EQ(store.count("SELECT count(*) FROM messages WHERE folder_id='" + mailbox +
                        ":inbox' AND from_name='Bob' AND from_email='bob@quillmere.com'"),
            5);
  const std::string one = id_with_subject("one"), two = id_with_subject("two"),
                    three = id_with_subject("three");
  ASSERT_FALSE(one.empty());

  // The user's changes, as the interface queues them after changing the local copy.
  must(store::enqueue_outbox_op(store.db(), "trash", R"({"id":")" + one + "\"}"));
  must(store::enqueue_outbox_op(store.db(), "mark_read", R"({"id":")" + two + "\"}"));
  // Two operations on the same message: the flag set here must survive the move queued after it,
  // as the last two checks show.
  must(store::enqueue_outbox_op(store.db(), "flag", R"({"id":")" + three + R"(","flag":"red"})"));
  must(store::enqueue_outbox_op(store.db(), "move",
                                R"({"id":")" + three + R"(","parentId":")" + mailbox + ":archive\"}"));
  must(store::enqueue_outbox_op(store.db(), "restore", R"({"id":"no-such-message"})"));
  auto pushed = must(push(user));
  // Five rows were queued: four are carried out and the restore of an unknown id is dropped. A
  // dropped row leaves the outbox too, so the list ends empty.
  EXPECT_EQ(pushed.pushed, 4u);
  EXPECT_EQ(pushed.dropped, 1u);  // the service knows no such message: 404
  EXPECT_EQ(pushed.lastError, records::discarded_note("restore"));
  EXPECT_TRUE(must(store::list_outbox(store.db())).empty());

  // The service's own state comes back through the feed.
  must(pull(user));
  // The test queued the operations without editing the messages table itself, and pulls again
  // before it compares folder, read state and flag.
  EXPECT_EQ(store.text("SELECT folder_id FROM messages WHERE id='" + one + "'"), mailbox + ":trash");
  EXPECT_EQ(store.count("SELECT is_read FROM messages WHERE id='" + two + "'"), 1);
  EXPECT_EQ(store.text("SELECT flag FROM messages WHERE id='" + three + "'"), "red");
  EXPECT_EQ(store.text("SELECT folder_id FROM messages WHERE id='" + three + "'"),
            mailbox + ":archive");
}

// With one change to a page, both faults hit the very first page, so neither failed pull may store
// a message.
TEST_F(ModelTest, FeedFaults) {
  auto bob = signed_in("bob");
  auto user = signed_in("sync");
  send_to_user(bob, "one");
  send_to_user(bob, "two");
  model.set_page_size(1);

  // The page answers without moving the cursor on from 0. The pull must report that instead of
  // asking for the same page again without end.
  model.inject(Fault{.path = "/api/sync/changes", .stall_cursor = true, .times = 1});
  auto r = pull(user);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), stalled_cursor_text(0));
  EXPECT_EQ(store.count("SELECT count(*) FROM messages"), 0);

  // A failing page ends the pull; the next pull goes on from the stored cursor.
  model.inject(Fault{.path = "/api/sync/changes", .status = 500, .times = 1});
  r = pull(user);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "sync delta returned 500");
  model.clear_faults();
  auto sum = must(pull(user));
  // Neither failed pull got past the start of the feed, so this one still finds both messages.
  EXPECT_EQ(sum.changes, 2u);
  EXPECT_EQ(store.count("SELECT count(*) FROM messages"), 2);
}

TEST_F(ModelTest, ASendWhoseAnswerWasLostIsDeliveredOnce) {
  auto bob = signed_in("bob");
  auto user = signed_in("sync");
  const std::string payload =
      R"({"internalDeliveries":[{"username":"bob","headersBlob":"H","bodyBlob":"B","rawBlob":"R",)"
      R"("attachments":[]}],"selfCopy":{"headersBlob":"H","bodyBlob":"B","rawBlob":"R","attachments":[]}})";
  must(store::enqueue_outbox_op(store.db(), "send", payload));
  // Counted before the push, so the last check measures only what this send adds to bob's mailbox.
  const auto before = model.message_count(model.mailbox_of("bob"));
  // The service delivers, but its answer never arrives.
  model.inject(Fault{.path = "/api/mailbox/send", .status = 502, .apply = true, .times = 1});
  auto first = must(push(user));
  EXPECT_EQ(first.failed, 1u);
  // The failed row stayed in the outbox, so this run completes it. Bob's count going up by one,
  // not two, shows that the repeat was not delivered again.
  auto second = must(push(user));
  EXPECT_EQ(second.pushed, 1u);
  EXPECT_EQ(model.message_count(model.mailbox_of("bob")), before + 1);
}

// For each kind the push sends, the service applies the request and the connection (already
// used for the token fetch) drops before the answer. The request reaches the service once, the
// row fails as not reaching it, and the next run finds the work done: a 404 then means the lost
// attempt did it, not a refusal.
TEST_F(ModelTest, AnOperationWhoseAnswerWasLostReachesTheServiceOnce) {
  auto bob = signed_in("bob");
  auto user = signed_in("sync");
  for (const char* s : {"m1", "m2", "m3", "m4", "m5"}) send_to_user(bob, s);
  must(pull(user));
  const std::string m1 = id_with_subject("m1"), m2 = id_with_subject("m2"),
                    m3 = id_with_subject("m3"), m4 = id_with_subject("m4"),
                    m5 = id_with_subject("m5");
  ASSERT_FALSE(m5.empty());
  // The files serve several cases: f1 is moved and then renamed, f2 is trashed and then restored,
  // f3 is deleted for good.
  const std::string docs = model.add_folder("sync", std::nullopt, "D"),
                    other = model.add_folder("sync", std::nullopt, "O"),
                    f1 = model.add_file("sync", docs, "H1", "one"),
                    f2 = model.add_file("sync", docs, "H2", "two"),
                    f3 = model.add_file("sync", docs, "H3", "three");
  const std::string send_payload =
      R"({"internalDeliveries":[{"username":"bob","headersBlob":"H","bodyBlob":"B","rawBlob":"R",)"
      R"("attachments":[]}],"selfCopy":{"headersBlob":"H","bodyBlob":"B","rawBlob":"R","attachments":[]}})";
  // The method and path pick out the one request to break, and later the requests to count.
  struct Case {
    std::string kind, payload, method, path;
  };
  const std::string msgs = "/api/mailbox/messages/";
  // The order matters: m3 and f2 must be trashed before the cases that restore them. The cases run
  // against one model, so each starts from the state the earlier ones left.
  const std::vector<Case> cases = {
      {"send", send_payload, "POST", "/api/mailbox/send"},
      {"move", R"({"id":")" + m1 + R"(","parentId":")" + mailbox + R"(:archive"})", "PATCH", msgs + m1},
      {"flag", R"({"id":")" + m2 + R"(","flag":"red"})", "POST", msgs + m2 + "/flag"},
      {"trash", R"({"id":")" + m3 + "\"}", "DELETE", msgs + m3},
      {"restore", R"({"id":")" + m3 + "\"}", "POST", msgs + m3 + "/restore"},
      {"unread", R"({"id":")" + m4 + "\"}", "POST", msgs + m4 + "/mark-unread"},
      {"mark_read", R"({"id":")" + m5 + "\"}", "POST", msgs + m5 + "/mark-read"},
      {"file_move", R"({"id":")" + f1 + R"(","parentId":")" + other + "\"}", "PATCH", "/api/files/" + f1},
      {"file_rename", R"({"id":")" + f1 + R"(","headersBlob":"H1b"})", "PATCH", "/api/files/" + f1},
      {"file_trash", R"({"id":")" + f2 + "\"}", "DELETE", "/api/files/" + f2},
      {"file_restore", R"({"id":")" + f2 + "\"}", "POST", "/api/files/" + f2 + "/restore"},
      {"file_delete", R"({"id":")" + f3 + "\"}", "DELETE", "/api/files/" + f3 + "/permanent"},
  };
  const auto bob_mail = model.message_count(model.mailbox_of("bob"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Forgets the requests of the earlier cases, so that the counts and the front() checks below
    // see this case alone.
    svc.clear_requests();
    must(store::enqueue_outbox_op(store.db(), c.kind, c.payload));
    // The fault is used up by the first push, so the second reaches the service undisturbed.
    model.inject(Fault{.method = c.method, .path = c.path, .drop = fakes::Reply::Drop::BeforeHead,
                       .apply = true, .times = 1});
    auto first = must(push(user));
    EXPECT_EQ(first.failed, 1u);
    EXPECT_EQ(first.lastError, std::string(net::UNREACHABLE));
    auto second = must(push(user));
    // Comparing the whole summary also shows that nothing was dropped. A repeat that finds its
    // work already done counts as pushed, unlike the restore of an unknown id in the first test,
    // which is dropped.
    EXPECT_EQ(records::write(second), R"({"pushed":1,"dropped":0,"failed":0,"lastError":null})");
    EXPECT_TRUE(must(store::list_outbox(store.db())).empty());
    // Holds the connection number of each request that matches the case, leaving out the token
    // fetches. A silent resend within the first push would make it three entries instead of two.
    std::vector<int> carried;
    for (const auto& r : svc.requests())
      if (r.method == c.method && r.path == c.path) carried.push_back(r.connection);
    // Once in the lost attempt, once in the next run; the lost one on a connection used before.
    ASSERT_EQ(carried.size(), 2u);
    // The token fetch comes first and shares its connection with the lost attempt. That proves the
    // drop hit a reused connection, where HTTP clients commonly resend on their own.
    EXPECT_EQ(svc.requests().front().path, "/api/auth/csrf-token");
    EXPECT_EQ(svc.requests().front().connection, carried[0]);
  }
  // The send was carried twice but delivered once.
  EXPECT_EQ(model.message_count(model.mailbox_of("bob")), bob_mail + 1);
  // The end state after the pairs: m3 was trashed and restored, f1 keeps its new parent after the
  // rename, and f2 is out of the trash again.
  EXPECT_EQ(model.message(m3)->folder, "Inbox");
  EXPECT_FALSE(model.file(f3));
  EXPECT_EQ(model.file(f1)->parentId, other);
  EXPECT_FALSE(model.file(f2)->trashed);
  // No key starting with "outbox" may be left in kv once the rows are finished.
  EXPECT_EQ(store.count("SELECT count(*) FROM kv WHERE key LIKE 'outbox%'"), 0);
}

}  // namespace
}  // namespace quillmere::sync::testing
