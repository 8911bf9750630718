// The outbox push against the fake service over HTTPS on loopback, from a real store.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "records/record.hpp"
#include "store/kv.hpp"
#include "store/outbox.hpp"
#include "sync/push.hpp"

namespace quillmere::sync::testing {
namespace {

// Drives sync_push with a real outbox against a fake service, then checks three views of the
// result: the returned summary, the rows still queued, and the requests the service received. A
// test queues rows, scripts the answers through service.routes and only then pushes. Recorded
// requests pile up over a whole test, so counts taken after a second push include those of the
// first. The fixture is built anew for each test, so nothing carries over between them.
class PushTest : public ::testing::Test {
 protected:
  Result<records::PushSummary> push(const ImapPush& imap = {}) {
    return sync_push(store.access(), *service.client, imap);
  }
  std::string queue(const std::string& kind, const std::string& payload) {
    return must(store::enqueue_outbox_op(store.db(), kind, payload));
  }
  // Leaves out the token requests, so the size of the result is the number of outbox operations
  // that went over the wire, in arrival order.
  std::vector<fakes::Request> ops() {
    std::vector<fakes::Request> out;
    for (auto& r : service.svc.requests())
      if (r.path != "/api/auth/csrf-token") out.push_back(r);
    return out;
  }
  // Counts over the whole test, not per push: a test that pushes several times sees a running
  // total.
  std::size_t token_fetches() {
    std::size_t n = 0;
    for (auto& r : service.svc.requests()) n += r.path == "/api/auth/csrf-token";
    return n;
  }
  std::vector<store::OutboxRow> rows() { return must(store::list_outbox(store.db())); }

  TestStore store;
  Service service;
};

TEST_F(PushTest, RowsTheInterfaceDeliversAreLeftAlone) {
  for (const char* kind : {"compose", "board_send", "file_upload", "contact_create",
                           "contact_update", "contact_delete", "board_mark_read",
                           "file_blob_replace"})
    queue(kind, R"({"id":"x"})");
  // Whole rows are compared afterwards, so a changed attempt count would show as well as a missing
  // row.
  auto before = rows();
  EXPECT_EQ(records::write(must(push())),
            R"({"pushed":0,"dropped":0,"failed":0,"lastError":null})");
  // Looks at the raw requests rather than ops(): with nothing to deliver, not even a token may be
  // fetched.
  EXPECT_TRUE(service.svc.requests().empty());
  EXPECT_EQ(rows(), before);
}

TEST_F(PushTest, ATransientFailureHoldsBackLaterRowsOfTheSameMessage) {
  queue("trash", R"({"id":"m1"})");
  queue("unread", R"({"id":"m1"})");
  queue("move", R"({"id":"m2","parentId":"a1:archive"})");
  // A 503 keeps the row for a later run, whereas the 409 and 410 used in other tests drop it.
  service.routes.answer_status("DELETE /api/mailbox/messages/m1", 503);
  auto sum = must(push());
  // Three rows but only two counted: m2 was pushed and m1's trash failed, while m1's unread was
  // held back and appears in no counter. The status answer alone leaves lastError null.
  EXPECT_EQ(records::write(sum), R"({"pushed":1,"dropped":0,"failed":1,"lastError":null})");
  auto left = rows();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].kind, "trash");
  EXPECT_EQ(left[0].attempts, 1);
  EXPECT_TRUE(left[0].lastAttemptAt);
  EXPECT_EQ(left[1].kind, "unread");
  // Being held back is not an attempt, so the row keeps its zero count and has no attempt time.
  EXPECT_EQ(left[1].attempts, 0);
  EXPECT_FALSE(left[1].lastAttemptAt);
  EXPECT_EQ(service.routes.applied("PATCH /api/mailbox/messages/m2"), 1);
  EXPECT_EQ(ops().size(), 2u);  // the unread row was never sent
}

