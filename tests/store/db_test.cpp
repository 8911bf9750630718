// The database layer on real SQLCipher files: keying, the library features the store relies on,
// typed reads, rows read into records, transactions and errors.
#include "store/db.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/helpers.hpp"
#include "support/temp_dir.hpp"
#include "support/must.hpp"

namespace quillmere::store {
namespace {

using test_support::TempDir;

// Runs connections, statements, record reads and transactions against encrypted database files in
// a temporary directory. Most tests start from open_keyed, which sends the text built by
// key_pragma as the first SQL on a new connection; SQLCipher needs the key before it touches the
// first page. Results come back wrapped, so a test checks them before looking inside, or unwraps
// them with must where the value is the point. The record tests are built around Sample: one reads
// good rows through kSampleColumns, the other feeds the same read wrong aliases and wrong values.
std::string key_pragma(std::uint8_t fill) {
  std::vector<std::uint8_t> key(32, fill);
  return "PRAGMA key = \"x'" + base::hex_encode(key) + "'\";";
}

Connection open_keyed(const std::string& path, std::uint8_t fill) {
  auto c = Connection::open(path);
  EXPECT_TRUE(c) << c.error().chain();
  auto k = c->exec(key_pragma(fill));
  EXPECT_TRUE(k) << k.error().chain();
  // The connection sits inside the Result, so a plain return of *c would ask for a copy; the
  // explicit move hands ownership to the caller.
  return std::move(*c);
}

// Reads in binary so that no byte is translated, and gives fewer than n bytes when the file is
// shorter: gcount holds what the last read really delivered, and the resize drops the unused zero
// bytes.
std::string file_head(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

TEST(StoreDb, RawKeyOpensAndWrongKeyFailsOnFirstRead) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  {
    // The inner block ends this connection's life before file_head looks at the file and before
    // the next block opens it again.
    auto c = open_keyed(path, 0x42);
    ASSERT_TRUE(c.exec("CREATE TABLE t(x TEXT); INSERT INTO t VALUES('secret words');"));
  }
  // Encrypted on disk: no plain SQLite header and no plain text.
  auto head = file_head(path, 4096);
  // An unencrypted SQLite database starts with this text, so finding it would mean the key had no
  // effect.
  EXPECT_EQ(head.find("SQLite format 3"), std::string::npos);
  EXPECT_EQ(head.find("secret words"), std::string::npos);

  {
    auto c = open_keyed(path, 0x42);
    auto v = c.query_optional("SELECT x FROM t", [](Statement& s) { return s.text(0); });
    ASSERT_TRUE(v) << v.error().chain();
    // Two stars: the first opens the Result, the second the optional that is empty when the query
    // gives no row.
    EXPECT_EQ(**v, "secret words");
  }
  {
    // The key pragma itself succeeds; the first read is what fails.
    auto c = open_keyed(path, 0x43);
    // Counting sqlite_master has to read the first page, which is where a wrong key shows; an
    // empty database would answer 0 rather than fail.
    auto n = c.query_int64("SELECT count(*) FROM sqlite_master");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), ErrorKind::Database);
    // The low byte of an extended SQLite code is its primary code, so the mask makes the check
    // hold whichever form is reported.
    EXPECT_EQ(n.error().code() & 0xff, 26);  // SQLITE_NOTADB
  }
  {
    // No key at all cannot read it either.
    auto c = Connection::open(path);
    // Opening succeeds without a key because SQLite puts off reading the file until a statement
    // needs it.
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->query_int64("SELECT count(*) FROM sqlite_master"));
  }
}

