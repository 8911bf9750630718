// Full-text search, the integrity check, repair and usage figures.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

#include "store/fixture.hpp"
#include "store/store.hpp"
#include "support/killed_writer.hpp"
#include "support/must.hpp"

namespace quillmere::store {
namespace {

using testing::ids_of;
using testing::StoreTest;

TEST(StoreSearchQuery, MatchExpressions) {
  struct Case {
    const char* query;
    const char* match;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\u00a0\u3000 ", ""},
      {"- \"\" ... !!", ""},
      {"hello wor", "\"hello\" \"wor\"*"},
      {"  hello   world  ", "\"hello\" \"world\"*"},
      {"a\"b", "\"a b\"*"},
      {"hello - world", "\"hello\" \"world\"*"},
      {"c++ x", "\"c++\" \"x\"*"},
      {"\u041f\u0440\u0438\u0432\u0435\u0442\u2003\u4e16\u754c", "\"\u041f\u0440\u0438\u0432\u0435\u0442\" \"\u4e16\u754c\"*"},
      {"\u00b2\u00bd", "\"\u00b2\u00bd\"*"},  // numbers of other kinds count
      {"NEAR(a b) OR x:y", "\"NEAR(a\" \"b)\" \"OR\" \"x:y\"*"},
  };
  for (const auto& c : cases) EXPECT_EQ(must(build_match_expression(c.query)), c.match) << c.query;
}

// The index's work grows with the square of the words, all of it under the store's lock: a
// query past either bound is refused before the index sees it.
TEST(StoreSearchQuery, LongQueriesAreRefused) {
  auto words = [](std::size_t n, const std::string& word) {
    std::string q;
    for (std::size_t i = 0; i < n; ++i) q += (i ? " " : "") + word;
    return q;
  };
  struct Case {
    std::string query;
    bool ok;
  };
  const Case cases[] = {
      {words(kSearchMaxWords, "w"), true},
      {words(kSearchMaxWords + 1, "w"), false},
      {words(kSearchMaxWords, "w") + " - ! ?", true},  // words without a letter do not count
      {std::string(kSearchMaxBytes, 'x'), true},
      {std::string(kSearchMaxBytes + 1, 'x'), false},
      {words(1u << 17, "w"), false},
  };
  for (const auto& c : cases) {
    auto r = build_match_expression(c.query);
    EXPECT_EQ(r.has_value(), c.ok) << c.query.size();
    if (!r) {
      EXPECT_EQ(error_text(r.error()), "search query too long: at most 64 words and 2048 bytes");
    }
  }
}

TEST_F(StoreTest, SearchFindsRanksAndLimits) {
  add_message("both", "quillmere", "inbox", "2025-01-01", "hello world");
  add_message("prefix", "quillmere", "inbox", "2025-01-02", "hello worldwide");
  add_message("only", "quillmere", "inbox", "2025-01-03", "hello there");
  EXPECT_EQ(ids_of(search_messages(db_, "hello world", 200)),
            (std::vector<std::string>{"prefix", "both"}));
  // Words that break FTS syntax are searched as plain words.
  EXPECT_TRUE(search_messages(db_, "a\"b \"", 10));
  EXPECT_TRUE(search_messages(db_, "NEAR( -x OR", 10));
  EXPECT_TRUE(ids_of(search_messages(db_, " - ", 10)).empty());

  ASSERT_TRUE(db_.execute("DELETE FROM messages"));
  add_message("body1", "quillmere", "inbox", "2025-01-05", "x", "gannet");
  add_message("subj", "quillmere", "inbox", "2025-01-01", "gannet", "x");
  add_message("body2", "quillmere", "inbox", "2025-01-04", "y", "gannet");
  add_message("body3", "quillmere", "inbox", "2025-01-03", "z", "gannet");
  add_message("body4", "quillmere", "inbox", "2025-01-02", "w", "gannet");
  EXPECT_EQ(ids_of(search_messages(db_, "gannet", 2)), (std::vector<std::string>{"subj", "body1"}));

  auto rows = search_messages(db_, "gann", 1);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0].fromEmail, "a@example.org");
  EXPECT_EQ((*rows)[0].sigStatus, "none");
  EXPECT_TRUE((*rows)[0].encrypted);
}

// Moves the messages' rowids far apart, in the same order, and rebuilds the index on them: the
// search of so few messages is then walked in parts, each on a connection of its own, as that
// of a large store is.
void spread_rowids(Connection& db) {
  ASSERT_TRUE(db.execute("UPDATE messages SET rowid = rowid * 100003"));
  ASSERT_TRUE(db.exec("INSERT INTO messages_fts(messages_fts) VALUES('rebuild');"));
}

// How the searches walk the index: in one part; in parts reading the search's snapshot; in
// parts while the write-ahead log was never written, of which no snapshot is had.
enum class Walk { Whole, Parts, PartsEmptyLog };

