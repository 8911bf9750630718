/*
 * Keeps the queue of pending operations in the outbox table and reads or edits it through plain
 * SQL on the connection passed in. Operations enter with a fresh op_id and leave by row id; the
 * ascending row id is the queue order that the listings follow. The payload setters share one
 * routine that finds queued rows by kind and file id, replaces one JSON member, and reports each
 * change. File ids are gathered either by parsing payloads here or by JSON functions in SQL. Only
 * the incremental counter holds state between calls; it relies on row ids not being reused.
 */
#include "store/outbox.hpp"

#include "base/random.hpp"
#include "records/json.hpp"
#include "store/kv.hpp"

namespace quillmere::store {

namespace {

// Callers append their own WHERE and ORDER BY, so the text ends at the table name. The baseline
// outbox table has no last_attempt_at, so these reads need a store whose migrations have run.
constexpr std::string_view kOutboxColumns =
    "SELECT id,op_id AS opId,kind,payload_json AS payloadJson,attempts,"
    "last_attempt_at AS lastAttemptAt FROM outbox";

// The string `id` member of a payload object, if it has one.
const std::string* payload_id(const records::Value& v) {
  // The pointer returned points into v and lives only as long as it does. Null covers a value that
  // is not an object, a missing id and an id that is not a string.
  if (v.object() == nullptr) return nullptr;
  const auto* id = v.find("id");
  return id != nullptr ? id->string() : nullptr;
}

// Replaces one member in every queued row of this exact kind whose payload names file_id. The rows
// are read into a vector before the first UPDATE, so no open cursor walks the table while it is
// changed. Rows that cannot be parsed or rewritten stay as they are and are not reported. It opens
// no transaction of its own, so a caller that needs all rows changed or none must hold one.
Result<std::vector<QueuedPayloadChange>> rewrite_payloads(Connection& db, std::string_view kind,
                                                          std::string_view file_id,
                                                          std::string_view member,
                                                          records::Value value) {
  std::vector<QueuedPayloadChange> changes;
  auto rows = QM_TRY(list_outbox(db));
  for (const auto& row : rows) {
    if (row.kind != kind) continue;
    auto parsed = records::parse_value(row.payloadJson);
    if (!parsed) continue;
    const auto* id = payload_id(*parsed);
    if (id == nullptr || *id != file_id) continue;
    // Only the member changes: the rest stays as the interface wrote it (numbers included).
    std::string value_text;
    records::write_value(value, value_text);
    auto rewritten = records::with_member(row.payloadJson, member, value_text);
    if (!rewritten) continue;
    std::string text = std::move(*rewritten);
    QM_TRY(db.execute("UPDATE outbox SET payload_json=?1 WHERE id=?2", text, row.id));
    // Moved only after the UPDATE has used the text; a change is listed only once its row is
    // written.
    changes.push_back({row.opId, std::move(text)});
  }
  return changes;
}

}  // namespace

// The row id is left to AUTOINCREMENT, so a new operation sorts after every earlier one.
Result<void> insert_outbox_op(Connection& db, std::string_view op_id, std::string_view kind,
                              std::string_view payload_json) {
  QM_TRY(db.execute(
      "INSERT INTO outbox(op_id,kind,payload_json,created_at,attempts) VALUES(?1,?2,?3,?4,0)",
      op_id, kind, payload_json, now_stamp()));
  return {};
}

Result<std::vector<OutboxRow>> list_outbox(Connection& db) {
  return db.query_all(std::string(kOutboxColumns) + " ORDER BY id ASC", as_row<OutboxRow>);
}

// Matches these two kinds exactly; a queued operation of another file kind is not returned, even
// for the same file.
Result<std::vector<OutboxRow>> queued_file_ops(Connection& db, std::string_view file_id) {
  return db.query_all(std::string(kOutboxColumns) +
                          "\nWHERE kind IN ('file_upload','file_blob_replace') AND"
                          " json_extract(payload_json,'$.id') = ?1\nORDER BY id ASC",
                      as_row<OutboxRow>, file_id);
}

// The increment happens inside the statement, so no count is read and written back. An id no
// longer queued changes nothing and still succeeds.
Result<void> note_outbox_attempt(Connection& db, std::int64_t row_id) {
  QM_TRY(db.execute("UPDATE outbox SET attempts = attempts + 1, last_attempt_at = ?2 WHERE id=?1",
                    row_id, now_stamp()));
  return {};
}

Result<void> delete_outbox_row(Connection& db, std::int64_t row_id) {
  QM_TRY(db.execute("DELETE FROM outbox WHERE id=?1", row_id));
  return {};
}

Result<std::vector<std::string>> outbox_marks(Connection& db, std::string_view prefix) {
  // Keys between the prefix and the first key after every key that begins with it.
  std::string begin(prefix);
  // Raising the last byte gives the upper bound: for "ab:" the range is above "ab:" and below
  // "ab;", and substr, which counts from 1, starts at 4, so "ab:77" yields "77". The prefix must
  // not be empty, and must be ASCII because size() counts bytes while substr counts characters.
  std::string end(prefix);
  end.back() += 1;
  const auto from = static_cast<std::int64_t>(prefix.size() + 1);
  // Stale marks go first, so the SELECT below can return whatever is left without checking the
  // outbox again.
  QM_TRY(db.execute("DELETE FROM kv WHERE key > ?1 AND key < ?2 AND substr(key, ?3) NOT IN"
                    " (SELECT op_id FROM outbox)",
                    begin, end, from));
  return db.query_all("SELECT substr(key, ?3) FROM kv WHERE key > ?1 AND key < ?2",
                      [](Statement& s) { return s.text(0); }, begin, end, from);
}

Result<std::optional<std::string>> outbox_op_id(Connection& db, std::int64_t row_id) {
  return db.query_optional(
      "SELECT op_id FROM outbox WHERE id=?1", [](Statement& s) { return s.text(0); }, row_id);
}

// The pair shows both kinds of change: with rows 4, 5 and 6 it is (6, 3), after deleting 5 it is
// (6, 2), and after queueing 7 it is (7, 3).
Result<std::pair<std::int64_t, std::int64_t>> outbox_watermark(Connection& db) {
  auto r =
      QM_TRY(db.query_optional("SELECT COALESCE(MAX(id),0), COUNT(*) FROM outbox",
                               [](Statement& s) -> Result<std::pair<std::int64_t, std::int64_t>> {
                                 auto max = QM_TRY(s.int64(0));
                                 auto count = QM_TRY(s.int64(1));
                                 return std::pair{max, count};
                               }));
  return r.value_or(std::pair<std::int64_t, std::int64_t>{0, 0});
}

std::set<std::string> payload_ids(std::span<const std::string> payloads) {
  std::set<std::string> out;
  for (const auto& p : payloads) {
    auto parsed = records::parse_value(p);
    if (!parsed) continue;
    if (const auto* id = payload_id(*parsed)) out.insert(*id);
  }
  return out;
}

Result<std::set<std::string>> queued_file_payloads(Connection& db) {
  // An underscore is a wildcard in LIKE, so it is escaped to match only a literal one.
  auto payloads =
      QM_TRY(db.query_all("SELECT payload_json FROM outbox WHERE kind LIKE 'file\\_%' ESCAPE '\\'",
                          [](Statement& s) { return s.text(0); }));
  return payload_ids(payloads);
}

// The rows that count as queued file operations: a kind beginning with "file_" and a payload
// whose "id" is text.
constexpr std::string_view kQueuedFileRow =
    "kind LIKE 'file\\_%' ESCAPE '\\' AND json_valid(payload_json) "
    "AND json_type(payload_json,'$.id')='text'";

Result<std::size_t> queued_file_count(Connection& db) {
  auto n = QM_TRY(db.query_optional(
      "SELECT COUNT(DISTINCT json_extract(payload_json,'$.id')) FROM outbox WHERE " +
          std::string(kQueuedFileRow),
      [](Statement& s) { return s.int64(0); }));
  return static_cast<std::size_t>(n.value_or(0));
}

// Example: rows 1 and 3 name file a and row 2 is no file operation, so upto_ and rows_ are 3,
// named_ holds a with 2, and the answer is 1. Once row 1 is deleted, only 2 rows remain up to id
// 3; a drops to 1 and the answer stays 1. Deleting row 3 as well removes a and gives 0.
Result<std::size_t> QueuedFileCounter::count(Connection& db) {
  auto forget = [this](std::int64_t row) {
    auto f = files_.find(row);
    if (f == files_.end()) return;
    // The entry is erased at zero because the answer is the size of named_. This must precede the
    // erase from files_, which owns the id being looked up.
    if (auto n = named_.find(f->second); n != named_.end() && --n->second == 0) named_.erase(n);
    files_.erase(f);
  };
  auto still = QM_TRY(db.query_optional("SELECT COUNT(*) FROM outbox WHERE id <= ?1",
                                        [](Statement& s) { return s.int64(0); }, upto_));
  // More rows than remembered below the mark cannot come from deletions, so the kept state no
  // longer fits. The reset puts upto_ back to 0, and the query below then reads the whole queue.
  if (db_ != &db || still.value_or(0) > rows_) {
    *this = QueuedFileCounter{};
    db_ = &db;
  } else if (still.value_or(0) < rows_) {
    auto left = QM_TRY(db.query_all("SELECT id FROM outbox WHERE id <= ?1",
                                    [](Statement& s) { return s.int64(0); }, upto_));
    std::set<std::int64_t> kept(left.begin(), left.end());
    for (auto it = files_.begin(); it != files_.end();) {
      // The iterator steps on before forget() erases the element it pointed to.
      auto row = (it++)->first;
      if (!kept.contains(row)) forget(row);
    }
    rows_ = static_cast<std::int64_t>(left.size());
  }
  struct Row {
    std::int64_t id = 0;
    std::optional<std::string> file;
  };
  // Rows that are not file operations come back with a NULL file. They still have to count in
  // rows_, or the next comparison with COUNT(*) would be wrong.
  auto fresh = QM_TRY(db.query_all(
      "SELECT id, CASE WHEN " + std::string(kQueuedFileRow) +
          " THEN json_extract(payload_json,'$.id') END FROM outbox WHERE id > ?1 ORDER BY id",
      [](Statement& s) -> Result<Row> { return Row{QM_TRY(s.int64(0)), QM_TRY(s.opt_text(1))}; },
      upto_));
  for (auto& r : fresh) {
    upto_ = r.id;
    ++rows_;
    if (!r.file) continue;
    // Counted before the next line moves the string away.
    ++named_[*r.file];
    files_.emplace(r.id, std::move(*r.file));
  }
  return named_.size();
}

Result<std::vector<QueuedPayloadChange>> set_queued_blob_replace_version(Connection& db,
                                                                         std::string_view file_id,
                                                                         std::int64_t version) {
  return rewrite_payloads(db, "file_blob_replace", file_id, "expectedVersion",
                          records::Value{version});
}

Result<std::vector<QueuedPayloadChange>> set_queued_upload_headers(Connection& db,
                                                                   std::string_view file_id,
                                                                   std::string_view headers_blob) {
  return rewrite_payloads(db, "file_upload", file_id, "headersBlob",
                          records::Value{std::string(headers_blob)});
}

Result<std::vector<QueuedPayloadChange>> set_queued_upload_size(Connection& db,
                                                                std::string_view file_id,
                                                                std::int64_t size) {
  return rewrite_payloads(db, "file_upload", file_id, "sizeBytes", records::Value{size});
}

Result<std::string> enqueue_outbox_op(Connection& db, std::string_view kind,
                                      std::string_view payload_json) {
  auto op_id = base::random_hex_id();
  // The id is handed out only if the insert succeeded.
  QM_TRY(insert_outbox_op(db, op_id, kind, payload_json));
  return op_id;
}

}  // namespace quillmere::store
