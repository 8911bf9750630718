// Bulk writes: many rows through one multi-row INSERT statement instead of one statement each.
//
// Every statement that writes a table with triggers opens a statement savepoint, and the
// full-text index writes its pending terms to disk at each savepoint, so row-by-row inserts
// into the message table leave one tiny index segment per row to be merged again and again.
// A batch of rows per statement turns that into one segment per batch. The rows are written
// exactly as the same number of single-row statements would write them, in order (a later row
// of a batch sees the earlier ones, an upsert of an id met twice updates the row the batch
// just inserted); a failing row fails its whole batch, which the caller's transaction undoes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "store/db.hpp"

namespace quillmere::store {

struct RowsInsert {
  // "INSERT INTO t(a,b,...) VALUES"
  std::string_view head;
  // One row's value list with a plain "?" for each bound value, e.g. "(?,?,0,?)".
  std::string_view row;
  // What follows the rows, e.g. an ON CONFLICT clause naming the new values excluded.<column>.
  std::string_view tail;
};

// Rows per statement: enough for the index's savepoints to stop mattering (a page of the
// change feed goes in one statement), few enough to stay far below the library's limit on
// parameters.
inline constexpr std::size_t kRowsPerStatement = 512;

// Binds row `row`'s values to the parameters first, first + 1, ... of the statement. Text may
// be bound in place (InPlace) when it outlives the insert_rows call.
using BindRow = std::function<Result<void>(Statement& st, int first, std::size_t row)>;

// Writes rows 0 .. count-1 through statements of up to `per_statement` rows each, kept
// prepared on the connection.
Result<void> insert_rows(Connection& db, const RowsInsert& sql, std::size_t count,
                         const BindRow& bind, std::size_t per_statement = kRowsPerStatement);

// The statement text for `rows` rows. The parameters stay plain "?", which the library numbers
// 1, 2, ... across the rows: written as "?NNN", each one costs the parser a search through all
// the numbers before it, which for a page of messages (7,000 parameters) took longer than
// writing the page.
std::string rows_insert_sql(const RowsInsert& sql, std::size_t rows);

}  // namespace quillmere::store