// The order and scores of the joined query, which ranks every match with the index's own bm25.
class RankedSearchTest : public StoreTest, public ::testing::WithParamInterface<Walk> {
 protected:
  // Called once the messages are written, before the searches.
  void set_walk() {
    if (GetParam() == Walk::Whole) return;
    spread_rowids(db_);
    if (GetParam() == Walk::PartsEmptyLog) {
      // The last connection's close removes the log; the next open starts a new one.
      db_.close();
      auto c = open(path_, testing::test_key());
      ASSERT_TRUE(c) << c.error().chain();
      db_ = std::move(*c);
    }
  }
  // After a search: whether the walk was split as the test meant it to be.
  void expect_walk() {
    EXPECT_EQ(db_.open_readers() > 0, GetParam() != Walk::Whole) << "readers open";
  }
  void compare(const std::string& q, std::int64_t limit) {
    SCOPED_TRACE(q + " / " + std::to_string(limit));
    auto joined = db_.query_all(
        "SELECT m.received_at, bm25(messages_fts, 10.0, 4.0, 4.0, 2.0, 1.0) FROM messages m"
        " JOIN messages_fts f ON f.rowid = m.rowid WHERE messages_fts MATCH ?1"
        " AND (m.deleted_at IS NULL OR m.server_purged_at IS NOT NULL)"
        " ORDER BY bm25(messages_fts, 10.0, 4.0, 4.0, 2.0, 1.0), m.received_at DESC LIMIT ?2",
        [](Statement& s) -> Result<std::pair<std::string, double>> {
          auto at = QM_TRY(s.text(0));
          auto score = QM_TRY(s.real(1));
          return std::pair{at, score};
        },
        must(build_match_expression(q)), limit);
    ASSERT_TRUE(joined) << joined.error().chain();
    auto found = search_messages(db_, q, limit);
    ASSERT_TRUE(found) << found.error().chain();
    ASSERT_EQ(found->size(), joined->size());
    // Rows of equal score and date may come in any order; score and date must agree.
    for (std::size_t i = 0; i < found->size(); ++i) {
      EXPECT_EQ((*found)[i].receivedAt, (*joined)[i].first) << i;
      auto score = db_.query_optional(
          "SELECT bm25(messages_fts, 10.0, 4.0, 4.0, 2.0, 1.0) FROM messages_fts WHERE"
          " messages_fts MATCH ?1 AND rowid = (SELECT rowid FROM messages WHERE id = ?2)",
          [](Statement& s) { return s.real(0); }, must(build_match_expression(q)),
          (*found)[i].id);
      ASSERT_TRUE(score && *score);
      EXPECT_EQ(**score, (*joined)[i].second) << i;
    }
  }
  void mark_trash() {
    ASSERT_TRUE(db_.execute("UPDATE messages SET deleted_at='d' WHERE rowid % 7 = 0"));
    ASSERT_TRUE(db_.execute("UPDATE messages SET server_purged_at='p' WHERE rowid % 14 = 0"));
  }
  std::uint32_t seed_ = 7;
  std::uint32_t next() { return seed_ = seed_ * 1103515245u + 12345u, (seed_ >> 16) % 1000; }
};

TEST_P(RankedSearchTest, TiesGiveTheOrderOfTheJoinedQuery) {
  // Few words and repeated texts, so that many matches tie on score and fall back to the date.
  const char* words[] = {"auk", "tern", "gull", "skua", "puffin"};
  for (int i = 0; i < 300; ++i) {
    std::string subject = words[next() % 5], body;
    for (int k = next() % 4; k >= 0; --k) body += std::string(words[next() % 5]) + " ";
    add_message("m" + std::to_string(i), "quillmere", "inbox", "2025-01-" + std::to_string(10 + next() % 20),
                subject, body);
  }
  mark_trash();
  set_walk();
  for (const char* q : {"auk", "tern gull", "pu", "skua auk tern", "g"})
    for (std::int64_t limit : {1, 5, 37, 200, -1}) compare(q, limit);
  expect_walk();
  // The best matches in the trash: the rows after them are found all the same.
  ASSERT_TRUE(db_.execute("UPDATE messages SET deleted_at='d', server_purged_at=NULL"
                          " WHERE subject='auk' AND rowid % 3 <> 0"));
  for (std::int64_t limit : {1, 5, 37}) compare("auk", limit);
  EXPECT_TRUE(search_messages(db_, "auk", 0)->empty());
}

// Matches equal on score and date alike, with the limit cutting through them and messages in
// the trash among the best: the rows handed back, every column of them, and their order are
// those of the joined query with the rowid last (the order such ties have always come in).
TEST_P(RankedSearchTest, FullTiesComeInRowidOrderWithEveryColumn) {
  const char* texts[] = {"auk", "auk auk", "auk tern", "tern"};
  for (int i = 0; i < 240; ++i) {
    // Ids out of rowid order, so that an order by id would show.
    const auto id = "m" + std::to_string((i * 97) % 240);
    add_message(id, "quillmere", "inbox", "2025-03-1" + std::to_string(next() % 3), "x",
                texts[next() % 4], next() % 2 == 0);
    ASSERT_TRUE(db_.execute("UPDATE messages SET flag = ?1 WHERE id = ?2",
                            next() % 3 == 0 ? std::optional<std::string>("red") : std::nullopt, id));
  }
  // The trash at the front of the rowids, where the best groups start.
  ASSERT_TRUE(db_.execute("UPDATE messages SET deleted_at='d' WHERE rowid <= 40 OR rowid % 5 = 0"));
  ASSERT_TRUE(db_.execute("UPDATE messages SET server_purged_at='p' WHERE rowid % 10 = 0"));
  set_walk();
  for (const char* q : {"auk", "tern", "auk tern", "a"})
    for (std::int64_t limit : {1, 2, 7, 30, 61, 200, -1}) {
      SCOPED_TRACE(std::string(q) + " / " + std::to_string(limit));
      auto joined = db_.query_all(
          "SELECT m.id,m.account_id AS accountId,m.folder_id AS folderId,m.received_at AS"
          " receivedAt,m.is_read AS isRead,m.has_attachments AS hasAttachments,m.encrypted,"
          "m.signed_ok AS signedOk,m.sig_status AS sigStatus,m.from_name AS fromName,"
          "m.from_email AS fromEmail,m.subject,m.preview,m.flag,m.answered,m.forwarded,"
          "m.server_purged_at AS serverPurgedAt FROM messages m"
          " JOIN messages_fts f ON f.rowid = m.rowid WHERE messages_fts MATCH ?1"
          " AND (m.deleted_at IS NULL OR m.server_purged_at IS NOT NULL)"
          " ORDER BY bm25(messages_fts, 10.0, 4.0, 4.0, 2.0, 1.0), m.received_at DESC, m.rowid"
          " LIMIT ?2",
          [](Statement& s) { return message_row(s); }, must(build_match_expression(q)), limit);
      ASSERT_TRUE(joined) << joined.error().chain();
      ASSERT_FALSE(joined->empty());
      auto found = search_messages(db_, q, limit);
      ASSERT_TRUE(found) << found.error().chain();
      EXPECT_EQ(ids_of(found), ids_of(joined));
      EXPECT_TRUE(*found == *joined);
    }
  expect_walk();
}