TEST_F(PushTest, OutcomesOfEachKindOfAnswer) {
  auto send_op = queue("send", R"({"to":["x@example.org"]})");
  queue("file_trash", R"({"id":"f1"})");               // 409: refused for good
  queue("flag", R"({"id":"m3","flag":"red"})");         // 429: later
  queue("restore", R"({"id":"ext:acc:INBOX:7"})");      // an external id, but not an IMAP kind
  queue("bogus", R"({"id":"m4"})");                     // no such operation
  queue("trash", R"({"no":"id"})");                     // can never be read
  queue("move", R"({"id":"ext:acc:INBOX:8","parentId":"x"})");  // no IMAP delivery in this build
  queue("mark_read", R"({"id":"ext:acc:INBOX:8"})");    // waits behind it
  queue("file_delete", R"({"id":"f2"})");
  service.routes.answer_status("DELETE /api/files/f1", 409);
  service.routes.answer_status("POST /api/mailbox/messages/m3/flag", 429);

  // Nine rows are queued and eight are counted (3 + 3 + 2); the ninth is the mark_read waiting
  // behind the external move.
  auto sum = must(push());
  EXPECT_EQ(sum.pushed, 3u);   // send, restore, file_delete
  EXPECT_EQ(sum.dropped, 3u);  // file_trash, bogus, unreadable trash
  EXPECT_EQ(sum.failed, 2u);   // flag, the external move (the row behind it is not tried)
  // Three rows are dropped, but file_trash comes first in the queue, so its note stays.
  EXPECT_EQ(sum.lastError, records::discarded_note("file_trash"));

  EXPECT_EQ(service.routes.applied("send " + send_op), 1);
  EXPECT_EQ(service.routes.applied("POST /api/mailbox/messages/ext:acc:INBOX:7/restore"), 1);
  EXPECT_EQ(service.routes.applied("DELETE /api/files/f2/permanent"), 1);
  std::vector<std::string> kinds;
  for (auto& r : rows()) kinds.push_back(r.kind + "/" + std::to_string(r.attempts));
  // The flag got an answer and counts one attempt. The external move counts as failed in the
  // summary, yet its attempts stay at 0 because nothing was there to try it.
  EXPECT_EQ(kinds, (std::vector<std::string>{"flag/1", "move/0", "mark_read/0"}));
  // Rows dropped unsent or left waiting must not show up in any request target.
  for (auto& r : ops()) {
    EXPECT_EQ(r.target.find("m4"), std::string::npos);
    EXPECT_EQ(r.target.find("INBOX:8"), std::string::npos);
  }
  // Mailbox and file operations are mixed in this run, and a single fetch serves both.
  EXPECT_EQ(token_fetches(), 1u);
  // The send row was queued first, so it is the first operation sent. Its outbox id travels as the
  // idempotency key and its payload goes out unchanged as the body.
  auto sent = ops().front();
  EXPECT_EQ(sent.header("idempotency-key"), send_op);
  EXPECT_EQ(sent.body, R"({"to":["x@example.org"]})");
}

TEST_F(PushTest, TheFirstTextOfTheRunIsTheLastError) {
  // A transport failure before the refusal: its text wins.
  queue("file_trash", R"({"id":"f1"})");
  queue("file_trash", R"({"id":"f2"})");
  service.routes.intercept = [](const fakes::Request& r) -> std::optional<fakes::Reply> {
    // Returning nullopt lets the normal routes answer, so f2 still gets its 410.
    if (r.path != "/api/files/f1") return std::nullopt;
    fakes::Reply drop;
    drop.drop = fakes::Reply::Drop::BeforeHead;
    return drop;
  };
  service.routes.answer_status("DELETE /api/files/f2", 410);
  auto sum = must(push());
  EXPECT_EQ(sum.failed, 1u);
  EXPECT_EQ(sum.dropped, 1u);
  ASSERT_TRUE(sum.lastError);
  // f2's drop would have set the discarded note, so any other text must come from f1's broken
  // connection.
  EXPECT_NE(*sum.lastError, records::discarded_note("file_trash"));
  EXPECT_FALSE(sum.lastError->empty());
}

