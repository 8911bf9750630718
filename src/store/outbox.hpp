// The outbox: operations queued for the service, delivered in id order by the sync push.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/results.hpp"
#include "store/db.hpp"

namespace quillmere::store {

// A queued operation as the outbox commands list it.
using OutboxRow = records::OutboxRow;

// A rewritten payload: the row's operation id and its new payload text.
struct QueuedPayloadChange {
  std::string op_id;
  std::string payload_json;
  bool operator==(const QueuedPayloadChange&) const = default;
};

Result<void> insert_outbox_op(Connection& db, std::string_view op_id, std::string_view kind,
                              std::string_view payload_json);
Result<std::vector<OutboxRow>> list_outbox(Connection& db);
Result<std::vector<OutboxRow>> queued_file_ops(Connection& db, std::string_view file_id);
Result<void> note_outbox_attempt(Connection& db, std::int64_t row_id);
Result<void> delete_outbox_row(Connection& db, std::int64_t row_id);
// Key/value marks named by an operation: the key is `prefix` and the row's op_id. Drops the
// marks whose operation is no longer queued and returns the op_ids of the others.
Result<std::vector<std::string>> outbox_marks(Connection& db, std::string_view prefix);
Result<std::optional<std::string>> outbox_op_id(Connection& db, std::int64_t row_id);
// (largest id, row count); (0, 0) for an empty queue.
Result<std::pair<std::int64_t, std::int64_t>> outbox_watermark(Connection& db);
// Ids named by queued file operations (kinds beginning with "file_").
Result<std::set<std::string>> queued_file_payloads(Connection& db);
// How many distinct file ids the queued file operations name (those queued_file_payloads
// answers), counted by the database without reading the payloads out.
Result<std::size_t> queued_file_count(Connection& db);

// The same count, kept from one call to the next for a caller that asks after every queued file:
// only rows queued since the last call are read (the queue's ids only grow, and the file a row
// names never changes), and rows gone since are dropped by their ids. Called under the store's
// lock and outside a transaction; a different connection starts it afresh.
class QueuedFileCounter {
 public:
  Result<std::size_t> count(Connection& db);

 private:
  const Connection* db_ = nullptr;
  std::int64_t upto_ = 0;  // rows read up to this id
  std::int64_t rows_ = 0;  // of them, still queued when last looked at
  std::map<std::int64_t, std::string> files_;  // the file rows read: the file id each names
  std::map<std::string, std::size_t, std::less<>> named_;  // file id -> its rows in files_
};
// The string `id` members of the payloads that are JSON objects; others are skipped.
std::set<std::string> payload_ids(std::span<const std::string> payloads);

Result<std::vector<QueuedPayloadChange>> set_queued_blob_replace_version(Connection& db,
                                                                         std::string_view file_id,
                                                                         std::int64_t version);
Result<std::vector<QueuedPayloadChange>> set_queued_upload_headers(Connection& db,
                                                                   std::string_view file_id,
                                                                   std::string_view headers_blob);
Result<std::vector<QueuedPayloadChange>> set_queued_upload_size(Connection& db,
                                                                std::string_view file_id,
                                                                std::int64_t size);

// Queues one operation under a fresh operation id (32 lower-case hex digits) and returns the id.
// This client keeps no spool database, so nothing is copied beside the outbox row.
Result<std::string> enqueue_outbox_op(Connection& db, std::string_view kind,
                                      std::string_view payload_json);

}  // namespace quillmere::store