TEST(StoreDb, WalUpsertJsonAndForeignKeys) {
  TempDir dir;
  const std::string path = dir.file("b.db");
  auto c = open_keyed(path, 1);
  auto mode = c.query_optional("PRAGMA journal_mode=WAL", [](Statement& s) { return s.text(0); });
  ASSERT_TRUE(mode) << mode.error().chain();
  EXPECT_EQ(**mode, "wal");
  ASSERT_TRUE(c.exec("CREATE TABLE kv(key TEXT PRIMARY KEY, value TEXT NOT NULL);"));
  // Checked while c is still open, since SQLite normally removes the -wal file when the last
  // connection closes.
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));

  // ON CONFLICT(key) needs the PRIMARY KEY on that column. The second write then changes the row
  // in place: b goes from 7 to 8 and the count stays 1.
  const char* upsert =
      "INSERT INTO kv(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value";
  ASSERT_TRUE(c.execute(upsert, "k", "{\"a\":{\"b\":7}}"));
  ASSERT_TRUE(c.execute(upsert, "k", "{\"a\":{\"b\":8}}"));
  EXPECT_EQ(must(c.query_int64("SELECT count(*) FROM kv")), 1);
  EXPECT_EQ(must(c.query_int64("SELECT json_extract(value, '$.a.b') FROM kv WHERE key='k'")), 8);
  // Malformed JSON is an error, not a NULL.
  ASSERT_TRUE(c.execute(upsert, "bad", "{not json"));
  EXPECT_FALSE(c.query_int64("SELECT json_extract(value, '$.a') FROM kv WHERE key='bad'"));

  // The test never switches foreign keys on itself, so the 1 has to come from how the connection
  // is opened or the library is built. The orphan and cascade checks below depend on it.
  EXPECT_EQ(must(c.query_int64("PRAGMA foreign_keys")), 1);
  ASSERT_TRUE(c.exec(
      "CREATE TABLE p(id TEXT PRIMARY KEY);"
      "CREATE TABLE ch(id TEXT PRIMARY KEY, p TEXT NOT NULL REFERENCES p(id) ON DELETE CASCADE);"
      "INSERT INTO p VALUES('a'); INSERT INTO ch VALUES('1','a');"));
  auto orphan = c.execute("INSERT INTO ch VALUES('2','missing')");
  ASSERT_FALSE(orphan);
  // 787 is the extended code, 19 + 3 * 256, where 19 alone would say just that some constraint
  // failed. The error must therefore carry the extended form.
  EXPECT_EQ(orphan.error().code(), 787);  // SQLITE_CONSTRAINT_FOREIGNKEY
  ASSERT_TRUE(c.execute("DELETE FROM p WHERE id='a'"));
  // The refused orphan left nothing behind and the cascade took row '1' with its parent 'a', which
  // leaves 0.
  EXPECT_EQ(must(c.query_int64("SELECT count(*) FROM ch")), 0);
}

// The index uses m as its external content: it keeps no copy of the text, and the trigger is what
// feeds it new rows. A row that reaches m without the trigger is missing from the index, which the
// second half of the test brings about on purpose.
TEST(StoreDb, Fts5Bm25AndIntegrityCheck) {
  TempDir dir;
  auto c = open_keyed(dir.file("c.db"), 2);
  ASSERT_TRUE(c.exec(
      "CREATE TABLE m(id TEXT PRIMARY KEY, subject TEXT NOT NULL, body TEXT);"
      "CREATE VIRTUAL TABLE m_fts USING fts5(subject, body, content='m', content_rowid='rowid',"
      " tokenize='unicode61');"
      "CREATE TRIGGER m_ai AFTER INSERT ON m BEGIN INSERT INTO m_fts(rowid, subject, body)"
      " VALUES (new.rowid, new.subject, new.body); END;"));
  ASSERT_TRUE(c.execute("INSERT INTO m VALUES('body', 'other', 'kestrel here')"));
  ASSERT_TRUE(c.execute("INSERT INTO m VALUES('subj', 'Kestrel', 'nothing')"));
  ASSERT_TRUE(c.execute("INSERT INTO m VALUES('none', 'x', 'y')"));
  // bm25 gives better matches smaller numbers, so plain ascending order puts the best first. The
  // weights 10 and 1 favour the subject over the body, which is why 'subj' leads although 'body'
  // was inserted earlier. The pattern is a prefix search, and unicode61 folds case, so it finds
  // both kestrel and Kestrel.
  auto ids = c.query_all(
      "SELECT m.id FROM m_fts JOIN m ON m.rowid = m_fts.rowid WHERE m_fts MATCH ?1"
      " ORDER BY bm25(m_fts, 10, 1)",
      [](Statement& s) { return s.text(0); }, "\"kes\"*");
  ASSERT_TRUE(ids) << ids.error().chain();
  EXPECT_EQ(*ids, (std::vector<std::string>{"subj", "body"}));

  // The rank value 1 asks FTS5 to compare the index with the content table as well; without it the
  // check would look at the index alone and miss the unindexed row.
  const char* check = "INSERT INTO m_fts(m_fts, rank) VALUES('integrity-check', 1)";
  EXPECT_TRUE(c.execute(check));
  // A content row the index never saw: the check against the content table notices.
  ASSERT_TRUE(c.exec("DROP TRIGGER m_ai; INSERT INTO m VALUES('late', 'unindexed', 'z');"));
  auto broken = c.execute(check);
  ASSERT_FALSE(broken);
  // 267 is 11 + 256, so both sides come down to 11, the primary code.
  EXPECT_EQ(broken.error().code() & 0xff, 267 & 0xff);  // SQLITE_CORRUPT
  // Rebuild discards the index and fills it again from m, which brings in 'late', so the same
  // check passes afterwards.
  ASSERT_TRUE(c.execute("INSERT INTO m_fts(m_fts) VALUES('rebuild')"));
  EXPECT_TRUE(c.execute(check));
}