// Rows of every length with the words early, late or all through them, in every column: a row
// left out for the least size its matches allow, or for its score, could not have been among
// the best, and the rows kept are those of the joined query.
TEST_P(RankedSearchTest, RowsOfEveryLengthGiveTheOrderOfTheJoinedQuery) {
  const char* words[] = {"auk", "tern", "gull", "skua", "puffin", "aukward"};
  const auto text = [&](int n, int hits) {
    std::string s;
    for (int k = 0; k < n; ++k) {
      const bool hit = hits > 0 && (next() % 100 < static_cast<std::uint32_t>(hits));
      s += std::string(hit ? words[next() % 6] : "filler") + " ";
    }
    return s;
  };
  for (int i = 0; i < 400; ++i) {
    const int shape = static_cast<int>(next() % 4);
    // A long body with matches only at its start, only at its end, all through it, or a
    // short one.
    std::string body;
    if (shape == 0) body = text(3, 100) + text(static_cast<int>(next() % 300), 0);
    if (shape == 1) body = text(static_cast<int>(next() % 300), 0) + text(3, 100);
    if (shape == 2) body = text(static_cast<int>(next() % 300), 20);
    if (shape == 3) body = text(static_cast<int>(next() % 6), 50);
    add_message("m" + std::to_string(i), "quillmere", "inbox",
                "2025-02-" + std::to_string(10 + next() % 20), text(1 + next() % 5, 30), body);
    ASSERT_TRUE(db_.execute("UPDATE messages SET from_name = ?1, preview = ?2 WHERE id = ?3",
                            text(next() % 3, 30), text(next() % 10, 30), "m" + std::to_string(i)));
  }
  mark_trash();
  set_walk();
  // With queries the index must read as plain words however they are written.
  for (const char* q : {"a", "au", "auk", "tern g", "t", "puffin auk", "filler", "\"auk", "AUK*",
                        "NEAR(tern", "au:k", "-skua", "gull)"})
    for (std::int64_t limit : {1, 3, 20, 150, -1}) compare(q, limit);
  // Queries of several words, ending in a prefix the index keeps entries for or in a longer
  // one (walked as the union of the words): a word found in nearly every row, a word twice, a
  // word of two tokens, a word in no row, and words the index reads as no token at all (a
  // spacing mark), which it drops.
  for (const char* q : {"filler a", "filler fill", "auk auk", "aukward aukward", "au:k tern g",
                        "au:k tern gull", "skua zzz", "zzz skua", "tern \u0903", "\u0903 gull",
                        "puffin \u0903 auk", "puffin \u0903 tern", "gull tern skua puffin au",
                        "auk tern skua puff"})
    for (std::int64_t limit : {1, 3, 20, 150, -1}) compare(q, limit);
  // A last word that begins no word but itself is searched as the whole word: written in
  // capitals, a word of the index, one in none.
  for (const char* q : {"TERN", "Puffin", "auk Aukward", "gull zzzz", "zzzz"})
    for (std::int64_t limit : {1, 20, -1}) compare(q, limit);
  for (const char* q : {"", "  ", "\"\"", "* ( )", "-"}) {
    auto rows = search_messages(db_, q, 10);
    ASSERT_TRUE(rows) << q << ": " << rows.error().chain();
    EXPECT_TRUE(rows->empty()) << q;
  }
  expect_walk();
}

// A query of one prefix beginning a few words is walked as those words: rows, order and scores
// are those of the prefix, for a prefix beginning one word, two (itself a word or not), a dozen
// in capitals or with a mark the index drops, some forty, and more words than are searched so,
// with texts repeated so that many rows tie.
TEST_P(RankedSearchTest, APrefixOfFewWordsRanksAsThePrefix) {
  std::vector<std::string> words = {"stork", "gannet", "gannets", "wren", "wrens", "éclair",
                                    "eclairs", "filler"};
  for (int k = 0; k < 12; ++k) words.push_back("pipit" + std::string(1, static_cast<char>('a' + k)));
  for (int k = 0; k < 40; ++k) words.push_back("wren" + std::to_string(k));
  for (int k = 0; k < 70; ++k) words.push_back("ternlet" + std::to_string(k));
  std::vector<std::string> texts;
  for (int i = 0; i < 24; ++i) {
    std::string t;
    for (int k = static_cast<int>(next() % 6); k >= 0; --k) t += words[next() % words.size()] + " ";
    texts.push_back(t);
  }
  for (int i = 0; i < 300; ++i)
    add_message("m" + std::to_string(i), "quillmere", "inbox",
                "2025-04-" + std::to_string(10 + next() % 5), texts[next() % 6],
                texts[next() % texts.size()]);
  mark_trash();
  set_walk();
  for (const char* q : {"stor", "gann", "gannet", "pipit", "PIPI", "ÉCLA", "eclair", "wren", "wre",
                        "ternl"})
    for (std::int64_t limit : {1, 7, 40, -1}) compare(q, limit);
  expect_walk();
}