TEST_F(PushTest, TokenFetchFailuresAreRetriedForTheNextRow) {
  queue("file_trash", R"({"id":"f1"})");
  queue("trash", R"({"id":"m1"})");
  int fetch = 0;
  // Scripts the token answers by fetch number: the first three are unusable in different ways, and
  // from the fourth on both tokens are present.
  service.routes.intercept = [&](const fakes::Request& r) -> std::optional<fakes::Reply> {
    if (r.path != "/api/auth/csrf-token") return std::nullopt;
    ++fetch;
    if (fetch == 1) return fakes::Reply::json(500, "<html>oops</html>");
    if (fetch == 2) return fakes::Reply::json(200, R"({"mailboxMutate":"x"})");
    if (fetch == 3) return fakes::Reply::json(200, R"({"mailboxMutate":"x","filesMutate":7})");
    // A failure status with both tokens is still an answer.
    return fakes::Reply::json(500, std::string(R"({"mailboxMutate":")") +
                                       fakes::SyncRoutes::kMailboxToken + R"(","filesMutate":")" +
                                       fakes::SyncRoutes::kFilesToken + "\"}");
  };
  // Each of the two rows makes its own fetch (1 and 2) and fails, so no operation is sent and both
  // rows stay queued.
  auto sum = must(push());
  EXPECT_EQ(sum.failed, 2u);
  ASSERT_TRUE(sum.lastError);
  // The HTML body fails as JSON, and that parse error names a position. It came before the second
  // fetch's failure, so it is the text kept.
  EXPECT_NE(sum.lastError->find("line 1 column"), std::string::npos) << *sum.lastError;
  EXPECT_EQ(token_fetches(), 2u);
  EXPECT_TRUE(ops().empty());

  // A member that is missing or not a string: "no csrf token"; the next row fetches again.
  sum = must(push());
  // file_trash uses fetch 3, where filesMutate is a number, and fails; trash then uses fetch 4 and
  // goes through.
  EXPECT_EQ(records::write(sum), R"({"pushed":1,"dropped":0,"failed":1,"lastError":"no csrf token"})");
  EXPECT_EQ(token_fetches(), 4u);
  queue("file_move", R"({"id":"f2","parentId":"d1"})");
  queue("unread", R"({"id":"m2"})");
  sum = must(push());
  // The three are the file_trash left from the earlier runs and the two rows just queued.
  EXPECT_EQ(records::write(sum), R"({"pushed":3,"dropped":0,"failed":0,"lastError":null})");
  EXPECT_EQ(token_fetches(), 5u);  // fetched once, then kept for the run
  EXPECT_TRUE(rows().empty());
}

TEST_F(PushTest, ExternalRowsGoToTheImapDelivery) {
  queue("move", R"({"id":"ext:a:INBOX:1","parentId":"ext:a:Archive"})");
  queue("trash", R"({"id":"ext:a:INBOX:2"})");
  queue("unread", R"({"id":"ext:a:INBOX:3"})");
  queue("mark_read", R"({"id":"ext:a:INBOX:4"})");
  queue("empty_folder", R"({"id":"ext:a:Trash"})");
  queue("empty_folder", R"({"id":"a1:trash"})");  // not external: refused by the API table
  std::vector<std::string> seen;
  // Chooses the outcome by the end of the target id, so each row exercises one result. For a move
  // the target is the message's own id, not its parentId.
  auto imap = [&](const store::OutboxRow& row, std::string_view target) -> Result<PushOutcome> {
    seen.push_back(row.kind + " " + std::string(target));
    if (target.ends_with(":2")) return PushOutcome::Permanent;
    if (target.ends_with(":3")) return PushOutcome::Transient;
    // An error from the delivery counts as a failure of this row only; the run goes on to the
    // empty_folder rows.
    if (target.ends_with(":4")) return fail("store not open");
    return PushOutcome::Delivered;
  };
  auto sum = must(push(imap));
  EXPECT_EQ(seen, (std::vector<std::string>{"move ext:a:INBOX:1", "trash ext:a:INBOX:2",
                                            "unread ext:a:INBOX:3", "mark_read ext:a:INBOX:4",
                                            "empty_folder ext:a:Trash"}));
  // Pushed are the move and the external empty_folder; dropped are trash and the a1:trash row;
  // failed are unread and mark_read.
  EXPECT_EQ(sum.pushed, 2u);
  EXPECT_EQ(sum.dropped, 2u);
  EXPECT_EQ(sum.failed, 2u);
  EXPECT_EQ(sum.lastError, records::discarded_note("trash"));
  EXPECT_TRUE(ops().empty());
}

