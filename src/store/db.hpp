// A thin RAII layer over one SQLCipher connection: the connection, prepared statements with
// typed binds, fixed-type column reads and rows read into records by their keys, statement
// batches and deferred transactions.
//
// Every failure is an Error of kind Database carrying the library's (extended) result code and
// its message; callers add their context on top. A column read never converts: asking for text
// from an integer column (or any other mismatch) fails with a column-type error.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "records/record.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quillmere::store {

using base::Bytes;

// Result code of the column-type error (SQLITE_MISMATCH).
inline constexpr int kColumnTypeCode = 20;

class Connection;

// Storage class of a column value as the library reports it.
enum class ValueType { Integer, Real, Text, Blob, Null };
std::string_view value_type_name(ValueType t);

// Text bound without a copy: the statement reads it where it lies, so it must stay alive and
// unchanged until the statement has run and its bindings are cleared (insert_rows does both
// before it returns). For the many values of a bulk write, where the copies cost more than
// reading them.
struct InPlace {
  std::string_view text;
};

// A value of `size` zero bytes (a blob) that the library does not build in memory when it ends
// the row (the columns after it NULL or empty): the room a large value is then written into with
// Connection::write_in_place, so that the row's record never holds the value itself.
struct Zeros {
  std::size_t size = 0;
};
// The size from which the store's writes of large values (a message's content, an attachment)
// make room and write into it; smaller values are bound whole, which costs less.
inline constexpr std::size_t kInPlaceBytes = 1 << 20;
// Answers, once a value written in place is to be indexed, at least the given start of its text
// (see set_message_content).
using TextForIndex = std::function<std::string_view(std::size_t needed)>;

// A prepared statement. It must not outlive the connection that prepared it.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept
      : db_(o.db_),
        stmt_(std::exchange(o.stmt_, nullptr)),
        row_tag_(std::exchange(o.row_tag_, nullptr)),
        row_columns_(std::move(o.row_columns_)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds one parameter; indexes count from 1.
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Result<void> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view value);
  Result<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Result<void> bind(int index, std::span<const std::uint8_t> value);  // a blob (empty: x'')
  Result<void> bind(int index, const Bytes& value) {
    return bind(index, std::span<const std::uint8_t>(value));
  }
  Result<void> bind(int index, std::nullopt_t);
  Result<void> bind(int index, InPlace value);
  Result<void> bind(int index, Zeros value);
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }
  // Binds the arguments to parameters 1, 2, ...
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    return bind_from(1, args...);
  }
  // Binds the arguments to parameters first, first + 1, ...
  template <class... Args>
  Result<void> bind_from(int first, const Args&... args) {
    [[maybe_unused]] int i = first - 1;
    Result<void> r;
    ((r ? (r = bind(++i, args), 0) : 0), ...);
    return r;
  }

  // Runs one step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done, ignoring any rows.
  Result<void> run();
  // Makes the statement ready to run again; bindings stay unless cleared.
  void reset();
  void clear_bindings();

  int parameter_count() const;
  int column_count() const;
  std::string column_name(int col) const;
  ValueType column_type(int col) const;

  // Fixed-type reads of the current row.
  Result<std::string> text(int col) const;
  Result<std::int64_t> int64(int col) const;
  Result<bool> boolean(int col) const;  // an integer, true when not 0
  Result<double> real(int col) const;
  Result<Bytes> blob(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  Result<std::optional<std::int64_t>> opt_int64(int col) const;
  Result<std::optional<Bytes>> opt_blob(int col) const;
  // A text read in place: the view is the statement's, valid until its next step or reset.
  Result<std::string_view> text_view(int col) const;

  // The current row as the record R, each member from the column named as its key (an `AS`
  // alias where the table names it otherwise), read by the member's type: std::string,
  // std::string_view (the statement's, as text_view), base::SecretString, bool, the record
  // integers (range-checked), Bytes, and std::optional of these (NULL is none). The members
  // named in Left are not read and keep their initial value, for the caller to fill (lists,
  // nested records, values worked out after the read). The names are looked up once per
  // statement and record, then the columns are read by index; a key without its column, or with
  // two, fails naming the key and the statement's columns. Columns no member takes are the
  // caller's.
  //   auto b = QM_TRY(s.read<BoardRow>());
  //   auto f = QM_TRY(s.read<MailFolderRow, &MailFolderRow::unread>());
  template <records::Record R, auto... Left>
  Result<R> read() const;

  sqlite3_stmt* handle() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error type_error(int col, ValueType expected) const;
  Error range_error(int col, std::int64_t value, std::string_view expected) const;
  Result<void> check_bind(int rc) const;
  // Finds the column of every key (row_columns_[i] for keys[i], -1 for none) and makes `tag`
  // the record mapped; a key whose bit is set in `left` needs no column.
  Result<void> map_row(const void* tag, std::string_view record,
                       std::span<const std::string_view> keys, std::uint64_t left) const;
  // Column `col` into a member of the record read(): as the typed read of the member's type, the
  // text copied straight into the member (a listing reads 17 columns of every row). False, with
  // `failed` set, when the column does not hold that type.
  bool column_into(int col, std::string& out, std::optional<Error>& failed) const;
  bool column_into(int col, std::string_view& out, std::optional<Error>& failed) const;
  // Straight from the statement's text: no plain copy is left behind.
  bool column_into(int col, base::SecretString& out, std::optional<Error>& failed) const;
  bool column_into(int col, bool& out, std::optional<Error>& failed) const;
  bool column_into(int col, std::int64_t& out, std::optional<Error>& failed) const;
  bool column_into(int col, Bytes& out, std::optional<Error>& failed) const;
  template <class T>
  bool column_into(int col, std::optional<T>& out, std::optional<Error>& failed) const;
  template <records::RecordInteger T>
    requires(!std::is_same_v<T, std::int64_t>)
  bool column_into(int col, T& out, std::optional<Error>& failed) const;
  template <class T>
  bool column_into(int col, T& out, std::optional<Error>& failed) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // The record (and members left out) that row_columns_ maps for read().
  mutable const void* row_tag_ = nullptr;
  mutable std::vector<int> row_columns_;
};