// A prefix longer than the index's prefix entries and beginning more words than a prefix is
// searched as: its list is the merge of every word's, built for the rowids the walk (or the
// part of it) asks for, a word of thousands of rows outside them read from the range's start
// on its own. In any rowid range, in either order, alone or beside other phrases, the index
// gives the rows and bm25 scores of the whole walk; and the searches rank as the joined query,
// in one part or split.
TEST_P(RankedSearchTest, APrefixOfManyWordsGivesTheWholeWalksRowsInEveryRange) {
  std::vector<std::string> words = {"stork", "filler", "kittiwake"};
  for (int k = 0; k < 80; ++k) words.push_back("kitt" + std::to_string(k));
  const auto text = [&](int n) {
    std::string s;
    // Filler more often than not, so that some rows hold no word of the prefix.
    for (int k = 0; k < n; ++k) s += (next() % 10 < 7 ? "filler" : words[next() % words.size()]) + " ";
    return s;
  };
  // One word in nearly every row, most of them written at once (one segment of the index), the
  // last ones a commit each (segments of their own).
  const auto add = [&](int i) {
    add_message("m" + std::to_string(i), "quillmere", "inbox",
                "2025-05-" + std::to_string(10 + next() % 5), text(1 + next() % 3),
                (next() % 10 != 0 ? "kitt0 " : "") + text(static_cast<int>(next() % 12)));
  };
  {
    auto tx = must(Transaction::begin(db_));
    for (int i = 0; i < 6000; ++i) add(i);
    must(tx.commit());
  }
  for (int i = 6000; i < 6040; ++i) add(i);
  mark_trash();
  set_walk();
  ASSERT_TRUE(db_.exec("CREATE VIRTUAL TABLE temp.terms USING fts5vocab(main, messages_fts, row)"));
  ASSERT_GT(count("SELECT count(*) FROM temp.terms WHERE term >= 'kitt' AND term < 'kitu'"), 64);

  using Rows = std::vector<std::pair<std::int64_t, double>>;
  const auto rows_of = [&](const std::string& where, const auto&... args) {
    return must(db_.query_all(
        "SELECT rowid, bm25(messages_fts, 10.0, 4.0, 4.0, 2.0, 1.0) FROM messages_fts"
        " WHERE messages_fts MATCH ?1" + where,
        [](Statement& s) -> Result<std::pair<std::int64_t, double>> {
          return std::pair{QM_TRY(s.int64(0)), QM_TRY(s.real(1))};
        },
        args...));
  };
  for (const char* match : {"\"kitt\"*", "\"stork\" OR \"kitt\"*", "\"stork\" \"kitt\"*",
                            "\"filler\" NOT \"kitt\"*", "\"kitt\"* NOT \"kitt1\"*",
                            "subject : \"kitt\"*", "\"kitt1\"* OR \"kitt2\"*"}) {
    SCOPED_TRACE(match);
    const Rows whole = rows_of(" ORDER BY rowid", match);
    ASSERT_GT(whole.size(), 10u);
    // Ranges ending on a row of the prefix, just inside or outside one, of one row, of none.
    const auto at = [&](std::size_t i) { return whole[std::min(i, whole.size() - 1)].first; };
    const std::size_t n = whole.size();
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {
        {at(0), at(n - 1)},         {at(0) + 1, at(n - 1) - 1}, {at(n / 3), at(n / 2)},
        {at(n / 3) + 1, at(n / 2)}, {at(n / 3), at(n / 2) - 1}, {at(n / 2), at(n / 2)},
        {at(n / 2) + 1, at(n / 2 + 1) - 1}, {at(0) - 10, at(0) - 1}, {at(n - 1) + 1, at(n - 1) + 9},
        {at(n - 1), at(0)},         {std::numeric_limits<std::int64_t>::min(), at(2)},
        {at(n - 3), std::numeric_limits<std::int64_t>::max()}};
    for (const auto& [lo, hi] : ranges) {
      SCOPED_TRACE(std::to_string(lo) + ".." + std::to_string(hi));
      Rows expected;
      for (const auto& r : whole)
        if (r.first >= lo && r.first <= hi) expected.push_back(r);
      EXPECT_EQ(rows_of(" AND rowid >= ?2 AND rowid <= ?3 ORDER BY rowid", match, lo, hi),
                expected);
      // Ranked by the index, which reads the range through a cursor of its own.
      auto ranked = rows_of(" AND rowid >= ?2 AND rowid <= ?3 ORDER BY rank", match, lo, hi);
      std::sort(ranked.begin(), ranked.end());
      EXPECT_EQ(ranked, expected);
      std::reverse(expected.begin(), expected.end());
      EXPECT_EQ(rows_of(" AND rowid BETWEEN ?2 AND ?3 ORDER BY rowid DESC", match, lo, hi),
                expected);
    }
  }
  for (const char* q : {"kitt", "kit", "stork kitt", "kitt stork", "kitt kitt", "filler stork kitt"})
    for (std::int64_t limit : {1, 7, 40, 200}) compare(q, limit);
  expect_walk();
}

// More rows than a part looks up for their size at once, half of them tied at the best score:
// the rows are taken in batches, each later one picked from the rows left once those that can
// no longer be among the best are dropped; for a prefix's words walked each on its own, the
// rows holding both words are one row. The order is that of the joined query.
TEST_P(RankedSearchTest, ManyTiedRowsGiveTheOrderOfTheJoinedQuery) {
  ASSERT_TRUE(db_.exec("BEGIN"));
  for (int i = 0; i < 3000; ++i) {
    std::string body;
    if (i % 2 == 1)
      for (int k = static_cast<int>(next() % 40); k >= 0; --k) body += "filler ";
    add_message("m" + std::to_string(i), "quillmere", "inbox",
                "2025-05-" + std::to_string(10 + next() % 20), i % 2 == 0 ? "auk" : "tern",
                body + (next() % 3 == 0 ? "terns auk" : "auk"));
  }
  ASSERT_TRUE(db_.exec("COMMIT"));
  set_walk();
  for (const char* q : {"auk", "auk ", "tern"})
    for (std::int64_t limit : {1, 30, 1100, 1600, -1}) compare(q, limit);
  expect_walk();
}