TEST_F(PushTest, ARowFoundInFlightThatTheServiceNoLongerKnowsWasDelivered) {
  auto op = queue("file_delete", R"({"id":"f1"})");
  queue("file_delete", R"({"id":"f2"})");
  // Both deletions get the same 404, so only the in-flight mark can tell them apart.
  service.routes.answer_status("DELETE /api/files/", 404, 2);
  // The last run stopped while f1's deletion was on its way.
  must(store::kv_set(store.db(), kInFlightKey, op));
  auto sum = must(push());
  EXPECT_EQ(sum.pushed, 1u);
  EXPECT_EQ(sum.dropped, 1u);  // f2 was not in flight: its 404 is a refusal
  // The mark must be gone after the run, or a later 404 could be taken for a delivery.
  EXPECT_EQ(store.kv(std::string(kInFlightKey)), std::nullopt);
}

TEST_F(PushTest, TwoPushesAtOnceDeliverEachRowOnce) {
  std::vector<std::string> effects;
  // Three rows of each of four kinds, all with different ids, so no row has to wait behind
  // another.
  for (int i = 0; i < 12; ++i) {
    std::string id = std::to_string(i);
    switch (i % 4) {
      case 0:
        effects.push_back("send " + queue("send", "{\"n\":" + id + "}"));
        break;
      case 1:
        queue("trash", "{\"id\":\"m" + id + "\"}");
        effects.push_back("DELETE /api/mailbox/messages/m" + id);
        break;
      case 2:
        queue("file_trash", "{\"id\":\"f" + id + "\"}");
        effects.push_back("DELETE /api/files/f" + id);
        break;
      case 3:
        queue("mark_read", "{\"id\":\"m" + id + "\"}");
        effects.push_back("POST /api/mailbox/messages/m" + id + "/mark-read");
        break;
    }
  }
  // Slow answers, so that the two runs overlap.
  service.routes.intercept = [&](const fakes::Request& r) -> std::optional<fakes::Reply> {
    auto reply = service.routes.handle(r);
    reply.head_delay = std::chrono::milliseconds(30);
    return reply;
  };
  // Each thread writes only its own result, and both are read after the joins.
  Result<records::PushSummary> a, b;
  std::thread t1([&] { a = push(); });
  std::thread t2([&] { b = push(); });
  t1.join();
  t2.join();
  auto sa = must(std::move(a));
  auto sb = must(std::move(b));
  // How the rows split between the runs depends on timing, so only the sum is fixed.
  EXPECT_EQ(sa.pushed + sb.pushed, 12u);
  EXPECT_EQ(sa.failed + sb.failed + sa.dropped + sb.dropped, 0u);
  EXPECT_TRUE(rows().empty());
  for (const auto& e : effects) EXPECT_EQ(service.routes.applied(e), 1) << e;
  EXPECT_EQ(ops().size(), 12u);  // nothing was sent twice, "send" included
}

TEST_F(PushTest, StoreNotOpen) {
  store.close();
  auto r = push();
  // A closed store fails the whole push instead of giving a summary with failed rows.
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "store not open");
}

}  // namespace
}  // namespace quillmere::sync::testing