// A reader for query_all and query_optional: db.query_all(sql, as_row<BoardRow>).
template <records::Record R, auto... Left>
inline constexpr auto as_row = [](const Statement& s) { return s.read<R, Left...>(); };

namespace detail {

template <class A, class B>
constexpr bool same_member(A a, B b) {
  if constexpr (std::is_same_v<A, B>)
    return a == b;
  else
    return false;
}

// What read<R, Left...>() needs of the record, worked out at compile time.
template <class R, auto... Left>
struct RowShape {
  static constexpr auto desc = qm_record_desc(std::type_identity<R>{});
  static constexpr std::size_t N = decltype(desc)::size;
  static constexpr std::array<std::string_view, N> keys =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, N>{std::get<I>(desc.fields).key...};
  }
  (std::make_index_sequence<N>{});
  static constexpr bool is_left([[maybe_unused]] auto member) {
    return (same_member(member, Left) || ... || false);
  }
  // A bit per member left out.
  static constexpr std::uint64_t left = []<std::size_t... I>(std::index_sequence<I...>) {
    return ((is_left(std::get<I>(desc.fields).member) ? std::uint64_t{1} << I : 0) | ... |
            std::uint64_t{0});
  }
  (std::make_index_sequence<N>{});
  static_assert(std::popcount(left) == sizeof...(Left),
                "each member left out is a member of the record, named once");
  // Identifies this shape: a statement keeps the columns of the shape it read last.
  static constexpr char tag = 0;
};

template <class T>
inline constexpr bool always_false = false;

}  // namespace detail

template <class T>
bool Statement::column_into(int col, std::optional<T>& out, std::optional<Error>& failed) const {
  if (column_type(col) == ValueType::Null) {
    out.reset();
    return true;
  }
  if (!out) out.emplace();
  return column_into(col, *out, failed);
}

template <records::RecordInteger T>
  requires(!std::is_same_v<T, std::int64_t>)