INSTANTIATE_TEST_SUITE_P(Walks, RankedSearchTest,
                         ::testing::Values(Walk::Whole, Walk::Parts, Walk::PartsEmptyLog));

// Messages changed on another connection while searches run: each search reads the index and
// the rows it returns in one state of the store, so a row it returns matches the query as the
// row stands, and a search finds every match of that state or, with a limit, as many.
TEST_F(StoreTest, SearchReadsOneStateWhileAnotherConnectionWrites) {
  constexpr int kRows = 200;
  for (int i = 0; i < kRows; ++i)
    add_message("m" + std::to_string(i), "quillmere", "inbox", "2025-03-01", "gannet");
  // Walked in parts, each of which must read the state the others read.
  spread_rowids(db_);
  auto other = open(path_, testing::test_key());
  ASSERT_TRUE(other) << other.error().chain();
  std::atomic<bool> stop{false};
  std::atomic<int> flips{0};
  std::thread writer([&] {
    // All the rows change at once, back and forth, until the searches have met enough changes.
    for (int k = 0; !stop; ++k) {
      auto r = other->execute("UPDATE messages SET subject = ?1",
                              k % 2 == 0 ? "grebe" : "gannet");
      if (!r) {
        ADD_FAILURE() << r.error().chain();
        return;
      }
      ++flips;
    }
  });
  int searches = 0, seen_changes = 0;
  const auto search_while_written = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int last = flips; seen_changes < 20 && std::chrono::steady_clock::now() < deadline;
         ++searches) {
      for (std::int64_t limit : {-1, 5}) {
        auto rows = search_messages(db_, "gannet", limit);
        ASSERT_TRUE(rows) << rows.error().chain();
        const auto size = static_cast<int>(rows->size());
        EXPECT_TRUE(size == 0 || size == (limit < 0 ? kRows : limit)) << size;
        for (const auto& row : *rows) ASSERT_EQ(row.subject, "gannet") << "search " << searches;
      }
      if (flips != last) ++seen_changes, last = flips;
    }
  };
  search_while_written();
  stop = true;
  writer.join();
  EXPECT_GE(seen_changes, 20) << "the searches met too few changes: " << searches;
  EXPECT_GT(db_.open_readers(), 0u);
}

// A store of the current version whose search index has no prefix entries, holding `n` messages
// "m0".. with subjects of a few words.
void make_store_without_prefix_entries(const std::string& path, int n) {
  testing::make_store_at(path, kCurrentVersion);
  auto db = testing::raw_open(path);
  ASSERT_TRUE(db.execute("INSERT INTO accounts(id,label,address,kind) VALUES('quillmere','Q','','quillmere')"));
  const char* words[] = {"gannet", "garnet", "grebe", "shag", "shearwater"};
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(db.execute(
        "INSERT INTO messages(id, account_id, folder_id, received_at, from_email, subject,"
        " body_plaintext) VALUES(?1, 'quillmere', 'inbox', ?2, 'a@example.org', ?3, ?4)",
        "m" + std::to_string(i), "2025-01-" + std::to_string(10 + i % 20), words[i % 5],
        std::string(words[(i + 2) % 5]) + " " + words[(i * 3) % 5]));
}

// The store's connection without the open sequence, which would finish the move at once; with
// the connection setting the index's triggers rely on (a replaced row fires the delete trigger).
Connection open_unmoved(const std::string& path) {
  auto db = testing::raw_open(path);
  EXPECT_TRUE(db.exec("PRAGMA recursive_triggers=ON;"));
  return db;
}

bool has_prefix_entries(Connection& db) {
  auto sql = testing::text_of(db, "SELECT sql FROM sqlite_master WHERE name='messages_fts'");
  return sql && sql->find("prefix=") != std::string::npos;
}

// Changes of every kind to messages the new index holds already and to ones it does not.
// `tag` names the new message.
void change_messages(Connection& db, int k, const std::string& tag) {
  const auto id = [](int i) { return "m" + std::to_string(i); };
  ASSERT_TRUE(db.execute(
      "INSERT INTO messages(id, account_id, folder_id, received_at, from_email, subject)"
      " VALUES(?1, 'quillmere', 'inbox', '2025-02-01', 'b@example.org', 'gadwall')",
      "n" + tag));
  // Content large enough to be written in place, which the triggers leave to be indexed after.
  std::string text;
  while (text.size() < kInPlaceBytes) text += "shearwater gadwall ";
  ASSERT_TRUE(set_message_content(db, "n" + tag, {text, std::nullopt, "From: b\r\n\r\nbody"}));
  ASSERT_TRUE(db.execute("UPDATE messages SET subject = subject || ' gull' WHERE id IN (?1, ?2)",
                         id(k), id(60 - k)));
  ASSERT_TRUE(db.execute("UPDATE messages SET is_read = 1 - is_read WHERE id = ?1", id(k + 1)));
  ASSERT_TRUE(db.execute("DELETE FROM messages WHERE id IN (?1, ?2)", id(2 * k + 3), id(59 - 2 * k)));
  ASSERT_TRUE(db.execute(
      "INSERT OR REPLACE INTO messages(id, account_id, folder_id, received_at, from_email, subject)"
      " VALUES(?1, 'quillmere', 'inbox', '2025-03-01', 'c@example.org', 'gannet replaced')",
      id(k + 7)));
}