TEST(StoreDb, ColumnReadsNeverConvert) {
  TempDir dir;
  auto c = open_keyed(dir.file("d.db"), 3);
  // Columns without a declared type have no affinity, so a value keeps the storage class it was
  // bound with. In an INTEGER column the text "12" would be stored as a number and the mismatch
  // cases below would test something else.
  ASSERT_TRUE(c.exec("CREATE TABLE v(i, t, b, r, n);"));
  ASSERT_TRUE(c.execute("INSERT INTO v VALUES(?1, ?2, ?3, ?4, ?5)", std::int64_t{-7}, "12",
                        Bytes{1, 2}, 1.5, std::nullopt));
  auto st = c.prepare("SELECT i, t, b, r, n FROM v");
  ASSERT_TRUE(st);
  // Column reads need the statement to stand on a row. This one step serves the good reads and the
  // mismatches alike.
  ASSERT_TRUE(must(st->step()));

  EXPECT_EQ(must(st->int64(0)), -7);
  // A nonzero integer counts as true, not just 1: here the value is -7.
  EXPECT_EQ(must(st->boolean(0)), true);
  EXPECT_EQ(must(st->text(1)), "12");
  EXPECT_EQ(must(st->blob(2)), (Bytes{1, 2}));
  EXPECT_EQ(must(st->real(3)), 1.5);
  EXPECT_EQ(must(st->opt_text(4)), std::nullopt);
  EXPECT_EQ(must(st->opt_int64(4)), std::nullopt);
  EXPECT_EQ(must(st->opt_blob(4)), std::nullopt);
  // The outer must opens the optional, the inner one the Result.
  EXPECT_EQ(must(must(st->opt_text(1))), "12");

  struct Mismatch {
    const char* what;
    Result<void> r;
  };
  // Throws away the value but keeps the error, so reads of different types fit the one
  // Result<void> field of the table.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  // SQLite's own column functions would convert several of these, for instance the text "12" to
  // the integer 12. Here a differing storage class has to be an error, and the optional readers
  // excuse NULL but not a wrong type.
  const Mismatch cases[] = {
      {"text from integer", drop(st->text(0))},
      {"integer from text", drop(st->int64(1))},
      {"blob from text", drop(st->blob(1))},
      {"text from blob", drop(st->text(2))},
      {"integer from real", drop(st->int64(3))},
      {"text from null", drop(st->text(4))},
      {"bool from text", drop(st->boolean(1))},
      {"opt text from integer", drop(st->opt_text(0))},
      {"opt blob from text", drop(st->opt_blob(1))},
  };
  for (const auto& m : cases) {
    ASSERT_FALSE(m.r) << m.what;
    EXPECT_EQ(m.r.error().code(), kColumnTypeCode) << m.what;
    EXPECT_NE(m.r.error().root_message().find("invalid column type"), std::string::npos) << m.what;
  }

  // Empty text and empty blobs stay what they are, never NULL.
  ASSERT_TRUE(c.execute("INSERT INTO v(t, b) VALUES(?1, ?2)", "", Bytes{}));
  // Both rows must count: the first holds "12" and two bytes, the new one the two empty values.
  // Had either been bound as NULL, typeof would say 'null' and the count would be 1.
  EXPECT_EQ(must(c.query_int64("SELECT count(*) FROM v WHERE typeof(t)='text' AND typeof(b)='blob'")),
            2);
}

