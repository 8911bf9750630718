// Outbox rows: queue order, attempts, the watermark, the file-operation look-ups and the
// payload rewrites.
#include <gtest/gtest.h>

#include "store/fixture.hpp"
#include "store/store.hpp"
#include "support/must.hpp"

namespace quillmere::store {
namespace {

using testing::StoreTest;

// Queues rows on the fixture's `db_`, changes or deletes them, and checks what the outbox calls
// then answer. A row is queued as an operation id, a kind and a payload text. The file look-ups
// and the rewrites pick rows by kind and by the `id` inside the payload, so rows of other kinds,
// other files and unreadable payloads are queued beside the wanted ones. A list already read does
// not follow later changes, so the tests read it again after writing. The last test uses no
// database and covers the upload progress callback and its JSON.
TEST_F(StoreTest, QueueOrderAttemptsAndWatermark) {
  EXPECT_EQ(must(outbox_watermark(db_)), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  ASSERT_TRUE(insert_outbox_op(db_, "a", "move", "{\"id\":\"m1\"}"));
  ASSERT_TRUE(insert_outbox_op(db_, "b", "trash", "{\"id\":\"m2\"}"));
  auto rows = must(list_outbox(db_));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_LT(rows[0].id, rows[1].id);
  EXPECT_EQ(rows[0].opId, "a");
  EXPECT_EQ(rows[1].attempts, 0);
  EXPECT_EQ(rows[1].lastAttemptAt, std::nullopt);
  // Equality holds only while the insert and this call see the same `now_stamp()`.
  EXPECT_EQ(text_of("SELECT created_at FROM outbox WHERE op_id='a'"), now_stamp());

  ASSERT_TRUE(note_outbox_attempt(db_, rows[1].id));
  ASSERT_TRUE(note_outbox_attempt(db_, rows[1].id));
  ASSERT_TRUE(note_outbox_attempt(db_, 9999));  // no such row: nothing happens
  rows = must(list_outbox(db_));
  EXPECT_EQ(rows[1].attempts, 2);
  EXPECT_EQ(rows[1].lastAttemptAt, now_stamp());
  EXPECT_EQ(must(outbox_op_id(db_, rows[0].id)), "a");
  EXPECT_EQ(must(outbox_op_id(db_, 9999)), std::nullopt);

  // Ids are never reused, even after the largest goes.
  const auto largest = rows[1].id;
  ASSERT_TRUE(db_.execute("DELETE FROM outbox WHERE id=?1", largest));
  ASSERT_TRUE(insert_outbox_op(db_, "c", "move", "{}"));
  // Rows "a" and "c" are left, so the count is 2 again as it was before the delete; only the
  // higher maximum shows that the queue changed.
  auto [max, n] = must(outbox_watermark(db_));
  EXPECT_GT(max, largest);
  EXPECT_EQ(n, 2);
  ASSERT_TRUE(db_.execute("DELETE FROM outbox"));
  // The pair describes the rows present, not the ids given out: an empty table answers zeros
  // although higher ids were used.
  EXPECT_EQ(must(outbox_watermark(db_)), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST_F(StoreTest, EnqueueGivesFreshOperationIds) {
  auto a = enqueue_outbox_op(db_, "file_rename", "{\"id\":\"f\"}");
  auto b = enqueue_outbox_op(db_, "file_rename", "not even json");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // An operation id is 32 lowercase hexadecimal digits.
  for (const auto& id : {*a, *b}) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  auto rows = must(list_outbox(db_));
  EXPECT_EQ(rows[0].opId, *a);
  EXPECT_EQ(rows[1].payloadJson, "not even json");  // stored as given
  // A failing insert answers the database's own message.
  ASSERT_TRUE(db_.exec("DROP TABLE outbox;"));
  auto failed = enqueue_outbox_op(db_, "move", "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_text(failed.error()), "no such table: outbox");
}

TEST_F(StoreTest, FileOperationLookups) {
  // The spaces around the colon and `id` coming second make sure the look-up does not depend on
  // one exact spelling of the JSON.
  ASSERT_TRUE(insert_outbox_op(db_, "1", "file_upload", "{ \"size\": 1, \"id\" : \"f\" }"));
  ASSERT_TRUE(insert_outbox_op(db_, "2", "move", "{\"id\":\"f\"}"));
  ASSERT_TRUE(insert_outbox_op(db_, "3", "file_blob_replace", "{\"id\":\"f\"}"));
  ASSERT_TRUE(insert_outbox_op(db_, "4", "file_blob_replace", "{\"id\":\"g\"}"));
  // Row 2 names "f" but is no file operation, and row 4 is one for "g"; that leaves 1 and 3, in
  // queue order.
  auto ops = queued_file_ops(db_, "f");
  ASSERT_TRUE(ops) << ops.error().chain();
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ((*ops)[0].opId, "1");
  EXPECT_EQ((*ops)[1].opId, "3");

  ASSERT_TRUE(db_.execute("DELETE FROM outbox"));
  // Two rows name "a" and count as one file. A numeric id, broken JSON and an array name no file,
  // and must not make the look-up fail. "fileupload" and "files" lack the "file_" prefix; an
  // unescaped LIKE 'file_%' would let both in, since the underscore there matches any character.
  for (auto [kind, payload] : std::vector<std::pair<const char*, const char*>>{
           {"file_upload", "{\"id\":\"a\"}"},
           {"file_trash", "{\"id\":\"a\"}"},
           {"file_move", "{\"id\":5}"},
           {"file_delete", "{broken"},
           {"file_rename", "[\"id\"]"},
           {"fileupload", "{\"id\":\"b\"}"},
           {"files", "{\"id\":\"c\"}"}})
    ASSERT_TRUE(insert_outbox_op(db_, "x", kind, payload));
  EXPECT_EQ(must(queued_file_payloads(db_)), (std::set<std::string>{"a"}));
  // The count the drive's notice sends names the same files, without reading the payloads.
  EXPECT_EQ(must(queued_file_count(db_)), 1u);
  // Here `id` follows another member, so a count that looked only at the payload's start would
  // miss "d".
  ASSERT_TRUE(insert_outbox_op(db_, "y", "file_rename", "{\"headersBlob\":\"h\",\"id\":\"d\"}"));
  EXPECT_EQ(must(queued_file_count(db_)), must(queued_file_payloads(db_)).size());
  EXPECT_EQ(must(queued_file_count(db_)), 2u);
}

// The kept count answers what a fresh count does through rows queued, sent and queued again
// (ids of sent rows never come back), and starts afresh on another connection.
TEST_F(StoreTest, KeptQueuedFileCountFollowsTheQueue) {
  // One counter serves the whole test, since what it keeps between calls is what is being checked;
  // a new one for each check would have nothing to get wrong.
  QueuedFileCounter counter;
  auto agrees = [&](std::size_t want) {
    EXPECT_EQ(must(counter.count(db_)), want);
    EXPECT_EQ(must(queued_file_count(db_)), want);
  };
  agrees(0);
  ASSERT_TRUE(insert_outbox_op(db_, "1", "file_upload", "{\"id\":\"a\"}"));
  ASSERT_TRUE(insert_outbox_op(db_, "2", "file_rename", "{\"id\":\"a\"}"));
  ASSERT_TRUE(insert_outbox_op(db_, "3", "move", "{\"id\":\"m\"}"));
  ASSERT_TRUE(insert_outbox_op(db_, "4", "file_trash", "{broken"));
  // Four rows but one file: "a" is named twice, the move is no file operation and the broken
  // payload names nothing.
  agrees(1);
  ASSERT_TRUE(insert_outbox_op(db_, "5", "file_blob_replace", "{\"id\":\"b\"}"));
  agrees(2);
  ASSERT_TRUE(db_.execute("DELETE FROM outbox WHERE op_id='1'"));
  agrees(2);  // a's rename is still queued
  // This takes the last row naming "a" while the next insert brings "c": the files go from a, b to
  // b, c and the answer stays 2, so the counter has to notice both changes.
  ASSERT_TRUE(db_.execute("DELETE FROM outbox WHERE op_id IN ('2','3')"));
  ASSERT_TRUE(insert_outbox_op(db_, "6", "file_upload", "{\"id\":\"c\"}"));
  agrees(2);
  ASSERT_TRUE(db_.execute("DELETE FROM outbox"));
  agrees(0);
  // "b" was counted before the queue was emptied; it must count again under its new row.
  ASSERT_TRUE(insert_outbox_op(db_, "7", "file_upload", "{\"id\":\"b\"}"));
  agrees(1);

  // The counter last answered 1 for `db_`, so a figure carried over to this connection would show.
  auto other = must(open(dir_.file("other.db"), testing::test_key()));
  EXPECT_EQ(must(counter.count(other)), 0u);  // nothing of the first store is counted there
}

TEST_F(StoreTest, PayloadRewritesTouchOnlyTheirKindAndFile) {
  ASSERT_TRUE(insert_outbox_op(db_, "u1", "file_upload", "{\"sizeBytes\":1,\"id\":\"f\"}"));
  ASSERT_TRUE(insert_outbox_op(db_, "r1", "file_blob_replace", "{\"id\":\"f\",\"expectedVersion\":2}"));
  ASSERT_TRUE(insert_outbox_op(db_, "u2", "file_upload", "{\"id\":\"f\",\"headersBlob\":\"old\"}"));
  ASSERT_TRUE(insert_outbox_op(db_, "u3", "file_upload", "{\"id\":\"other\"}"));
  ASSERT_TRUE(insert_outbox_op(db_, "u4", "file_upload", "not json"));

  // Both uploads of "f" change, reported in queue order: u1 has its size replaced in place, u2 has
  // none and gets it appended. r1 names "f" too but is of another kind, and the unreadable u4 is
  // passed over without failing the call.
  auto sized = set_queued_upload_size(db_, "f", 4096);
  ASSERT_TRUE(sized) << sized.error().chain();
  EXPECT_EQ(*sized, (std::vector<QueuedPayloadChange>{
                        {"u1", "{\"sizeBytes\":4096,\"id\":\"f\"}"},
                        {"u2", "{\"id\":\"f\",\"headersBlob\":\"old\",\"sizeBytes\":4096}"}}));
  // The second change is u2's: "old" is replaced where it stood, the quotes are escaped, and the
  // size from the rewrite before is still there, so each rewrite starts from the stored payload.
  auto headers = must(set_queued_upload_headers(db_, "f", "new \"blob\""));
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[1].payload_json,
            "{\"id\":\"f\",\"headersBlob\":\"new \\\"blob\\\"\",\"sizeBytes\":4096}");
  // The version is written as given, negative numbers included.
  auto version = must(set_queued_blob_replace_version(db_, "f", -3));
  EXPECT_EQ(version, (std::vector<QueuedPayloadChange>{{"r1", "{\"id\":\"f\",\"expectedVersion\":-3}"}}));
  // Finding no row to change is a success with an empty list, not an error.
  EXPECT_TRUE(set_queued_blob_replace_version(db_, "nothing", 1)->empty());
  // The stored rows carry what was reported.
  auto rows = must(list_outbox(db_));
  // The list is in insertion order: index 1 is r1, 3 is u3 and 4 is u4.
  EXPECT_EQ(rows[1].payloadJson, version[0].payload_json);
  EXPECT_EQ(rows[3].payloadJson, "{\"id\":\"other\"}");
  EXPECT_EQ(rows[4].payloadJson, "not json");
}

// A rewrite changes its one member: every other byte stays as the interface wrote it, numbers
// such as 5.0, 1e3 or one beyond 64 bits included.
TEST_F(StoreTest, PayloadRewritesKeepTheRestAsWritten) {
  // The nested `sizeBytes` and the brace inside a string are there to mislead a rewrite that
  // searches the text without following its structure.
  const char* written =
      "{ \"id\" : \"f\", \"sizeBytes\": 5.0, \"parentId\":null, \"createdAt\":1e3,"
      " \"big\":123456789012345678901234567890, \"nested\":{\"sizeBytes\":[1.50, \"}\"]} }";
  ASSERT_TRUE(insert_outbox_op(db_, "u1", "file_upload", written));
  auto sized = must(set_queued_upload_size(db_, "f", 7));
  ASSERT_EQ(sized.size(), 1u);
  EXPECT_EQ(sized[0].payload_json,
            "{ \"id\" : \"f\", \"sizeBytes\": 7, \"parentId\":null, \"createdAt\":1e3,"
            " \"big\":123456789012345678901234567890, \"nested\":{\"sizeBytes\":[1.50, \"}\"]} }");
  // With no `headersBlob` present, the member goes right after the last one, before the space that
  // precedes the closing brace.
  auto headers = must(set_queued_upload_headers(db_, "f", "h"));
  EXPECT_EQ(headers[0].payload_json,
            "{ \"id\" : \"f\", \"sizeBytes\": 7, \"parentId\":null, \"createdAt\":1e3,"
            " \"big\":123456789012345678901234567890, \"nested\":{\"sizeBytes\":[1.50, \"}\"]},"
            "\"headersBlob\":\"h\" }");
  EXPECT_EQ(must(list_outbox(db_))[0].payloadJson, headers[0].payload_json);
}

TEST(StoreUploadProgress, EachCallEmitsOneEvent) {
  std::vector<std::pair<std::string, std::string>> events;
  // The missing name is sent as an empty string, and the quote in the id must come out escaped.
  auto cb = upload_progress_callback(
      [&](std::string_view name, const std::string& payload) { events.emplace_back(name, payload); },
      "f\"1", std::nullopt, 10);
  // A copy reports to the same emitter, so the two calls together leave two events.
  auto copy = cb;
  cb(0);
  copy(10);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "quillmere://files-progress-bytes");
  EXPECT_EQ(events[0].second, "{\"id\":\"f\\\"1\",\"name\":\"\",\"sentBytes\":0,\"totalBytes\":10}");
  // The largest unsigned 64-bit number is written in full, neither negative nor rounded, and a
  // sent figure above the total is not cut down to it.
  EXPECT_EQ(upload_progress_json("a", "n.txt", 18446744073709551615u, 5),
            "{\"id\":\"a\",\"name\":\"n.txt\",\"sentBytes\":18446744073709551615,\"totalBytes\":5}");
  upload_progress_callback(nullptr, "x", "y", 1)(1);  // no emitter: nothing happens
}

}  // namespace
}  // namespace quillmere::store
