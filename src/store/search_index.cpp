// The message search index's definition and its move to an index with prefix entries.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "store/detail/schema.hpp"
#include "store/open.hpp"

namespace quillmere::store {

namespace {

constexpr std::string_view kColumns = "subject, from_name, from_email, preview, body_plaintext";

// The new index while it is filled, and how far it holds the messages (every rowid up to
// `upto`). Filled in rowid order; once a step reaches the last message the new index is swapped
// in at once, so that new messages written between steps cannot keep it waiting.
constexpr std::string_view kNext = "messages_fts_next";
constexpr std::string_view kFill = "messages_fts_next_filled";

// The values of the `row` ("new", "old", a table's name) an index takes. For an index with the
// word splitter, the body is its start: a little more than the splitter reads, so that the words
// are the same as those of the whole body while no copy of a large one is made to be read.
std::string row_values(std::string_view row, bool split_start = true) {
  return fmt::format(
      "{0}.rowid, {0}.subject, {0}.from_name, {0}.from_email, {0}.preview, {1}", row,
      split_start ? fmt::format("substr({}.body_plaintext, 1, {})", row, kSearchTextBytes + 4)
                  : fmt::format("{}.body_plaintext", row));
}

// Whether the index `name` splits its words with kSearchSplitter (an index made before it did
// is moved to one that does, see step_search_prefix_index).
Result<bool> splits_start(Connection& db, std::string_view name) {
  auto sql = QM_TRY(db.query_optional(
      "SELECT sql FROM sqlite_master WHERE type='table' AND name=?1",
      [](Statement& s) { return s.opt_text(0); }, name));
  return sql && *sql && (*sql)->find(fmt::format("tokenize='{}'", kSearchSplitter)) != std::string::npos;
}

// Adds the `row` ("new" or "old") to index `name`, or takes it out with `command` 'delete';
// `when`, if any, is a further condition for doing it.
std::string index_row(std::string_view name, std::string_view row, bool remove,
                      std::string_view guard, bool split_start, std::string_view when = {}) {
  const auto target = remove ? fmt::format("{0}({0}, rowid, {1})", name, kColumns)
                             : fmt::format("{}(rowid, {})", name, kColumns);
  const auto values = remove ? "'delete', " + row_values(row, split_start)
                             : row_values(row, split_start);
  if (guard.empty() && when.empty())
    return fmt::format(" INSERT INTO {} VALUES ({});", target, values);
  std::string where;
  if (!guard.empty()) where = fmt::format("{}.rowid {}", row, guard);
  if (!when.empty()) where += fmt::format("{}({})", where.empty() ? "" : " AND ", when);
  return fmt::format(" INSERT INTO {} SELECT {} WHERE {};", target, values, where);
}

// A body written in place (set_message_content) first stands as zeros, as a blob where there was
// none: that is not indexed (the zeros would be made in memory to be read), the row is indexed
// by index_message_row once its bytes are written.
constexpr std::string_view kNotRoomForBody =
    "typeof(new.body_plaintext) <> 'blob' OR typeof(old.body_plaintext) <> 'null'";

// The guard of the index being filled: the rows it holds so far.
std::string filling_guard() { return fmt::format("<= (SELECT upto FROM {})", kFill); }

// The search index's state: has prefix entries and the current word splitter, is being filled,
// or neither (an index made before either is moved the same way).
enum class IndexState { Done, Filling, Old };

Result<IndexState> index_state(Connection& db) {
  auto sql = QM_TRY(db.query_optional(
      "SELECT sql FROM sqlite_master WHERE type='table' AND name='messages_fts'",
      [](Statement& s) { return s.opt_text(0); }));
  if (sql && *sql && (*sql)->find("prefix=") != std::string::npos &&
      (*sql)->find(fmt::format("tokenize='{}'", kSearchSplitter)) != std::string::npos)
    return IndexState::Done;
  auto filling = QM_TRY(db.query_int64(
      "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?1", kFill));
  return filling != 0 ? IndexState::Filling : IndexState::Old;
}

Result<void> set_up(Connection& db) {
  auto tx = QM_TRY(Transaction::begin(db));
  QM_TRY(db.exec(search_index_table(kNext, kSearchIndexPrefixes)));
  QM_TRY(db.execute(fmt::format("INSERT INTO {0}({0}, rank) VALUES('hashsize', ?1)", kNext),
                    kSearchIndexBuffer));
  QM_TRY(db.exec(fmt::format("CREATE TABLE {}(upto INTEGER NOT NULL);", kFill)));
  QM_TRY(db.execute(fmt::format("INSERT INTO {} VALUES (?1)", kFill),
                    std::numeric_limits<std::int64_t>::min()));
  QM_TRY(db.exec(search_index_triggers(kNext, filling_guard())));
  return tx.commit();
}

// Indexes the next `rows` messages; answers whether messages beyond them are left.
Result<bool> fill(Connection& db, std::int64_t rows) {
  auto tx = QM_TRY(Transaction::begin(db));
  const auto from = QM_TRY(db.query_int64(fmt::format("SELECT upto FROM {}", kFill)));
  struct Chunk {
    std::int64_t rows;
    std::optional<std::int64_t> last;
  };
  auto chunk = QM_TRY(db.query_optional(
      "SELECT count(*), max(rowid) FROM"
      " (SELECT rowid FROM messages WHERE rowid > ?1 ORDER BY rowid LIMIT ?2)",
      [](Statement& s) -> Result<Chunk> { return Chunk{QM_TRY(s.int64(0)), QM_TRY(s.opt_int64(1))}; },
      from, rows));
  if (!chunk || !chunk->last) return false;
  QM_TRY(db.execute(fmt::format("INSERT INTO {0}(rowid, {1}) SELECT {2} FROM messages"
                                " WHERE rowid > ?1 AND rowid <= ?2",
                                kNext, kColumns, row_values("messages")),
                    from, *chunk->last));
  QM_TRY(db.execute(fmt::format("UPDATE {} SET upto = ?1", kFill), *chunk->last));
  QM_TRY(tx.commit());
  return chunk->rows >= rows;
}

Result<void> swap_in(Connection& db) {
  auto tx = QM_TRY(Transaction::begin(db));
  QM_TRY(db.exec(fmt::format(
      "DROP TRIGGER IF EXISTS {0}_ai; DROP TRIGGER IF EXISTS {0}_ad; DROP TRIGGER IF EXISTS {0}_au;"
      "DROP TRIGGER IF EXISTS messages_fts_ai; DROP TRIGGER IF EXISTS messages_fts_ad;"
      " DROP TRIGGER IF EXISTS messages_fts_au;"
      "DROP TABLE IF EXISTS messages_fts;"
      "ALTER TABLE {0} RENAME TO messages_fts;"
      "DROP TABLE {1};",
      kNext, kFill)));
  QM_TRY(db.exec(search_index_triggers("messages_fts", {})));
  return tx.commit();
}

}  // namespace

std::string search_index_table(std::string_view name, std::string_view prefixes) {
  return fmt::format(
      "CREATE VIRTUAL TABLE IF NOT EXISTS {} USING fts5({}, content='messages',"
      " content_rowid='rowid', tokenize='{}'{});",
      name, kColumns, kSearchSplitter, prefixes.empty() ? std::string() : fmt::format(", prefix='{}'", prefixes));
}

std::string search_index_triggers(std::string_view name, std::string_view guard,
                                  bool split_start) {
  return fmt::format(
      "CREATE TRIGGER IF NOT EXISTS {0}_ai AFTER INSERT ON messages BEGIN{1} END;"
      "CREATE TRIGGER IF NOT EXISTS {0}_ad AFTER DELETE ON messages BEGIN{2} END;"
      "CREATE TRIGGER IF NOT EXISTS {0}_au AFTER UPDATE OF {3} ON messages BEGIN{2}{4} END;",
      name, index_row(name, "new", false, guard, split_start),
      index_row(name, "old", true, guard, split_start), kColumns,
      index_row(name, "new", false, guard, split_start, kNotRoomForBody));
}

Result<void> refresh_search_index_triggers(Connection& db) {
  auto refresh = [&](std::string_view name, const std::string& guard) -> Result<void> {
    const bool split_start = QM_TRY(splits_start(db, name));
    return db.exec(fmt::format("DROP TRIGGER IF EXISTS {0}_ai; DROP TRIGGER IF EXISTS {0}_ad;"
                               " DROP TRIGGER IF EXISTS {0}_au;",
                               name) +
                   search_index_triggers(name, guard, split_start));
  };
  auto exists = [&](std::string_view table) -> Result<bool> {
    return QM_TRY(db.query_int64(
               "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?1", table)) != 0;
  };
  if (QM_TRY(exists("messages_fts"))) QM_TRY(refresh("messages_fts", {}));
  if (QM_TRY(exists(kFill))) QM_TRY(refresh(kNext, filling_guard()));
  return {};
}

Result<void> index_message_row(Connection& db, std::int64_t rowid, std::string_view body,
                               const TextForIndex& written) {
  struct Target {
    std::string_view name;
    std::string guard;
    bool split_start;
  };
  std::vector<Target> targets{{"messages_fts", {}, QM_TRY(splits_start(db, "messages_fts"))}};
  if (QM_TRY(db.query_int64("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?1",
                            kFill)))
    targets.push_back({kNext, filling_guard(), QM_TRY(splits_start(db, kNext))});
  const bool whole = std::ranges::any_of(targets, [](const Target& t) { return !t.split_start; });
  const std::string_view text =
      written ? written(whole ? std::string_view::npos : kSearchTextBytes + 4) : body;
  for (const Target& t : targets) {
    // The same bytes as the triggers take from the stored body (a blob: its start in bytes).
    const std::string_view value = t.split_start ? text.substr(0, kSearchTextBytes + 4) : text;
    QM_TRY(db.execute(fmt::format("INSERT INTO {}(rowid, {}) SELECT messages.rowid, subject,"
                                  " from_name, from_email, preview, ?2 FROM messages"
                                  " WHERE rowid = ?1{}{}",
                                  t.name, kColumns, t.guard.empty() ? "" : " AND rowid ", t.guard),
                      rowid, InPlace{value}));
  }
  return {};
}

Result<bool> step_search_prefix_index(Connection& db, std::int64_t rows) {
  switch (QM_TRY(index_state(db))) {
    case IndexState::Done:
      return true;
    case IndexState::Old:
      QM_TRY(set_up(db));
      return false;
    case IndexState::Filling:
      if (QM_TRY(fill(db, rows))) return false;
      QM_TRY(swap_in(db));
      return true;
  }
  return true;
}

Result<void> ensure_search_prefix_index(Connection& db,
                                        std::optional<std::chrono::milliseconds> budget) {
  // A transaction's worth that keeps the write-ahead log small, loses little to a kill and
  // lets the budget be kept closely.
  constexpr std::int64_t kRowsPerStep = 1000;
  if (QM_TRY(index_state(db)) == IndexState::Done) return {};
  const auto t0 = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0);
  };
  // At least one step a call, so every open moves the index on.
  while (!QM_TRY(step_search_prefix_index(db, kRowsPerStep))) {
    if (budget && elapsed_ms() >= *budget) {
      base::log_line(fmt::format(
          "store open: search index moving to prefix entries, {} ms this time; it goes on at the"
          " next open",
          elapsed_ms().count()));
      return {};
    }
  }
  base::log_line(fmt::format("store open: search index rebuilt with prefix entries in {} ms",
                             elapsed_ms().count()));
  return {};
}

}  // namespace quillmere::store