TEST(StoreSearchIndex, PrefixEntriesAreAddedStepByStepWhileMessagesChange) {
  test_support::TempDir dir;
  const auto path = dir.file("user.db");
  make_store_without_prefix_entries(path, 60);
  auto db = open_unmoved(path);
  ASSERT_FALSE(has_prefix_entries(db));
  int steps = 0;
  for (bool done = false; !done;) {
    done = must(step_search_prefix_index(db, 6));
    change_messages(db, steps, std::to_string(steps));
    // The index in use stays whole and in step with the messages at every step.
    ASSERT_TRUE(search_index_ok(db)) << "after step " << steps;
    ASSERT_LT(++steps, 40);
  }
  EXPECT_GT(steps, 8);
  EXPECT_TRUE(has_prefix_entries(db));
  EXPECT_EQ(testing::count(db, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'messages_fts_next%'"), 0);
  EXPECT_TRUE(must(step_search_prefix_index(db, 4)));

  // The swapped-in index follows later changes and answers every prefix length.
  change_messages(db, 20, "last");
  EXPECT_TRUE(search_index_ok(db));
  // Of several words too (the walk of their union reads the sizes of the index swapped in).
  for (const char* q : {"g", "ga", "gad", "gadw", "gull", "shag shea", "shag gann"}) {
    std::string where;
    std::istringstream words(q);
    for (std::string w; words >> w;)
      where += std::string(where.empty() ? "" : " AND ") +
               "' ' || subject || ' ' || COALESCE(body_plaintext, '') LIKE '% " + w + "%'";
    const auto expected = testing::count(db, "SELECT count(*) FROM messages WHERE " + where);
    EXPECT_GT(expected, 0) << q;
    EXPECT_EQ(ids_of(search_messages(db, q, -1)).size(), static_cast<std::size_t>(expected)) << q;
  }
}

// With a budget the move stops once it is spent, after at least one step, and the next call goes
// on from there; meanwhile the index in use answers.
TEST(StoreSearchIndex, AnOpensBudgetMovesTheIndexOnAStepAtATime) {
  test_support::TempDir dir;
  const auto path = dir.file("user.db");
  make_store_without_prefix_entries(path, 60);
  auto db = open_unmoved(path);
  const auto found = [&] {
    auto ids = ids_of(search_messages(db, "grebe", -1));
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const auto before = found();
  ASSERT_FALSE(before.empty());
  int calls = 0;
  while (!has_prefix_entries(db)) {
    must(ensure_search_prefix_index(db, std::chrono::milliseconds(0)));
    ASSERT_TRUE(search_index_ok(db)) << "after call " << calls;
    EXPECT_EQ(found(), before);
    ASSERT_LT(++calls, 5);
  }
  EXPECT_GT(calls, 1);
  must(ensure_search_prefix_index(db, std::chrono::milliseconds(0)));
  EXPECT_TRUE(has_prefix_entries(db));
}

// A store killed at random moments of the move to prefix entries, and while it changes messages
// afterwards: after every kill the index in use is whole, and the next open finishes the move.
TEST(StoreSearchIndex, MoveToPrefixEntriesSurvivesKills) {
  test_support::TempDir dir;
  const auto path = dir.file("user.db");
  make_store_without_prefix_entries(path, 400);
  std::mt19937 rng(20261216);
  int rounds_done = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test_support::KilledWriter child([&](int out) {
      auto db = open_unmoved(path);
      for (int k = 0;; ++k) {
        auto done = step_search_prefix_index(db, 25);
        if (!done) _exit(3);
        change_messages(db, k % 25, std::to_string(round) + "-" + std::to_string(k));
        if (::testing::Test::HasFailure()) _exit(4);
        const char said = *done ? 'D' : 'S';
        if (::write(out, &said, 1) != 1) _exit(5);
      }
    });
    ASSERT_TRUE(child.started());
    // Killed only once it has made a step, so that no round is spent opening.
    pollfd first{child.out(), POLLIN, 0};
    ASSERT_EQ(::poll(&first, 1, 30'000), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30'000));
    int status = 0;
    const auto said = child.kill_and_read(&status);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    if (said.find('D') != std::string::npos) ++rounds_done;

    auto db = testing::raw_open(path);
    EXPECT_EQ(testing::text_of(db, "PRAGMA integrity_check"), "ok");
    ASSERT_TRUE(search_index_ok(db));
  }
  // The kills fell into the move, not only after it.
  EXPECT_LT(rounds_done, 12);
  auto db = open(path, testing::test_key());
  ASSERT_TRUE(db) << db.error().chain();
  EXPECT_TRUE(has_prefix_entries(*db));
  auto report = must(check_integrity(*db));
  EXPECT_TRUE(report.searchIndexOk);
  EXPECT_EQ(report.detail, "ok");
}

// A body is searched in its first kSearchTextBytes, whichever way it was written; the index and
// its integrity check agree on that, and a repair rebuilds it the same.
TEST_F(StoreTest, ABodyIsSearchedInItsStart) {
  std::string body = "kestrel  ";
  while (body.size() < kSearchTextBytes + 3) body += " é";
  ASSERT_EQ(static_cast<unsigned char>(body[kSearchTextBytes]) & 0xc0, 0x80);  // inside a character
  body += " merlin";
  add_message("whole", "quillmere", "inbox", "1", "one");
  add_message("room", "quillmere", "inbox", "2", "two");
  ASSERT_TRUE(set_message_body(db_, "whole", body));
  ASSERT_TRUE(set_message_content(db_, "room", {body, std::nullopt, "From: a\r\n\r\nx"}));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto found = ids_of(search_messages(db_, "kestrel", -1));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"room", "whole"}));
    EXPECT_TRUE(ids_of(search_messages(db_, "merlin", -1)).empty());
    EXPECT_TRUE(search_index_ok(db_));
    ASSERT_TRUE(db_.exec("INSERT INTO messages_fts(messages_fts) VALUES('rebuild');"));
  }
  ASSERT_TRUE(db_.execute("DELETE FROM messages"));
  EXPECT_TRUE(search_index_ok(db_));
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts_docsize"), 0);
}