// A record of every member type a row fills, and one it cannot (left out).
struct Sample {
  std::string id;
  std::optional<std::string> note;
  std::int64_t count = 0;
  // Narrower than SQLite's 64-bit integers, so a stored value can be out of range: 4294967295
  // still fits, while -1 is refused.
  std::uint32_t small = 0;
  bool flag = false;
  Bytes data;
  base::SecretString secret;
  // Owns no text, so it is good just as long as what it points at. The tests check a filled view
  // while the statement still stands on its row.
  std::string_view view;
  std::optional<std::int64_t> maybe;
  // The default is a marker: finding "kept" after a read shows that the member was left alone.
  std::vector<std::string> later{"kept"};
};
// These names are what the column names of a row are matched against. As later is listed too but
// no query supplies it, the reads have to name it as left out.
QM_RECORD_KEYS(Sample, id, note, count, small, flag, data, secret, view, maybe, later);

// The columns stand in another order than the members, and the table's names differ from the keys
// except for id. A read by position, or by the table's own names, would therefore go wrong.
constexpr const char* kSampleColumns =
    "SELECT flag_n AS flag, id, note_t AS note, count_n AS count, small_n AS small, data_b AS "
    "data, secret_t AS secret, view_t AS view, maybe_n AS maybe FROM sample";

TEST(StoreDb, RowsReadIntoRecordsByColumnName) {
  TempDir dir;
  auto c = open_keyed(dir.file("r.db"), 5);
  ASSERT_TRUE(
      c.exec("CREATE TABLE sample(id TEXT, note_t TEXT, count_n INTEGER, small_n INTEGER, flag_n "
             "INTEGER, data_b BLOB, secret_t TEXT, view_t TEXT, maybe_n INTEGER);"
             "INSERT INTO sample VALUES('a', NULL, -3, 4294967295, 1, x'0102', 'pw', 'seen', NULL);"
             "INSERT INTO sample VALUES('b', 'n', 9, 0, 0, x'', '', '', 7);"));

  // The member pointers after the record type name the members not to fill.
  auto rows = must(
      c.query_all(std::string(kSampleColumns) + " ORDER BY id", as_row<Sample, &Sample::later>));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "a");
  EXPECT_EQ(rows[0].note, std::nullopt);
  EXPECT_EQ(rows[0].count, -3);
  EXPECT_EQ(rows[0].small, 4294967295u);
  EXPECT_TRUE(rows[0].flag);
  EXPECT_EQ(rows[0].data, (Bytes{1, 2}));
  EXPECT_EQ(rows[0].secret.view(), "pw");
  EXPECT_EQ(rows[0].maybe, std::nullopt);
  EXPECT_EQ(rows[0].later, std::vector<std::string>{"kept"});
  EXPECT_EQ(rows[1].note, "n");
  EXPECT_FALSE(rows[1].flag);
  EXPECT_EQ(rows[1].data, Bytes{});
  EXPECT_EQ(rows[1].maybe, 7);

  // One statement read as two shapes in turn: each read takes its own columns.
  auto st = must(c.prepare(std::string(kSampleColumns) + " ORDER BY id"));
  ASSERT_TRUE(must(st.step()));
  EXPECT_EQ(must(st.read<Sample, &Sample::later>()).view, "seen");
  // The statement still returns note and view, yet this shape leaves them out: columns of left-out
  // members do no harm, and view stays empty although the row holds 'seen'.
  const auto partial = must(st.read<Sample, &Sample::later, &Sample::note, &Sample::view>());
  EXPECT_EQ(partial.view, "");
  EXPECT_EQ(partial.count, -3);
  ASSERT_TRUE(must(st.step()));
  // Back to the first shape on the next row: the lookup made for the partial shape must not be
  // used here, or note would stay unset.
  EXPECT_EQ(must(st.read<Sample, &Sample::later>()).note, "n");
}