bool Statement::column_into(int col, T& out, std::optional<Error>& failed) const {
  std::int64_t v = 0;
  if (!column_into(col, v, failed)) return false;
  if (!std::in_range<T>(v)) {
    failed.emplace(range_error(col, v, records::integer_name<T>()));
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

template <class T>
bool Statement::column_into(int, T&, std::optional<Error>&) const {
  static_assert(detail::always_false<T>,
                "a member of this type is no column value: leave it out of read() and fill it");
  return false;
}

template <records::Record R, auto... Left>
Result<R> Statement::read() const {
  using Shape = detail::RowShape<R, Left...>;
  if (row_tag_ != &Shape::tag)
    QM_TRY(map_row(&Shape::tag, Shape::desc.name, Shape::keys, Shape::left));
  R out{};
  std::optional<Error> failed;
  // Member I from its column, unless it is left out; false when the read failed.
  auto member = [&]<std::size_t I>() {
    if constexpr ((Shape::left >> I & 1) != 0)
      return true;
    else
      return column_into(row_columns_[I], out.*(std::get<I>(Shape::desc.fields).member), failed);
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(member.template operator()<I>() && ...);
  }
  (std::make_index_sequence<Shape::N>{});
  if (failed) return fail(std::move(*failed));
  return out;
}

// Open flags, mirroring the library's.
struct OpenFlags {
  bool read_only = false;
  bool create = true;
  bool uri = true;
  bool no_mutex = true;  // serialisation is the owner's lock
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)),
        kept_(std::move(o.kept_)),
        readers_(std::move(o.readers_)) {}
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  static Result<Connection> open(const std::string& path, OpenFlags flags = {});

  // Runs a batch of statements separated by semicolons; rows they return are ignored.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // A statement this connection keeps prepared, for the few statements a bulk write runs again
  // and again (a large one costs more to prepare than to run). Prepared on first use; handed
  // out reset, without bindings, and valid until the next call or until the connection closes.
  Result<Statement*> kept(std::string_view sql);
  // Prepares, binds and runs one statement; returns the number of rows it changed.
  template <class... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
    auto st = QM_TRY(prepare(sql));
    QM_TRY(st.bind_all(args...));
    QM_TRY(st.run());
    return changes();
  }
  // Reads the first row with `read(statement)`; none when the query gives no row.
  template <class F, class... Args>
  auto query_optional(std::string_view sql, F&& read, const Args&... args)
      -> Result<std::optional<typename std::invoke_result_t<F&, Statement&>::value_type>> {
    auto st = QM_TRY(prepare(sql));
    QM_TRY(st.bind_all(args...));
    if (!QM_TRY(st.step())) return std::nullopt;
    return QM_TRY(read(st));
  }
  // Reads every row with `read(statement)`.
  template <class F, class... Args>
  auto query_all(std::string_view sql, F&& read, const Args&... args)
      -> Result<std::vector<typename std::invoke_result_t<F&, Statement&>::value_type>> {
    std::vector<typename std::invoke_result_t<F&, Statement&>::value_type> out;
    auto st = QM_TRY(prepare(sql));
    QM_TRY(st.bind_all(args...));
    while (QM_TRY(st.step())) out.push_back(QM_TRY(read(st)));
    return out;
  }
  // The single integer of a query such as "SELECT count(*) ...".
  template <class... Args>
  Result<std::int64_t> query_int64(std::string_view sql, const Args&... args) {
    auto st = QM_TRY(prepare(sql));
    QM_TRY(st.bind_all(args...));
    if (!QM_TRY(st.step())) return fail(Error::database(101, "query returned no rows"));
    return st.int64(0);
  }

  // Writes `bytes` over the start of the value in `column` of the row `rowid` of `table` (a blob
  // whose size is set already, such as Zeros), a few pages at a time: no copy of the value is
  // made and no trigger runs. The names are the program's own constants.
  Result<void> write_in_place(const char* table, const char* column, std::int64_t rowid,
                              std::span<const std::uint8_t> bytes);
  // The same with the bytes made a piece at a time: `pieces` gives each to the writer in order
  // (after a failed write the rest are not written, and the failure is answered).
  using PieceWriter = std::function<void(std::string_view)>;
  Result<void> write_in_place(const char* table, const char* column, std::int64_t rowid,
                              const std::function<void(const PieceWriter&)>& pieces);
  // Reads the value (text or blob) in `column` of the row `rowid` of `table` the same way: `size`
  // is given its size, then `piece` each piece in order; the whole value is never held.
  Result<void> read_in_place(const char* table, const char* column, std::int64_t rowid,
                             const std::function<void(std::size_t)>& size,
                             const std::function<void(std::string_view)>& piece);

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  Result<void> set_busy_timeout(int ms);
  void set_extended_result_codes(bool on);
  // The file name of the main database ("" for an in-memory one).
  std::string filename() const;

  // The library's current error as an Error (code and message).
  Error last_error(int rc) const;

  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  // Closes the connection and the readers it kept.
  void close();

  // Further connections to the same store, opened the way this one was (store::open keys
  // them), for a read split over threads; they read only, and each is used by one thread at a
  // time while this connection's owner holds it. Opened on first use, up to `n`, and kept until
  // this connection closes; none when this connection cannot open them (set_reader_opener was
  // not called) or one failed to open.
  using ReaderOpener = std::function<Result<Connection>()>;
  void set_reader_opener(ReaderOpener open);
  std::span<Connection> readers(std::size_t n);
  std::size_t open_readers() const { return readers_ ? readers_->open_ones.size() : 0; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::unique_ptr<std::map<std::string, Statement, std::less<>>> kept_;
  struct Readers {
    ReaderOpener open;
    std::vector<Connection> open_ones;
    bool failed = false;
  };
  std::unique_ptr<Readers> readers_;
};

// Runs `fn` (-> Result<T>) with the connection's page cache held to 2 MiB, for the writes of large
// values: the pages they fill then go to the log as they fill rather than stay in memory.
template <class F>
auto with_small_page_cache(Connection& db, F&& fn) -> decltype(fn()) {
  const auto cache = QM_TRY(db.query_int64("PRAGMA cache_size"));
  QM_TRY(db.exec("PRAGMA cache_size = -2048"));
  auto r = fn();
  auto restored = db.exec("PRAGMA cache_size = " + std::to_string(cache));
  if (r && !restored) return std::unexpected(std::move(restored).error());
  return r;
}

// A deferred transaction: rolled back when it goes out of scope without commit().
class Transaction {
 public:
  // "BEGIN DEFERRED".
  static Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // "COMMIT"; when it fails the transaction is rolled back and the error returned.
  Result<void> commit();
  // Rolls back now (no-op after commit or rollback). Errors are ignored.
  void rollback();

  Connection& conn() const { return *conn_; }

 private:
  explicit Transaction(Connection& c) : conn_(&c) {}
  Connection* conn_ = nullptr;
};

}  // namespace quillmere::store