// An index made before the word splitter (with prefix entries already) is moved to one with it.
TEST(StoreSearchIndex, AnIndexWithTheOldSplitterIsMoved) {
  test_support::TempDir dir;
  const auto path = dir.file("user.db");
  make_store_without_prefix_entries(path, 10);
  {
    auto db = open_unmoved(path);
    ASSERT_TRUE(db.exec(
        "DROP TABLE messages_fts;"
        "CREATE VIRTUAL TABLE messages_fts USING fts5(subject, from_name, from_email, preview,"
        " body_plaintext, content='messages', content_rowid='rowid', tokenize='unicode61',"
        " prefix='1 2 3');"
        "INSERT INTO messages_fts(messages_fts) VALUES('rebuild');"));
    ASSERT_TRUE(refresh_search_index_triggers(db));
    ASSERT_TRUE(db.execute(
        "INSERT INTO messages(id, account_id, folder_id, received_at, from_email, subject)"
        " VALUES('new', 'quillmere', 'inbox', '2025-02-01', 'b@example.org', 'gadwall')"));
    ASSERT_TRUE(search_index_ok(db));
  }
  auto db = open(path, testing::test_key());
  ASSERT_TRUE(db) << db.error().chain();
  EXPECT_NE(testing::text_of(*db, "SELECT sql FROM sqlite_master WHERE name='messages_fts'")
                ->find(std::string("tokenize='") + kSearchSplitter + "'"),
            std::string::npos);
  EXPECT_TRUE(search_index_ok(*db));
  EXPECT_EQ(ids_of(search_messages(*db, "gadwall", -1)), std::vector<std::string>{"new"});
  EXPECT_EQ(ids_of(search_messages(*db, "grebe", -1)).size(),
            static_cast<std::size_t>(testing::count(
                *db, "SELECT count(*) FROM messages WHERE subject || ' ' || body_plaintext LIKE"
                     " '%grebe%'")));
}

// The index's leaves, which a search reads one after the other, each fit one page of the keyed
// store (4096 bytes less the 80 of its IV and check, less the 35 a row's cell may need): a leaf
// of one byte more than a row fits takes a second page for its end.
TEST_F(StoreTest, SearchIndexLeavesFitAKeyedPage) {
  {
    auto tx = must(Transaction::begin(db_));
    std::string body;
    for (int w = 0; w < 300; ++w) body += "w" + std::to_string(w * 7919 % 1000) + " ";
    for (int i = 0; i < 300; ++i)
      add_message("m" + std::to_string(i), "quillmere", "inbox", "2025-03-01", "s", body);
    ASSERT_TRUE(tx.commit());
  }
  auto largest = db_.query_int64("SELECT max(length(block)) FROM messages_fts_data");
  ASSERT_TRUE(largest) << largest.error().chain();
  EXPECT_GT(*largest, 3000);  // full leaves
  EXPECT_LE(*largest, 4096 - 80 - 35);
}

// The first term at or after a string the index does not hold, as the search asks for the
// terms a typed word begins (the word and a byte of 1 after it): found where the string falls
// after a term whose list runs on over many leaves (the next term on a leaf of its own, or
// later on the leaf the list ends in), after the last term of a segment, and after a term of a
// list of one leaf; in segments of one commit each beside one of many rows. Every term's next
// one is that of the whole index's terms in order.
TEST_F(StoreTest, TheTermAfterALongListIsFoundInEverySegment) {
  {
    auto tx = must(Transaction::begin(db_));
    for (int i = 0; i < 6000; ++i) {
      std::string body = "plover plover ";
      if (i % 3 == 0) body += "ploverlet ";
      if (i % 500 == 0) body += "plover" + std::to_string(i) + " ";
      body += i % 2 == 0 ? "zander zander " : "quail ";
      add_message("m" + std::to_string(i), "quillmere", "inbox", "2025-06-01", "s", body);
    }
    ASSERT_TRUE(tx.commit());
  }
  for (const char* body : {"ploverm zanderling", "plovers", "zanders quail"})
    add_message(std::string("late ") + body, "quillmere", "inbox", "2025-06-02", "t", body);
  ASSERT_GT(count("SELECT count(*) FROM messages_fts_data"), 40);  // lists of many leaves
  ASSERT_TRUE(db_.exec(
      "CREATE VIRTUAL TABLE temp.terms USING fts5vocab(main, messages_fts, instance)"));
  ASSERT_TRUE(db_.exec("CREATE VIRTUAL TABLE temp.rows USING fts5vocab(main, messages_fts, row)"));
  const auto terms = must(db_.query_all("SELECT term FROM temp.rows ORDER BY term",
                                        [](Statement& s) { return s.text(0); }));
  ASSERT_GT(terms.size(), 15u);
  for (std::size_t i = 0; i < terms.size(); ++i) {
    SCOPED_TRACE(terms[i]);
    const auto next = must(db_.query_optional(
        "SELECT term FROM temp.terms WHERE term >= ?1 LIMIT 1",
        [](Statement& s) { return s.text(0); }, terms[i] + '\x01'));
    if (i + 1 < terms.size()) {
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(*next, terms[i + 1]);
    } else {
      EXPECT_FALSE(next.has_value());
    }
  }
  for (const char* q : {"plover", "zander", "ploverlet"})
    EXPECT_EQ(must(search_messages(db_, q, -1)).size(),
              static_cast<std::size_t>(count(std::string("SELECT count(*) FROM messages_fts WHERE"
                                                         " messages_fts MATCH '\"") + q + "\"*'")))
        << q;
}

