/*
 * Wraps the SQLite C interface so that connections, statements, blob handles and transactions
 * close themselves and failures come back as Error values. A Connection prepares Statements; a
 * caller binds, steps, and reads columns of the current row before the next step. Library failures
 * pass through db_error, which reads the connection's latest error and so must run before another
 * call replaces it. Record reads go through map_row once per statement and record shape, then
 * fetch columns by index with column_into. A Statement borrows the connection's handle, and a
 * Transaction points at its Connection, which must neither move nor go while the transaction is
 * open.
 */
#include "store/db.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "sqlite3.h"
#include "store/detail/schema.hpp"

namespace quillmere::store {

namespace {

// SQLITE_NULL has no case of its own and lands in the default.
ValueType to_value_type(int t) {
  switch (t) {
    case SQLITE_INTEGER: return ValueType::Integer;
    case SQLITE_FLOAT: return ValueType::Real;
    case SQLITE_TEXT: return ValueType::Text;
    case SQLITE_BLOB: return ValueType::Blob;
    default: return ValueType::Null;
  }
}

Error db_error(sqlite3* db, int rc) {
  // The connection's message describes the latest failure; fall back to the code's own text
  // when there is no connection (for example a failed open that gave none).
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The extended code is more exact than rc. When the connection has no error recorded, rc is
  // used, so a failure is not reported with code SQLITE_OK.
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  if (code == SQLITE_OK) code = rc;
  return Error::database(code, msg != nullptr ? msg : "unknown database error");
}

}  // namespace

std::string_view value_type_name(ValueType t) {
  switch (t) {
    case ValueType::Integer: return "Integer";
    case ValueType::Real: return "Real";
    case ValueType::Text: return "Text";
    case ValueType::Blob: return "Blob";
    case ValueType::Null: return "Null";
  }
  // Reached by a value outside the enum; the switch has no default, so a compiler can warn when a
  // new enumerator is not handled.
  return "Null";
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& o) noexcept {
  // The old statement is finalised before its handle is overwritten, or it would leak. The column
  // map moves with the statement it was built for, and the source is left with a null handle, so
  // its destructor does nothing.
  if (this != &o) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
    row_tag_ = std::exchange(o.row_tag_, nullptr);
    row_columns_ = std::move(o.row_columns_);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// The common end of the binds. An index outside the statement's parameters arrives here as an
// error, as does a bind to a statement that has been stepped and not reset since.
Result<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind(int index, std::string_view value) {
  // A non-null pointer even for empty text, so that "" stays text and not NULL.
  const char* p = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT makes the library copy the text before returning, so the caller's view may be
  // a temporary. The length is passed along, so no terminator is needed.
  return check_bind(
      sqlite3_bind_text64(stmt_, index, p, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// SQLITE_STATIC makes the library keep the pointer itself. Text freed or changed before the
// statement has run would be read as it then lies in memory.
Result<void> Statement::bind(int index, InPlace value) {
  const char* p = value.text.data() != nullptr ? value.text.data() : "";
  return check_bind(
      sqlite3_bind_text64(stmt_, index, p, value.text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, Zeros value) {
  return check_bind(sqlite3_bind_zeroblob64(stmt_, index, value.size));
}

Result<void> Statement::bind(int index, std::span<const std::uint8_t> value) {
  // An empty span may have a null data pointer, which the library would bind as NULL; a
  // zero-length zeroblob keeps the value an empty blob.
  if (value.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind(int index, std::nullopt_t) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is taken before the reset. The reset then lets the statement be run again with its
  // bindings still in place.
  Error e = db_error(db_, rc);
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

// Does not reset at the end: call reset() before binding new values for another run.
Result<void> Statement::run() {
  while (QM_TRY(step())) {
  }
  return {};
}

void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n != nullptr ? n : "";
}

ValueType Statement::column_type(int col) const {
  return to_value_type(sqlite3_column_type(stmt_, col));
}

// Reading text from column 2, named `size`, that holds an integer gives "invalid column type
// Integer at index 2 (size), expected Text".
Error Statement::type_error(int col, ValueType expected) const {
  return Error::database(
      kColumnTypeCode,
      fmt::format("invalid column type {} at index {} ({}), expected {}",
                  value_type_name(column_type(col)), col, column_name(col),
                  value_type_name(expected)));
}

// For an integer of the right storage class that does not fit the record member; column_into calls
// it when std::in_range refuses the value.
Error Statement::range_error(int col, std::int64_t value, std::string_view expected) const {
  return Error::database(kColumnTypeCode,
                         fmt::format("invalid value {} at index {} ({}), expected {}", value, col,
                                     column_name(col), expected));
}

// Compares the statement's column names with the record's keys and notes each key's column index.
// Bit k of `left` excuses keys[k]: with left = 5 (binary 101), keys 0 and 2 may lack a column or
// have two, while key 1 needs exactly one.
Result<void> Statement::map_row(const void* tag, std::string_view record,
                                std::span<const std::string_view> keys, std::uint64_t left) const {
  // Cleared first and set again only at the end, so a mapping that fails halfway is never taken
  // for a finished one and the next read() maps again.
  row_tag_ = nullptr;
  row_columns_.assign(keys.size(), -1);
  const int n = column_count();
  // Builds the list of column names for the error messages; it runs only when one is needed.
  auto columns = [&] {
    std::string list;
    for (int c = 0; c < n; ++c) {
      if (c != 0) list += ", ";
      list += column_name(c);
    }
    return list;
  };
  for (int c = 0; c < n; ++c) {
    const char* name = sqlite3_column_name(stmt_, c);
    if (name == nullptr) return fail(Error::database(SQLITE_NOMEM, "out of memory"));
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (keys[k] != name) continue;
      // An index already set means a second column of the same name, as a join can give. Picking
      // either could fill the member from the wrong table, so it fails unless the member is left
      // out.
      if (row_columns_[k] >= 0 && (left >> k & 1) == 0)
        return fail(Error::database(
            SQLITE_ERROR,
            fmt::format("row {} has two columns `{}` (columns: {})", record, keys[k], columns())));
      row_columns_[k] = c;
    }
  }
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (row_columns_[k] < 0 && (left >> k & 1) == 0)
      return fail(Error::database(
          SQLITE_ERROR,
          fmt::format("row {} has no column `{}` (columns: {})", record, keys[k], columns())));
  }
  row_tag_ = tag;
  return {};
}

namespace {

// The text at `col` of the current row, in place; false when the column holds no text.
bool text_at(sqlite3_stmt* st, int col, std::string_view& out) {
  // The type is checked before the text is fetched, because sqlite3_column_text would convert a
  // number to text.
  if (sqlite3_column_type(st, col) != SQLITE_TEXT) return false;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  // Asked after the text, so that the length is that of the UTF-8 form just fetched.
  const int n = sqlite3_column_bytes(st, col);
  out = p != nullptr ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
  return true;
}

}  // namespace

// Copies the text, so the result outlives the next step, unlike that of text_view.
Result<std::string> Statement::text(int col) const {
  return std::string(QM_TRY(text_view(col)));
}

Result<std::string_view> Statement::text_view(int col) const {
  std::string_view v;
  if (!text_at(stmt_, col, v)) return fail(type_error(col, ValueType::Text));
  return v;
}

// Like the other overloads, reports a mismatch through `failed` and false. read() chains the calls
// with &&, so the first mismatch ends the row and its error is the one returned.
bool Statement::column_into(int col, std::string& out, std::optional<Error>& failed) const {
  std::string_view v;
  if (!text_at(stmt_, col, v)) {
    failed.emplace(type_error(col, ValueType::Text));
    return false;
  }
  out.assign(v);
  return true;
}

bool Statement::column_into(int col, std::string_view& out, std::optional<Error>& failed) const {
  if (text_at(stmt_, col, out)) return true;
  failed.emplace(type_error(col, ValueType::Text));
  return false;
}

bool Statement::column_into(int col, base::SecretString& out, std::optional<Error>& failed) const {
  std::string_view v;
  if (!text_at(stmt_, col, v)) {
    failed.emplace(type_error(col, ValueType::Text));
    return false;
  }
  out = base::SecretString(v);
  return true;
}

bool Statement::column_into(int col, std::int64_t& out, std::optional<Error>& failed) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
    failed.emplace(type_error(col, ValueType::Integer));
    return false;
  }
  out = sqlite3_column_int64(stmt_, col);
  return true;
}

// Reads through the integer overload, so a non-integer column fails and any value but 0 is true: 2
// and -1 as well as 1.
bool Statement::column_into(int col, bool& out, std::optional<Error>& failed) const {
  std::int64_t v = 0;
  if (!column_into(col, v, failed)) return false;
  out = v != 0;
  return true;
}

bool Statement::column_into(int col, Bytes& out, std::optional<Error>& failed) const {
  auto b = blob(col);
  if (!b) {
    failed.emplace(std::move(b).error());
    return false;
  }
  out = std::move(*b);
  return true;
}

Result<std::int64_t> Statement::int64(int col) const {
  if (column_type(col) != ValueType::Integer) return fail(type_error(col, ValueType::Integer));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<bool> Statement::boolean(int col) const {
  auto v = QM_TRY(int64(col));
  return v != 0;
}

// An integer is refused too: the result of "SELECT 1" cannot be read this way, that of "SELECT
// 1.0" can.
Result<double> Statement::real(int col) const {
  if (column_type(col) != ValueType::Real) return fail(type_error(col, ValueType::Real));
  return sqlite3_column_double(stmt_, col);
}

Result<Bytes> Statement::blob(int col) const {
  if (column_type(col) != ValueType::Blob) return fail(type_error(col, ValueType::Blob));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  // The library gives a null pointer for a zero-length blob, which is a valid empty value here and
  // not an error.
  if (p == nullptr || n <= 0) return Bytes{};
  return Bytes(p, p + n);
}

// As in the other opt_ reads, only NULL becomes none; any other mismatch still fails in the plain
// read.
Result<std::optional<std::string>> Statement::opt_text(int col) const {
  if (column_type(col) == ValueType::Null) return std::optional<std::string>{};
  return QM_TRY(text(col));
}

Result<std::optional<std::int64_t>> Statement::opt_int64(int col) const {
  if (column_type(col) == ValueType::Null) return std::optional<std::int64_t>{};
  return QM_TRY(int64(col));
}

Result<std::optional<Bytes>> Statement::opt_blob(int col) const {
  if (column_type(col) == ValueType::Null) return std::optional<Bytes>{};
  return QM_TRY(blob(col));
}

// ---- Connection ----

Connection& Connection::operator=(Connection&& o) noexcept {
  // The current handle, kept statements and readers are closed before the other's are taken.
  // Without the self-check, a move onto itself would close the connection and lose it.
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    kept_ = std::move(o.kept_);
    readers_ = std::move(o.readers_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Kept statements are finalised while the handle they were prepared on is still open.
  kept_.reset();
  // The readers and the opener with them (which holds what opens them, a key among it).
  readers_.reset();
  if (db_ != nullptr) {
    // close_v2 defers the close until the last statement is finalised.
    sqlite3_close_v2(db_);
    // Makes a second close() harmless, including the destructor's after an explicit one.
    db_ = nullptr;
  }
}

void Connection::set_reader_opener(ReaderOpener open) {
  // A fresh Readers replaces the old one, which closes readers already open and clears an earlier
  // failure.
  readers_ = std::make_unique<Readers>();
  readers_->open = std::move(open);
}

std::span<Connection> Connection::readers(std::size_t n) {
  if (!readers_ || readers_->failed) return {};
  auto& kept = readers_->open_ones;
  // Opens only what is lacking: with 3 kept and n = 5 it opens two more, and with n = 2 it opens
  // none and hands out the first two. Growing the vector may move its elements, so a span from an
  // earlier call must not be used after a call that opens more.
  while (kept.size() < n) {
    auto r = readers_->open();
    if (!r) {
      // Not tried again: the reads go on without them.
      base::log_line("store: no further reader: " + r.error().chain());
      readers_->failed = true;
      return {};
    }
    kept.push_back(std::move(*r));
  }
  return std::span<Connection>(kept).first(n);
}

Result<Connection> Connection::open(const std::string& path, OpenFlags flags) {
  int f = flags.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // The library's read-only mode does not combine with creating, so `create` counts only for a
  // writable open.
  if (flags.create && !flags.read_only) f |= SQLITE_OPEN_CREATE;
  if (flags.uri) f |= SQLITE_OPEN_URI;
  if (flags.no_mutex) f |= SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, f, nullptr);
  Connection conn(db);  // closes the handle on every failure path below
  // The message is read from the handle while `conn` still holds it open; `conn` closes it on
  // return.
  if (rc != SQLITE_OK) return fail(db_error(db, rc));
  conn.set_extended_result_codes(true);
  // Before anything reads the file (this reads nothing): the search index's triggers need it.
  QM_TRY(add_search_splitter(conn));
  return conn;
}

// Each statement runs to its end before the next is prepared, so a later one can use a table an
// earlier one creates. The first failure stops the batch, and what ran before it stays done unless
// a surrounding transaction is rolled back.
Result<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string; run statement by statement over the text instead,
  // so an embedded text need not be copied and rows are simply skipped.
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
    if (rc != SQLITE_OK) return fail(db_error(db_, rc));
    if (raw == nullptr) break;  // only white space or comments left
    Statement st(db_, raw);
    QM_TRY(st.run());
    // `tail` points just past the statement compiled: after "BEGIN;" in "BEGIN; DELETE FROM t" the
    // next round starts at " DELETE".
    p = tail;
  }
  return {};
}

// Compiles the first statement of the text and does not look at what follows it; exec() is the
// call for batches. Text holding only white space or comments is an error here.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  if (raw == nullptr) return fail(Error::database(SQLITE_MISUSE, "empty statement"));
  return Statement(db_, raw);
}

namespace {
constexpr std::size_t kKeptStatements = 8;
}  // namespace

// Looks the statement up by its exact SQL text. With eight kept, a ninth distinct text empties the
// whole map first, which finalises statements handed out earlier; this is why a returned pointer
// must not be used after the next call.
Result<Statement*> Connection::kept(std::string_view sql) {
  if (!kept_) kept_ = std::make_unique<std::map<std::string, Statement, std::less<>>>();
  auto it = kept_->find(sql);
  if (it == kept_->end()) {
    // A bound on what is kept, whatever the callers ask for.
    if (kept_->size() >= kKeptStatements) kept_->clear();
    auto st = QM_TRY(prepare(sql));
    it = kept_->emplace(std::string(sql), std::move(st)).first;
  } else {
    // Ends a run the last user left unfinished, then drops its values, InPlace pointers among
    // them, so that nothing stale reaches the next run.
    it->second.reset();
    it->second.clear_bindings();
  }
  return &it->second;
}

namespace {
// The error of a failed blob call; the blob is closed.
Error blob_error(sqlite3* db, sqlite3_blob* blob, int rc) {
  // Taken before the close, which may replace the connection's latest error. Closing a null blob
  // does nothing, so a failed open can end here too.
  Error e = db_error(db, rc);
  sqlite3_blob_close(blob);
  return e;
}
}  // namespace

Result<void> Connection::write_in_place(const char* table, const char* column, std::int64_t rowid,
                                        std::span<const std::uint8_t> bytes) {
  return write_in_place(table, column, rowid, [&](const PieceWriter& write) {
    write({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  });
}

Result<void> Connection::write_in_place(const char* table, const char* column, std::int64_t rowid,
                                        const std::function<void(const PieceWriter&)>& pieces) {
  sqlite3_blob* blob = nullptr;
  // The 1 opens the blob for writing. Such a handle cannot change the value's size, so a write
  // past the end fails rather than growing it.
  int rc = sqlite3_blob_open(db_, "main", table, column, rowid, 1, &blob);
  if (rc != SQLITE_OK) return fail(blob_error(db_, blob, rc));
  // A piece at a time, so that the library's page buffers stay small whatever the value's size;
  // one blob for all, which keeps its place in the value's pages from one write to the next.
  constexpr std::size_t kPiece = 1 << 20;
  // `offset` is where the current piece starts within the value, and `at` counts inside that
  // piece. A piece of 2.5 MiB arriving at offset 3 MiB is written as 1 MiB at 3, 1 MiB at 4 and
  // 0.5 MiB at 5. `rc` lives outside the lambda, so one failed write stops the writes of all later
  // pieces.
  std::size_t offset = 0;
  pieces([&](std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size() && rc == SQLITE_OK; at += kPiece) {
      const std::size_t n = std::min(kPiece, bytes.size() - at);
      rc = sqlite3_blob_write(blob, bytes.data() + at, static_cast<int>(n),
                              static_cast<int>(offset + at));
    }
    offset += bytes.size();
  });
  if (rc != SQLITE_OK) return fail(blob_error(db_, blob, rc));
  // Closing can itself fail, since outside a transaction the write is committed here. The handle
  // is freed either way, so it is not closed again.
  rc = sqlite3_blob_close(blob);
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  return {};
}

Result<void> Connection::read_in_place(const char* table, const char* column, std::int64_t rowid,
                                       const std::function<void(std::size_t)>& size,
                                       const std::function<void(std::string_view)>& piece) {
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(db_, "main", table, column, rowid, 0, &blob);
  if (rc != SQLITE_OK) return fail(blob_error(db_, blob, rc));
  const auto total = static_cast<std::size_t>(sqlite3_blob_bytes(blob));
  // Called once before any piece, also for an empty value, which then gets no piece.
  size(total);
  constexpr std::size_t kPiece = 1 << 20;
  // One buffer serves all pieces, so the view given to `piece` holds good only during that call. A
  // value of 2.5 MiB comes as pieces of 1, 1 and 0.5 MiB.
  std::string buffer(std::min(kPiece, total), '\0');
  for (std::size_t at = 0; at < total && rc == SQLITE_OK; at += kPiece) {
    const std::size_t n = std::min(kPiece, total - at);
    rc = sqlite3_blob_read(blob, buffer.data(), static_cast<int>(n), static_cast<int>(at));
    if (rc == SQLITE_OK) piece(std::string_view(buffer.data(), n));
  }
  // Pieces read before the failure have already been handed over; the caller must discard them
  // when this returns an error.
  if (rc != SQLITE_OK) return fail(blob_error(db_, blob, rc));
  rc = sqlite3_blob_close(blob);
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// Autocommit is off exactly while a transaction is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Result<void> Connection::set_busy_timeout(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  return {};
}

void Connection::set_extended_result_codes(bool on) { sqlite3_extended_result_codes(db_, on ? 1 : 0); }

std::string Connection::filename() const {
  const char* f = sqlite3_db_filename(db_, "main");
  return f != nullptr ? f : "";
}

Error Connection::last_error(int rc) const { return db_error(db_, rc); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn) {
  // Deferred means that no lock is taken yet, so a busy database shows at the first read or write
  // instead. Fails when a transaction is already open on the connection, as BEGIN does not nest.
  QM_TRY(conn.exec("BEGIN DEFERRED"));
  return Transaction(conn);
}

Result<void> Transaction::commit() {
  if (conn_ == nullptr) return fail(Error::database(SQLITE_MISUSE, "transaction already ended"));
  auto r = conn_->exec("COMMIT");
  if (!r) {
    // A COMMIT that fails, for example on a busy database, can leave the transaction open.
    // rollback() drops its own error, so `r` still carries the reason the commit failed.
    rollback();
    return r;
  }
  // Marks the transaction as ended, so the destructor's rollback does nothing and a second
  // commit() fails.
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (conn_ == nullptr) return;
  // A failed statement may already have ended the transaction; only roll back an open one.
  if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace quillmere::store