TEST(StoreDb, RowReadNamesTheColumnItMisses) {
  TempDir dir;
  auto c = open_keyed(dir.file("m.db"), 6);
  // Two values are bad on purpose. The -1 is below the range of small, and 'yes' cannot become a
  // number, so it stays text in spite of the INTEGER column.
  ASSERT_TRUE(
      c.exec("CREATE TABLE sample(id TEXT, note_t TEXT, count_n INTEGER, small_n INTEGER, flag_n "
             "INTEGER, data_b BLOB, secret_t TEXT, view_t TEXT, maybe_n INTEGER);"
             "INSERT INTO sample VALUES('a', 'n', 1, -1, 'yes', x'', 's', 'v', NULL);"));
  // The tail shared by the cases, so that a case spells out just the first five columns, indexes 0
  // to 4.
  const std::string rest =
      ", data_b AS data, secret_t AS secret, view_t AS view, maybe_n AS maybe FROM sample";
  struct Case {
    std::string columns;
    std::string error;
  };
  // The last two cases reach the values because their names are right. One puts count_n, which is
  // 1, under flag so that small at index 3 is what fails; the other puts it under small so that
  // the read gets as far as flag at index 4.
  const Case cases[] = {
      // The alias forgotten: the table's own name is not the key.
      {"id, note_t, count_n AS count, small_n AS small, flag_n AS flag",
       "row Sample has no column `note` (columns: id, note_t, count, small, flag, data, secret, "
       "view, maybe)"},
      // A misspelt alias.
      {"id, note_t AS note, count_n AS cuont, small_n AS small, flag_n AS flag",
       "row Sample has no column `count`"},
      {"id, note_t AS note, count_n AS count, small_n AS small", "row Sample has no column `flag`"},
      {"id, note_t AS id, note_t AS note, count_n AS count, small_n AS small, flag_n AS flag",
       "row Sample has two columns `id`"},
      {"id, note_t AS note, count_n AS count, small_n AS small, count_n AS flag",
       "invalid value -1 at index 3 (small), expected u32"},
      {"id, note_t AS note, count_n AS count, count_n AS small, flag_n AS flag",
       "invalid column type Text at index 4 (flag), expected Integer"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.columns);
    auto st = must(c.prepare("SELECT " + k.columns + rest));
    ASSERT_TRUE(must(st.step()));
    // Every read fails alike: a failed lookup is not kept as if it had worked.
    for (int i = 0; i < 2; ++i) {
      auto r = st.read<Sample, &Sample::later>();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Database);
      // Searches for a part of the message, since most cases leave out the list of columns that
      // the first one spells out.
      EXPECT_NE(r.error().root_message().find(k.error), std::string::npos)
          << r.error().root_message();
    }
  }
}

TEST(StoreDb, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto c = open_keyed(dir.file("e.db"), 4);
  ASSERT_TRUE(c.exec("CREATE TABLE t(x INTEGER);"));
  {
    // Never committed, so the end of this block has to undo the insert.
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES(1)"));
    EXPECT_TRUE(c.in_transaction());
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(must(c.query_int64("SELECT count(*) FROM t")), 0);
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit());  // a second commit is refused, not run
  }
  // The row with 2 is there and the one with 1 is not: a single row.
  EXPECT_EQ(must(c.query_int64("SELECT count(*) FROM t")), 1);
  // A nested BEGIN fails and leaves the outer transaction in charge.
  auto outer = Transaction::begin(c);
  ASSERT_TRUE(outer);
  // SQLite has no nested BEGIN. The failed attempt must not roll back on its way out, as that
  // would end the transaction that outer owns.
  EXPECT_FALSE(Transaction::begin(c));
  EXPECT_TRUE(c.in_transaction());
}

TEST(StoreDb, ErrorsKeepTheirContextChain) {
  TempDir dir;
  auto c = open_keyed(dir.file("f.db"), 5);
  // QM_TRY_CTX leaves the function it stands in when the call fails, so it needs one that returns
  // a Result; the lambda is that function.
  auto layer = [&]() -> Result<void> {
    QM_TRY_CTX(c.exec("CREATE TABLE t(x); SELEC broken"), "init schema");
    return {};
  };
  auto r = layer();
  ASSERT_FALSE(r);
  // error_text gives the outermost context, root_message the library's own words, and chain joins
  // them with ": ".
  EXPECT_EQ(error_text(r.error()), "init schema");
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  EXPECT_EQ(r.error().code(), 1);
  EXPECT_NE(r.error().root_message().find("syntax error"), std::string::npos);
  EXPECT_NE(r.error().chain().find("init schema: "), std::string::npos);

  // A bad path fails at open with the library's message.
  auto bad = Connection::open(dir.file("no/such/dir/x.db"));
  // SQLite creates a missing file but not the missing directories above it.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Database);
}

TEST(StoreDb, ExecutableExportsNoSqliteSymbol) {
  // WebKitGTK loads the system SQLite into the same process; none of our copy's symbols may be
  // visible to the dynamic linker.
  std::FILE* p = ::popen("nm -D --defined-only /proc/self/exe 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // Checked before the output is searched: a run that failed would print no symbol names and so
  // pass the search.
  int status = ::pclose(p);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("sqlite3_"), std::string::npos) << out;
  // The test really linked the library in.
  TempDir dir;
  EXPECT_TRUE(Connection::open(dir.file("g.db")));
}

}  // namespace
}  // namespace quillmere::store