TEST_F(StoreTest, TrashIsSearchableOnlyOncePurged) {
  add_message("t", "quillmere", "inbox", "1", "pelican");
  ASSERT_TRUE(db_.execute("UPDATE messages SET deleted_at='x'"));
  EXPECT_TRUE(ids_of(search_messages(db_, "pelican", 10)).empty());
  ASSERT_TRUE(db_.execute("UPDATE messages SET server_purged_at='y'"));
  EXPECT_EQ(ids_of(search_messages(db_, "pelican", 10)), (std::vector<std::string>{"t"}));
}

TEST_F(StoreTest, IntegrityCheckAndRepair) {
  auto fresh = check_integrity(db_);
  ASSERT_TRUE(fresh) << fresh.error().chain();
  EXPECT_TRUE(fresh->ok);
  EXPECT_EQ(fresh->detail, "ok");
  EXPECT_EQ(fresh->orphanRows, 0);
  EXPECT_TRUE(fresh->searchIndexOk);

  add_account("s");
  add_folder("s:inbox", "s", "inbox");
  add_folder("s:work", "s", "folder", "custom");
  add_message("w1", "s", "s:work", "1", "kittiwake");
  add_message("w2", "s", "s:work", "2");
  add_message("own", "quillmere", "gone", "3");
  ASSERT_TRUE(db_.execute("DELETE FROM folders WHERE id='s:work'"));
  auto broken = must(check_integrity(db_));
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.detail, "ok");
  EXPECT_EQ(broken.orphanRows, 3);

  // Damage the index: a message row the index never saw.
  ASSERT_TRUE(db_.exec("DROP TRIGGER messages_fts_ai;"));
  add_message("unindexed", "s", "s:inbox", "4", "fulmar");
  ASSERT_TRUE(db_.exec(
      "CREATE TRIGGER messages_fts_ai AFTER INSERT ON messages BEGIN INSERT INTO"
      " messages_fts(rowid, subject, from_name, from_email, preview, body_plaintext) VALUES"
      " (new.rowid, new.subject, new.from_name, new.from_email, new.preview,"
      " new.body_plaintext); END;"));
  EXPECT_FALSE(check_integrity(db_)->searchIndexOk);

  ASSERT_TRUE(kv_set(db_, kSyncCursorKey, "812"));
  auto refiled = repair(db_);
  ASSERT_TRUE(refiled) << refiled.error().chain();
  EXPECT_EQ(*refiled, 3u);
  EXPECT_EQ(text_of("SELECT group_concat(folder_id) FROM messages WHERE id IN ('w1','w2')"),
            "s:inbox,s:inbox");
  EXPECT_EQ(text_of("SELECT folder_id FROM messages WHERE id='own'"), "inbox");
  EXPECT_EQ(must(kv_get(db_, kSyncCursorKey)), "0");
  auto healthy = must(check_integrity(db_));
  EXPECT_TRUE(healthy.ok);
  EXPECT_TRUE(healthy.searchIndexOk);
  EXPECT_EQ(ids_of(search_messages(db_, "fulmar", 10)), (std::vector<std::string>{"unindexed"}));
}

TEST_F(StoreTest, ReplacingAMessageRowKeepsTheIndexSound) {
  add_message("m", "quillmere", "inbox", "1", "cormorant");
  // Some writer replacing the row outright instead of updating it.
  ASSERT_TRUE(db_.execute(
      "INSERT OR REPLACE INTO messages(id,account_id,folder_id,received_at,from_email,subject)"
      " VALUES('m','quillmere','inbox','2','a@example.org','shearwater')"));
  EXPECT_TRUE(search_index_ok(db_));
  EXPECT_TRUE(ids_of(search_messages(db_, "cormorant", 10)).empty());
  EXPECT_EQ(ids_of(search_messages(db_, "shearwater", 10)), (std::vector<std::string>{"m"}));
}

TEST_F(StoreTest, UsageFigures) {
  auto empty = usage(db_);
  ASSERT_TRUE(empty) << empty.error().chain();
  EXPECT_EQ(empty->totalBytes, 0);
  EXPECT_EQ(empty->retainedBytes, 0);
  EXPECT_EQ(empty->retainedFiles, 0);

  ASSERT_TRUE(db_.exec(
      "INSERT INTO files(id,headers_blob,created_at,content_ciphertext) VALUES('in','h','1',x'0102');"
      "INSERT INTO files(id,headers_blob,created_at,content_len,server_purged_at)"
      " VALUES('out','h','1',5000,'t');"
      "INSERT INTO files(id,headers_blob,created_at) VALUES('none','h','1');"
      "INSERT INTO attachments VALUES('a#0','a',0,'f','m',3,x'010203');"
      "INSERT INTO board_attachments VALUES('b','bm','f','m',4,x'01020304');"));
  add_message("m", "quillmere", "inbox", "1", "s", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
  ASSERT_TRUE(db_.execute("UPDATE messages SET body_ciphertext='cipher', server_purged_at='t'"));
  auto u = must(usage(db_));
  EXPECT_EQ(u.fileBytes, 5002);
  EXPECT_EQ(u.attachmentBytes, 3);
  EXPECT_EQ(u.messageBodyBytes, 16);  // ten two-byte characters count ten
  EXPECT_EQ(u.boardBytes, 4);
  EXPECT_EQ(u.totalBytes, 5002 + 3 + 16 + 4);
  EXPECT_EQ(u.retainedBytes, 5000 + 16);
  EXPECT_EQ(u.retainedMessages, 1);
  EXPECT_EQ(u.retainedFiles, 1);
}

}  // namespace
}  // namespace quillmere::store
