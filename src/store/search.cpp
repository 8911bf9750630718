#include "store/search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/log.hpp"
#include "base/parallel.hpp"
#include "store/kv.hpp"
#include "store/detail/mail_sql.hpp"
#include "store/detail/schema.hpp"

namespace quillmere::store {

namespace {

// The index's bm25 (k1 1.2, b 0.75, each phrase's IDF over the whole index, the column weights
// given after `keep`), computed exactly as the index computes it, for the rows that can still
// be among the `keep` best of the query; the others are left out (NULL). Each row scored is
// handed to the Matches bound as a pointer; the query asks for the rows whose value is not
// NULL, so a row left out never leaves the statement. The arguments but the first are the same
// for every row and read once.
//   qm_bm25_best(messages_fts, keep, matches, w_subject, w_from_name, w_from_email, w_preview,
//                w_body)
// A row's score needs its size in tokens, one lookup in the index's size table per row. A row
// whose score could not beat the keep-th best met so far even at the smallest size its matches
// allow (in each column the offset of its last match plus one) is left out without that
// lookup; with a phrase found all through a row (a letter or two, a common word), that size is
// close to the row's own. A row scored but not as good as the keep-th best is left out too.
// A keep of 0 or less scores every row.
//
// A query of one phrase (or of the words of one prefix, scored as that prefix) is not scored on
// the walk: the function gathers the rows with what their score needs but their size, and
// counts them; they are scored a batch at a time (kBatchRows, or once the walk of the part is
// over), best least size first (see Candidates), so that only the rows that can still be among
// the best are looked up for their size, not every row that could beat the best met so far in
// the index's order; and once a batch is scored, a row whose score at its least size could not
// beat the best so far is not gathered. The phrase's rows are not counted beforehand (a second
// walk of every match, as long as the query's own for a short prefix): each score is that of
// the phrase's IDF taken as 1 (-x for bm25's -idf * x), which final_score() turns into bm25's
// once the parts' counts are summed. As the IDF is the same positive factor for every row, the
// rows kept and left out are the same.
// A query of more than one phrase is not run as written (see Candidates): the function then
// scores nothing but gathers what each row's score needs.
// A row's weighted count of each phrase is summed over the phrase's own instances (walked on its
// position list, in the order bm25 adds them), not over the query's merged and sorted list of
// every phrase's instances, which the index would build for each row.
constexpr const char* kBestRankFunction = "qm_bm25_best";
constexpr const char* kMatchesType = "qm_bm25_matches";

struct Scored {
  double score;
  std::int64_t rowid;
};

// A query of more than one phrase is walked as the union of its phrases rather than as their
// intersection plus one walk of each phrase to count its rows for the IDF, which walked the
// prefix's list (a merge of every term it stands for, built anew for each walk) twice. On the
// union walk each phrase's rows are counted (its IDF, to the bit), and the rows holding every
// phrase (the intersection's rows) are kept with what their score needs but the IDFs and their
// size; they are scored once the walk is over (rank_candidates()). A query of one phrase has
// each of its rows gathered so.
struct Candidates {
  std::vector<sqlite3_int64> hits;  // of each phrase, the rows holding it
  std::vector<std::int64_t> rowid;
  std::vector<int> least;  // the smallest size the row's matches allow
  std::vector<double> freq;  // each phrase's weighted count, a row after the other
  sqlite3_int64 rows = 0;  // in the index
  double avgdl = 0;
  // Of one word of a prefix walked on its own (Matches::lasts): of each row, the offset of its
  // last match in each column, a row after the other.
  std::vector<int> last;
};

class BestScores;

// What one run of the query hands back.
struct Matches {
  std::vector<Scored> scored;
  bool left_out = false;
  // Set by the caller: the query is the union of the phrases, and the rows holding all of them
  // are gathered in `candidates` instead of scored.
  bool gather = false;
  // Set by the function: the query is of one phrase, and each of its rows is gathered in
  // `candidates`.
  bool each = false;
  // Set by the caller: the offsets of each row's last matches are gathered too.
  bool lasts = false;
  // Set by the caller, of a query of one phrase gathered a batch at a time: the best scores of
  // the batches scored so far. A row that could not beat them is not gathered.
  BestScores* best = nullptr;
  Candidates candidates;
  // Set by the caller: the query is one of the words a prefix begins, whose rows are summed
  // with the other words' and scored as that prefix (see prefix_as_words()).
  bool alternatives = false;
};

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// bm25 of a row of `size` tokens from each phrase's IDF and weighted count, with the index's
// own arithmetic. Each step is monotonic in the size, rounding included: a smaller size never
// scores worse.
double bm25_at(const double* idf, const double* freq, std::size_t phrases, double size,
               double avgdl) {
  double score = 0.0;
  for (std::size_t i = 0; i < phrases; ++i) {
    const double f = freq[i];
    score += idf[i] * ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB + kB * size / avgdl)));
  }
  return -1.0 * score;
}

// The best `keep` scores met so far, the worst of them on top (a smaller score is better).
// A keep of 0 or less keeps none and beats nothing.
class BestScores {
 public:
  explicit BestScores(sqlite3_int64 keep) : keep_(keep) {}
  sqlite3_int64 keep() const { return keep_; }
  bool full() const { return keep_ > 0 && kept_.size() >= static_cast<std::size_t>(keep_); }
  // With a margin far above the rounding of either sum: a row that might tie with the keep-th
  // best is scored and handed back.
  bool beaten(double score) const {
    if (!full()) return false;
    const double worst = kept_.front();
    return score > worst + 1e-9 * std::max(1.0, std::fabs(worst));
  }
  void add(double score) {
    if (keep_ <= 0) return;
    if (!full()) {
      kept_.push_back(score);
      std::push_heap(kept_.begin(), kept_.end());
    } else if (score < kept_.front()) {
      std::pop_heap(kept_.begin(), kept_.end());
      kept_.back() = score;
      std::push_heap(kept_.begin(), kept_.end());
    }
  }

 private:
  sqlite3_int64 keep_;
  std::vector<double> kept_;
};

struct BestRank {
  std::vector<int> phrase;  // the query's phrases scored, by number (those holding a token)
  // The phrase is one of the words of a prefix, walked on its own: its counts are summed with
  // the other words' (join_words()).
  bool alternatives = false;
  std::vector<double> idf;
  std::vector<double> freq;
  std::vector<double> weight;  // of each column
  // Every weight a whole number small enough that a phrase's weighted count, the weight added
  // once per instance, is exactly the weight times the column's count of instances.
  bool whole_weights = true;
  std::vector<int> last;  // of each column, the offset of the row's last match (-1: none)
  std::vector<int> count;  // of each column, a phrase's instances in the row
  double avgdl = 0;
  // The function's arguments that are the same for every row, read at its first.
  Matches* matches = nullptr;
  BestScores best{0};
};

// The index's IDF of a phrase found in `hits` of `rows` rows.
double phrase_idf(sqlite3_int64 rows, sqlite3_int64 hits) {
  double idf = std::log((static_cast<double>(rows) - static_cast<double>(hits) + 0.5) /
                        (static_cast<double>(hits) + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

// bm25 of a one-phrase query from its score given with the IDF taken as 1, with the same
// arithmetic as the function's own sum, so to the bit.
double final_score(double idf, double deferred_score) {
  const double x = -deferred_score;
  double score = 0.0;
  score += idf * x;
  return -1.0 * score;
}

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* n) {
  ++*static_cast<sqlite3_int64*>(n);
  return SQLITE_OK;
}

int best_rank_data(const Fts5ExtensionApi* api, Fts5Context* fts, int n, sqlite3_value** args,
                   BestRank** out) {
  auto* p = static_cast<BestRank*>(api->xGetAuxdata(fts, 0));
  if (p != nullptr) {
    *out = p;
    return SQLITE_OK;
  }
  auto data = std::make_unique<BestRank>();
  data->best = BestScores(n > 0 ? sqlite3_value_int64(args[0]) : 0);
  data->matches =
      n > 1 ? static_cast<Matches*>(sqlite3_value_pointer(args[1], kMatchesType)) : nullptr;
  const bool gather = data->matches != nullptr && data->matches->gather;
  data->alternatives = data->matches != nullptr && data->matches->alternatives && !gather;
  // A phrase of no token is no part of an intersection of phrases (the index drops it), but is
  // one of a union's (matching no row).
  for (int i = 0; i < api->xPhraseCount(fts); ++i)
    if (!gather || api->xPhraseSize(fts, i) > 0) data->phrase.push_back(i);
  const int phrases = static_cast<int>(data->phrase.size());
  data->idf.resize(static_cast<std::size_t>(phrases));
  data->freq.resize(static_cast<std::size_t>(phrases));
  for (int col = 0; col < api->xColumnCount(fts); ++col)
    data->weight.push_back(n - 2 > col ? sqlite3_value_double(args[2 + col]) : 1.0);
  for (double w : data->weight)
    if (!(std::fabs(w) <= 1 << 20) || w != std::trunc(w)) data->whole_weights = false;
  // The words' counts are summed in another order than the prefix's instances: exact only with
  // whole weights.
  if (data->alternatives && (!data->whole_weights || phrases != 1)) return SQLITE_MISUSE;
  data->last.resize(data->weight.size());
  data->count.resize(data->weight.size());
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  data->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  if (gather || (phrases == 1 && data->matches != nullptr)) {
    data->matches->each = !gather;
    data->idf[0] = 1.0;  // the IDF taken as 1 (see final_score())
    auto& c = data->matches->candidates;
    c.hits.assign(static_cast<std::size_t>(phrases), 0);
    c.rows = rows;
    c.avgdl = data->avgdl;
  } else {
    for (int i = 0; i < phrases; ++i) {
      sqlite3_int64 hits = 0;
      rc = api->xQueryPhrase(fts, i, &hits, count_row);
      if (rc != SQLITE_OK) return rc;
      data->idf[static_cast<std::size_t>(i)] = phrase_idf(rows, hits);
    }
  }
  p = data.release();
  rc = api->xSetAuxdata(fts, p, [](void* d) { delete static_cast<BestRank*>(d); });
  if (rc != SQLITE_OK) return rc;  // the index has freed it
  *out = p;
  return SQLITE_OK;
}

// One number of a position list, as the index writes it (the library's varint, of at most 32
// bits here).
inline const unsigned char* read_varint(const unsigned char* p, int& v) {
  if (p[0] < 0x80) {
    v = p[0];
    return p + 1;
  }
  std::uint32_t x = 0;
  for (int i = 0; i < 9; ++i) {
    x = (x << 7) | (p[i] & 0x7fu);
    if ((p[i] & 0x80) == 0) {
      v = static_cast<int>(x);
      return p + i + 1;
    }
  }
  v = static_cast<int>(x);
  return p + 9;
}

// Each scored phrase's weighted count in the row, summed over the phrase's instances in the
// order the index's own bm25 adds them; and in each column the offset of the last one.
// A row of a short prefix holds dozens of instances: after the first, which xPhraseFirst gives,
// they are read here from the position list the iterator walks (the bytes xPhraseNext reads:
// a 1 and a column number starts a column, any other number is the offset's step plus 2)
// rather than with a call each.
int phrase_counts(const Fts5ExtensionApi* api, Fts5Context* fts, BestRank& data) {
  int* const last = data.last.data();
  int* const count = data.count.data();
  const int columns = static_cast<int>(data.last.size());
  std::fill(last, last + columns, -1);
  const std::size_t phrases = data.phrase.size();
  for (std::size_t i = 0; i < phrases; ++i) {
    std::fill(count, count + columns, 0);
    Fts5PhraseIter it;
    int col = 0, off = 0;
    int rc = api->xPhraseFirst(fts, data.phrase[i], &it, &col, &off);
    if (rc != SQLITE_OK) return rc;
    if (col >= 0) {
      if (col >= columns) return SQLITE_CORRUPT;
      // Kept apart from the variables the call was handed, so that they stay in registers.
      int c = col, o = off;
      int n = 1;  // in the column
      const unsigned char* p = it.a;
      const unsigned char* const end = it.b;
      while (p < end) {
        int v = 0;
        p = read_varint(p, v);
        if (v == 1) {
          count[c] += n;
          last[c] = std::max(last[c], o);
          p = read_varint(p, c);
          if (c < 0 || c >= columns) return SQLITE_CORRUPT;
          p = read_varint(p, v);
          o = 0;
          n = 0;
        }
        o += v - 2;
        ++n;
      }
      count[c] += n;
      last[c] = std::max(last[c], o);
    }
    double f = 0.0;
    for (int c = 0; c < columns; ++c) {
      const double w = data.weight[static_cast<std::size_t>(c)];
      if (data.whole_weights)
        f += static_cast<double>(count[c]) * w;
      else
        for (int k = 0; k < count[c]; ++k) f += w;
    }
    data.freq[i] = f;
  }
  return SQLITE_OK;
}

int least_size(const BestRank& data) {
  int least = 0;
  for (int l : data.last) least += l + 1;
  return least;
}

// A row of the union of the phrases: counted for each phrase it holds, and kept when it holds
// them all. Never handed back.
void gather_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx,
                BestRank& data) {
  auto& c = data.matches->candidates;
  bool all = !data.phrase.empty();
  for (std::size_t i = 0; i < data.phrase.size(); ++i) {
    Fts5PhraseIter it;
    int col = 0, off = 0;
    int rc = api->xPhraseFirst(fts, data.phrase[i], &it, &col, &off);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    if (col >= 0)
      ++c.hits[i];
    else
      all = false;
  }
  if (all) {
    int rc = phrase_counts(api, fts, data);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    c.rowid.push_back(api->xRowid(fts));
    c.least.push_back(least_size(data));
    c.freq.insert(c.freq.end(), data.freq.begin(), data.freq.end());
  }
  sqlite3_result_null(ctx);
}

// The rows of a query of one phrase gathered before they are scored (walk_part()): after the
// first batch, a row is gathered only if it could beat the best scores met so far.
constexpr std::size_t kBatchRows = 1024;

// A row of a query of one phrase: kept with what its score needs but its size, unless its score
// at the least size its matches allow could not beat the best of the batches scored so far.
// Handed back (a value not NULL) when a batch is full, to be scored before the walk goes on.
void gather_each_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx,
                     BestRank& data) {
  Matches& m = *data.matches;
  auto& c = m.candidates;
  int rc = phrase_counts(api, fts, data);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  ++c.hits[0];
  const int least = least_size(data);
  if (m.best != nullptr && m.best->full() &&
      m.best->beaten(
          bm25_at(data.idf.data(), data.freq.data(), 1, static_cast<double>(least), data.avgdl))) {
    m.left_out = true;
    return sqlite3_result_null(ctx);
  }
  c.rowid.push_back(api->xRowid(fts));
  c.least.push_back(least);
  c.freq.push_back(data.freq[0]);
  if (m.lasts) c.last.insert(c.last.end(), data.last.begin(), data.last.end());
  if (m.best != nullptr && c.rowid.size() >= kBatchRows) return sqlite3_result_int(ctx, 1);
  sqlite3_result_null(ctx);
}

void best_rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n,
               sqlite3_value** args) {
  BestRank* data = nullptr;
  int rc = best_rank_data(api, fts, n, args, &data);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  Matches* const matches = data->matches;
  if (matches != nullptr && matches->gather) return gather_row(api, fts, ctx, *data);
  if (matches != nullptr && matches->each) return gather_each_row(api, fts, ctx, *data);
  rc = phrase_counts(api, fts, *data);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  const auto score_at = [&](double size) {
    return bm25_at(data->idf.data(), data->freq.data(), data->idf.size(), size, data->avgdl);
  };
  auto& best = data->best;
  const auto leave_out = [&] {
    if (matches != nullptr) matches->left_out = true;
    sqlite3_result_null(ctx);
  };
  if (best.full() && best.beaten(score_at(static_cast<double>(least_size(*data)))))
    return leave_out();
  int size = 0;
  rc = api->xColumnSize(fts, -1, &size);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  const double score = score_at(static_cast<double>(size));
  if (best.beaten(score)) return leave_out();
  best.add(score);
  if (matches != nullptr) matches->scored.push_back({score, api->xRowid(fts)});
  sqlite3_result_double(ctx, score);
}

// Adds the function to the connection's index functions.
Result<void> add_best_rank(Connection& db) {
  fts5_api* api = QM_TRY(search_index_api(db));
  int rc = api->xCreateFunction(api, kBestRankFunction, nullptr, best_rank, nullptr);
  if (rc != SQLITE_OK) return fail(db.last_error(rc));
  return {};
}

bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace

std::string search_too_long_text() {
  return fmt::format("search query too long: at most {} words and {} bytes", kSearchMaxWords,
                     kSearchMaxBytes);
}

Result<std::string> build_match_expression(std::string_view query) {
  if (query.size() > kSearchMaxBytes) return fail(search_too_long_text());
  std::vector<std::string> words;
  std::string word;
  bool keep = false;
  auto flush = [&] {
    if (!word.empty() && keep) words.push_back("\"" + word + "\"");
    word.clear();
    keep = false;
  };
  const auto* s = reinterpret_cast<const std::uint8_t*>(query.data());
  const auto n = static_cast<std::int32_t>(query.size());
  std::int32_t i = 0;
  while (i < n) {
    std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      flush();
      continue;
    }
    if (c >= 0 && is_alphanumeric(c)) keep = true;
    if (c == '"')
      word += ' ';
    else
      word.append(query.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  flush();
  if (words.size() > kSearchMaxWords) return fail(search_too_long_text());
  std::string out;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k != 0) out += ' ';
    out += words[k];
  }
  if (!out.empty()) out += '*';
  return out;
}

// Ranking needs only the index; the message rows are needed only for the rows returned. So the
// matches are first scored on the index alone, in the index's own order, then taken best first
// from a heap (only as many as the limit needs, never a sort of every match), their dates looked
// up until the limit is reached, and only the messages taken read whole. Messages of equal score
// are all dated and taken newest first, which gives exactly the order of
//   SELECT ... FROM messages m JOIN messages_fts f ON f.rowid = m.rowid
//   WHERE messages_fts MATCH ?1 AND (m.deleted_at IS NULL OR m.server_purged_at IS NOT NULL)
//   ORDER BY bm25(messages_fts, 10.0, 4.0, 4.0, 2.0, 1.0), m.received_at DESC LIMIT ?2
// without reading a message row for every match.
//
// The scores are bm25's own, left out (qm_bm25_best) for the rows that cannot be among the
// `limit` best matches: every row scoring as well as the limit-th best is scored. When messages
// in the trash took places among those and fewer than `limit` rows are left, the query runs
// again with every row scored.
namespace {

// Whether the query's last word ends in a prefix one letter longer than the longest the index
// keeps entries for (counted in letters and digits after the word's last other sign, as the
// index's tokenizer splits it; a miscount costs time, not results). Such a prefix's list is a
// merge of the lists of every term it stands for (a few dozen), built anew by each walk: the
// walk of the union saves one, which costs more than the union's rows cost (each row of any
// phrase is looked at, not only the rows of them all). A shorter prefix's list is read as it is
// stored; a longer one stands for few terms, often one word, whose second walk costs less than
// the union's rows when the words are common.
// The longest prefix, in characters, the index keeps entries for.
constexpr std::size_t longest_prefix_entry() {
  std::size_t longest = 0, n = 0;
  for (char c : kSearchIndexPrefixes) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + static_cast<std::size_t>(c - '0');
      longest = std::max(longest, n);
    } else {
      n = 0;
    }
  }
  return longest;
}

bool prefix_is_merged(const std::string& match) {
  if (match.empty() || match.back() != '*') return false;
  const std::size_t longest = longest_prefix_entry();
  // `"word"*`: the last word is after the last quote but one.
  const auto end = match.rfind('"');
  if (end == std::string::npos || end == 0) return false;
  const auto start = match.rfind('"', end - 1);
  if (start == std::string::npos) return false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(match.data());
  auto i = static_cast<std::int32_t>(start + 1);
  const auto stop = static_cast<std::int32_t>(end);
  std::size_t letters = 0;
  while (i < stop) {
    UChar32 c = 0;
    U8_NEXT(s, i, stop, c);
    letters = c >= 0 && is_alphanumeric(c) ? letters + 1 : 0;
  }
  return letters == longest + 1;
}

// The tokens the index's word splitter makes of a query's phrase (as it splits the phrases of
// a query, the last one a prefix), those at a place of their own.
Result<std::vector<std::string>> query_tokens(Connection& db, std::string_view phrase) {
  fts5_api* api = QM_TRY(search_index_api(db));
  void* user = nullptr;
  fts5_tokenizer methods{};
  int rc = api->xFindTokenizer(api, kSearchSplitter, &user, &methods);
  if (rc != SQLITE_OK) return fail(db.last_error(rc));
  Fts5Tokenizer* splitter = nullptr;
  rc = methods.xCreate(user, nullptr, 0, &splitter);
  if (rc != SQLITE_OK) return fail(db.last_error(rc));
  std::vector<std::string> tokens;
  rc = methods.xTokenize(splitter, &tokens, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX,
                         phrase.data(), static_cast<int>(phrase.size()),
                         [](void* out, int flags, const char* token, int n, int, int) {
                           if ((flags & FTS5_TOKEN_COLOCATED) == 0)
                             static_cast<std::vector<std::string>*>(out)->emplace_back(
                                 token, static_cast<std::size_t>(n));
                           return SQLITE_OK;
                         });
  methods.xDelete(splitter);
  if (rc != SQLITE_OK) return fail(db.last_error(rc));
  return tokens;
}

// A query's expression as it is walked; `alternatives` when it is walked as the words of one
// prefix, each on its own, to be scored as that prefix.
struct Expression {
  std::string match;
  bool alternatives = false;
  std::vector<std::string> words;  // with alternatives, each phrase
};

// The most words a prefix is searched as (see prefix_as_words()), on a walk split in parts and
// on one in a single part. A word's rows can be left out as they are met only once all of its
// words are walked: a single part, walked over every row, gathers them all; a prefix's merged
// list is built whole by each part, and a part of a split walk has few rows to gather.
constexpr std::size_t kPrefixWords = 64;
constexpr std::size_t kPrefixWordsOnePart = 32;

// A prefix longer than those the index keeps entries for stands for every term it begins, and
// its list is their lists merged into one, built whole by each walk (by each part of a split
// one) before the walk can start: a common word's list is copied so, all of it, even by a part
// of a few of its rows. A prefix that begins no term but itself (most often a whole word typed)
// has that term's list as its own, read where it is stored: the query is then run with the word
// as a whole word, which finds the same rows with the same instances, so the same scores.
// A query of that one prefix alone, beginning at most `most` terms, is run as those terms,
// each walked on its own: each term's list is read where it is stored, by the part's rowids,
// nothing merged. A row holds each of its instances of the prefix as an instance of one of the
// terms (the splitter puts one token at a place), so the sum of the terms' counts is the
// prefix's count, the last of their offsets its last, and a row holding any of them a row of
// the prefix: the scores are the same (the counts are summed as whole numbers, exact in any
// order). A whole word typed at a million messages begins some 35-60 terms (the longer words,
// and the starts of words that a message's preview cuts); each term's walk costs a few reads.
// Read in the search's transaction: the terms are those of the state it reads.
Result<Expression> prefix_as_words(Connection& db, const std::string& match, std::size_t most) {
  if (match.size() < 3 || !match.ends_with("\"*")) return Expression{match};
  const auto end = match.size() - 2;
  const auto start = match.rfind('"', end - 1);
  if (start == std::string::npos) return Expression{match};
  const auto tokens =
      QM_TRY(query_tokens(db, std::string_view(match).substr(start + 1, end - start - 1)));
  if (tokens.empty()) return Expression{match};
  const std::string& token = tokens.back();
  std::size_t chars = 0;
  for (unsigned char c : token) chars += (c & 0xc0) != 0x80 ? 1 : 0;
  if (chars <= longest_prefix_entry()) return Expression{match};
  // The terms from the token on that it begins: the token itself and the token and one more
  // byte or more, of which the first is at least 1 and, in UTF-8, at most 0xf4.
  static constexpr std::string_view kSql =
      "SELECT term FROM temp.qm_search_terms WHERE term >= ?1 AND term <= ?2 LIMIT 1";
  auto prepared = db.prepare(kSql);
  if (!prepared) {
    // A connection that has not searched yet: the index's list of terms (read a term at a
    // time, never counted) is set up once per connection.
    QM_TRY(db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.qm_search_terms"
                   " USING fts5vocab(main, messages_fts, instance);"));
    prepared = db.prepare(kSql);
  }
  auto next = QM_TRY(std::move(prepared));
  const bool alone = start == 0;
  // Only the token itself, or no term at all, is looked for when the query has other phrases.
  const std::size_t wanted = alone && tokens.size() == 1 ? most + 1 : 2;
  std::vector<std::string> terms;
  std::string from = token;
  while (terms.size() < wanted) {
    next.reset();
    QM_TRY(next.bind(1, from));
    QM_TRY(next.bind(2, token + '\xf5'));
    if (!QM_TRY(next.step())) break;
    terms.push_back(QM_TRY(next.text(0)));
    from = terms.back() + '\x01';
  }
  const bool longer = terms.size() > 1 || (terms.size() == 1 && terms[0] != token);
  if (!longer) return Expression{match.substr(0, match.size() - 1)};
  if (terms.size() > most || wanted <= most) return Expression{match};
  Expression out{match, true, {}};
  for (const auto& t : terms) {
    // A term the splitter would not read back as itself is left to the prefix.
    const auto again = QM_TRY(query_tokens(db, t));
    if (again.size() != 1 || again[0] != t || t.find('"') != std::string::npos)
      return Expression{match};
    out.words.push_back('"' + t + '"');
  }
  return out;
}

// The query's phrases joined by OR instead of side by side, when it has more than one. The
// phrases are quoted and hold no quote, so a quote, a space and a quote are found only between
// two of them.
std::optional<std::string> union_expression(const std::string& match) {
  constexpr std::string_view kBetween = "\" \"";
  if (match.find(kBetween) == std::string::npos) return std::nullopt;
  std::string out;
  std::size_t from = 0;
  for (auto at = match.find(kBetween); at != std::string::npos; at = match.find(kBetween, from)) {
    out.append(match, from, at - from);
    out += "\" OR \"";
    from = at + kBetween.size();
  }
  out.append(match, from);
  return out;
}

// A row's size in tokens, as the index keeps it: the size of each column, a varint after the
// other.
Result<int> row_size(Statement& sizes, std::int64_t rowid) {
  sizes.reset();
  QM_TRY(sizes.bind(1, rowid));
  if (!QM_TRY(sizes.step()))
    return fail(Error::database(SQLITE_CORRUPT, "search index: no size for a row it holds"));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(sizes.handle(), 0));
  const int n = sqlite3_column_bytes(sizes.handle(), 0);
  int total = 0, at = 0;
  while (at < n) {
    std::uint32_t v = 0;
    int bytes = 0;
    for (;;) {
      if (at >= n || bytes == 5)
        return fail(Error::database(SQLITE_CORRUPT, "search index: a row's size is damaged"));
      const std::uint8_t byte = p[at++];
      ++bytes;
      v = (v << 7) | (byte & 0x7f);
      if ((byte & 0x80) == 0) break;
    }
    total += static_cast<int>(v);
  }
  return total;
}

// The gathered rows, scored as qm_bm25_best scores them and with the same rows left out, the
// best least size first: a row is looked up for its size only while its score at the least
// size could still be among the best kept in `best`. The rows are taken in batches, each the best of
// those left (picked, then sorted), four times as many each time: a search of a common word
// looks up a few thousand rows of each part, and picking them is cheaper than a heap of every
// row (each taken off it a walk down its height through memory).
Result<void> rank_candidates(Connection& db, const Candidates& c, const std::vector<double>& idf,
                             Matches& m, BestScores& best) {
  const std::size_t phrases = idf.size();
  const std::size_t count = c.rowid.size();
  if (count == 0) return {};
  const auto score_at = [&](std::size_t row, double size) {
    return bm25_at(idf.data(), c.freq.data() + row * phrases, phrases, size, c.avgdl);
  };
  std::vector<std::pair<double, std::uint32_t>> order(count);  // the least score, the row
  for (std::size_t r = 0; r < count; ++r)
    order[r] = {score_at(r, static_cast<double>(c.least[r])), static_cast<std::uint32_t>(r)};
  const auto better = [](const auto& a, const auto& b) { return a.first < b.first; };
  auto sizes = QM_TRY(db.prepare("SELECT sz FROM messages_fts_docsize WHERE id = ?1"));
  auto batch = static_cast<std::ptrdiff_t>(std::max<sqlite3_int64>(1024, 4 * best.keep()));
  auto end = order.end();
  for (auto from = order.begin(); from != end; batch *= 4) {
    if (from != order.begin()) {
      // The rows left whose least score is beaten already stay beaten (the keep-th best only
      // gets better): only the others, the first of the rows left in order, are picked from.
      const auto kept =
          std::partition(from, end, [&](const auto& o) { return !best.beaten(o.first); });
      if (kept != end) m.left_out = true;
      end = kept;
      if (from == end) break;
    }
    const auto to = end - from > batch ? from + batch : end;
    if (to != end) std::nth_element(from, to, end, better);
    std::sort(from, to, better);
    for (; from != to; ++from) {
      const auto [least, r] = *from;
      // Every row left has a least score as bad.
      if (best.beaten(least)) {
        m.left_out = true;
        return {};
      }
      const int size = QM_TRY(row_size(sizes, c.rowid[r]));
      const double score = score_at(r, static_cast<double>(size));
      if (best.beaten(score)) {
        m.left_out = true;
        continue;
      }
      best.add(score);
      m.scored.push_back({score, c.rowid[r]});
    }
  }
  return {};
}

// A part of the walk: the matches of the rowids from `first` to `last`.
struct Part {
  std::int64_t first = std::numeric_limits<std::int64_t>::min();
  std::int64_t last = std::numeric_limits<std::int64_t>::max();
};

// The gathered rows of a query of one phrase scored, with the IDF taken as 1, and let go.
Result<void> rank_gathered(Connection& db, Matches& m) {
  auto& c = m.candidates;
  QM_TRY(rank_candidates(db, c, {1.0}, m, *m.best));
  c.rowid.clear();
  c.least.clear();
  c.freq.clear();
  return {};
}

// The scoring query on the rows of `part`, its results handed to `m`.
Result<void> run_walk(Connection& db, Statement& scored, const std::string& expression,
                      std::int64_t keep, Part part, Matches& m) {
  scored.reset();
  QM_TRY(scored.bind(1, expression));
  QM_TRY(scored.bind(2, keep));
  QM_TRY(scored.bind(4, part.first));
  QM_TRY(scored.bind(5, part.last));
  if (sqlite3_bind_pointer(scored.handle(), 3, &m, kMatchesType, nullptr) != SQLITE_OK)
    return fail(Error::database(SQLITE_ERROR, "search: bind the matches"));
  // The rows scored are handed to `m`; a row is stepped onto only when a batch of them is
  // gathered.
  while (QM_TRY(scored.step())) QM_TRY(rank_gathered(db, m));
  return {};
}

// The rows of each word of a prefix, each walked on its own, as the rows of the prefix: a row
// holding several of the words is one row, its counts summed (whole numbers: exact) and the
// last offsets the last of them. Walking the words OR'd looks at every word for every row; on
// its own each word's list is only read, and a prefix's words are mostly rare but for one.
void join_words(std::vector<Candidates>& words, Candidates& out) {
  std::erase_if(words, [](const Candidates& w) { return w.hits.empty(); });
  if (words.empty()) return;
  const auto largest = std::max_element(
      words.begin(), words.end(),
      [](const auto& a, const auto& b) { return a.rowid.size() < b.rowid.size(); });
  std::swap(*largest, words.front());
  Candidates& big = words.front();
  const std::size_t columns = big.last.size() / std::max<std::size_t>(1, big.rowid.size());
  // The rows of the other words, in rowid order: word, row.
  std::vector<std::pair<std::int64_t, std::pair<std::uint32_t, std::uint32_t>>> rest;
  for (std::size_t w = 1; w < words.size(); ++w)
    for (std::size_t r = 0; r < words[w].rowid.size(); ++r)
      rest.push_back(
          {words[w].rowid[r], {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(r)}});
  std::sort(rest.begin(), rest.end());
  out.rows = big.rows;
  out.avgdl = big.avgdl;
  out.rowid.reserve(big.rowid.size() + rest.size());
  out.least.reserve(big.rowid.size() + rest.size());
  out.freq.reserve(big.rowid.size() + rest.size());
  std::vector<int> last(columns);
  std::size_t b = 0, o = 0;
  while (b < big.rowid.size() || o < rest.size()) {
    const std::int64_t rowid =
        o == rest.size() || (b < big.rowid.size() && big.rowid[b] <= rest[o].first) ? big.rowid[b]
                                                                                    : rest[o].first;
    if (b < big.rowid.size() && big.rowid[b] == rowid &&
        (o == rest.size() || rest[o].first != rowid)) {
      out.rowid.push_back(rowid);
      out.least.push_back(big.least[b]);
      out.freq.push_back(big.freq[b]);
      ++b;
      continue;
    }
    std::fill(last.begin(), last.end(), -1);
    double f = 0.0;
    const auto add = [&](const Candidates& w, std::size_t r) {
      f += w.freq[r];
      for (std::size_t c = 0; c < columns; ++c)
        last[c] = std::max(last[c], w.last[r * columns + c]);
    };
    if (b < big.rowid.size() && big.rowid[b] == rowid) add(big, b++);
    for (; o < rest.size() && rest[o].first == rowid; ++o)
      add(words[rest[o].second.first], rest[o].second.second);
    int least = 0;
    for (int l : last) least += l + 1;
    out.rowid.push_back(rowid);
    out.least.push_back(least);
    out.freq.push_back(f);
  }
  out.hits.assign(1, static_cast<sqlite3_int64>(out.rowid.size()));
}

// The scoring query on the rows of `part`, its results handed to `m`; with `words`, the words
// of a prefix, each walked on its own, whose rows are scored as the prefix's.
Result<void> walk_part(Connection& db, const std::string& expression, bool gather,
                       std::span<const std::string> words, std::int64_t keep, Part part,
                       Matches& m) {
  static constexpr std::string_view kSql =
      "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1"
      " AND rowid >= ?4 AND rowid <= ?5"
      " AND qm_bm25_best(messages_fts, ?2, ?3, 10.0, 4.0, 4.0, 2.0, 1.0) IS NOT NULL";
  auto prepared = db.prepare(kSql);
  if (!prepared) {
    // A connection that has not searched yet: the function is added once per connection.
    QM_TRY(add_best_rank(db));
    prepared = db.prepare(kSql);
  }
  auto scored = QM_TRY(std::move(prepared));
  m.gather = gather;
  // Of a query of one phrase, on the part's own connection and thread.
  BestScores best(keep);
  if (!gather) m.best = &best;
  if (words.empty()) {
    QM_TRY(run_walk(db, scored, expression, keep, part, m));
  } else {
    std::vector<Candidates> lists(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
      // Scored as a prefix's word: with whole weights only, of which the sums are exact.
      Matches one;
      one.alternatives = true;
      one.lasts = true;
      QM_TRY(run_walk(db, scored, words[i], keep, part, one));
      lists[i] = std::move(one.candidates);
    }
    join_words(lists, m.candidates);
    m.each = !m.candidates.hits.empty();
  }
  if (m.each) QM_TRY(rank_gathered(db, m));
  m.best = nullptr;
  return {};
}

// The matches of every part as those of one walk over all of them. Each part kept its own
// `keep` best, among which are all of its rows that are among the `keep` best of all; a row
// any part left out scores worse than the keep-th best of that part, so worse than the
// keep-th best of all. The counts of rows are summed; the index's size is the same in each.
// The rows a part of a query of one phrase gathered are scored already, not handed on.
Matches join_parts(std::vector<Matches>& parts) {
  Matches out = std::move(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto& p = parts[i];
    out.left_out = out.left_out || p.left_out;
    out.scored.insert(out.scored.end(), p.scored.begin(), p.scored.end());
    // A part without a match never ran the function, which sets this.
    out.each = out.each || p.each;
    auto& c = out.candidates;
    const auto& pc = p.candidates;
    if (pc.hits.empty()) continue;
    if (c.hits.empty()) {
      c.hits.assign(pc.hits.size(), 0);
      c.rows = pc.rows;
      c.avgdl = pc.avgdl;
    }
    for (std::size_t k = 0; k < c.hits.size(); ++k) c.hits[k] += pc.hits[k];
    if (p.each) continue;
    c.rowid.insert(c.rowid.end(), pc.rowid.begin(), pc.rowid.end());
    c.least.insert(c.least.end(), pc.least.begin(), pc.least.end());
    c.freq.insert(c.freq.end(), pc.freq.begin(), pc.freq.end());
  }
  return out;
}

// The walk of a large index is split over rowid ranges, each walked on a connection of its own
// (Connection::readers) on a thread of its own, all reading the state of the store the search
// reads (a snapshot of it), the first on the search's own connection. Up to 16 parts, never
// more than the cores the process may run on: at a million messages a common word's or a few
// letters' walk takes a part of 62,500 rows some 30 ms (with 8 parts of 125,000 rows the
// slowest searches took 50-65 ms); but each part reads the start of the index's lists again
// and keeps a page cache of its own (kReaderPageCacheKiB, filled only by what the part reads).
// A part of fewer rows than kRowsPerPart is not worth its thread.
constexpr std::size_t kSearchParts = 16;
constexpr std::int64_t kRowsPerPart = 25000;

struct SplitWalk {
  std::vector<Part> parts{Part{}};
  std::span<Connection> readers;  // one for each part but the first
  sqlite3_snapshot* snapshot = nullptr;
  SplitWalk() = default;
  SplitWalk(const SplitWalk&) = delete;
  SplitWalk& operator=(const SplitWalk&) = delete;
  ~SplitWalk() {
    if (snapshot != nullptr) sqlite3_snapshot_free(snapshot);
  }
};

// The parts of the walk for the messages from rowid `lo` to `hi`, on a connection in a read
// transaction of the search's own; one part when no reader is to be had.
void split_walk(Connection& db, std::int64_t lo, std::int64_t hi, SplitWalk& w) {
  const auto span = static_cast<double>(hi) - static_cast<double>(lo) + 1;
  std::size_t n = std::min<std::size_t>(
      kSearchParts, static_cast<std::size_t>(std::max(1.0, span / kRowsPerPart)));
  n = std::min<std::size_t>(n, base::Parallel::cores());
  if (n < 2) return;
  w.readers = db.readers(n - 1);
  if (w.readers.size() != n - 1) return;
  // None when the write-ahead log holds no commit (see walk_on_reader).
  if (sqlite3_snapshot_get(db.handle(), "main", &w.snapshot) != SQLITE_OK) w.snapshot = nullptr;
  w.parts.assign(n, Part{});
  const auto step = static_cast<std::int64_t>(span / static_cast<double>(n));
  for (std::size_t i = 1; i < n; ++i) {
    const std::int64_t at = lo + static_cast<std::int64_t>(i) * step;
    w.parts[i - 1].last = at - 1;
    w.parts[i].first = at;
  }
}

// A part on a reader, in a read transaction of the state the search reads: the search's
// snapshot; or, when the log held no commit as the search began to read (the library takes no
// snapshot of that), a read of the store as it is, which is the same state as long as the log
// still holds none: the file itself is not written while the search reads it without the log
// (a checkpoint waits for such readers), and any commit since would be in the log.
Result<void> walk_on_reader(Connection& reader, sqlite3_snapshot* snapshot,
                            const std::string& expression, bool gather,
                            std::span<const std::string> words, std::int64_t keep, Part part,
                            Matches& m) {
  auto tx = QM_TRY(Transaction::begin(reader));
  if (snapshot != nullptr) {
    if (int rc = sqlite3_snapshot_open(reader.handle(), "main", snapshot); rc != SQLITE_OK)
      return fail(reader.last_error(rc).context("search: open the search's snapshot"));
  } else {
    // Begins the read; a snapshot is had only of a log holding a commit.
    sqlite3_snapshot* now = nullptr;
    if (sqlite3_snapshot_get(reader.handle(), "main", &now) == SQLITE_OK) {
      sqlite3_snapshot_free(now);
      return fail(Error("search: the store changed as the search began"));
    }
    if (sqlite3_txn_state(reader.handle(), "main") != SQLITE_TXN_READ)
      return fail(reader.last_error(SQLITE_ERROR).context("search: begin a read"));
  }
  return walk_part(reader, expression, gather, words, keep, part, m);
}

// The scored matches, and whether rows were left out.
Result<std::pair<std::vector<Scored>, bool>> scored_matches(Connection& db,
                                                            const Expression& query,
                                                            std::int64_t keep,
                                                            const SplitWalk& split) {
  const std::string& match = query.match;
  const auto either = !query.alternatives && prefix_is_merged(match) ? union_expression(match)
                                                                      : std::nullopt;
  const std::string& expression = either ? *either : match;
  const bool gather = either.has_value();
  const std::span<const std::string> words = query.words;
  const std::size_t n = split.parts.size();
  std::vector<Matches> parts(n);
  Result<void> first;
  if (n > 1) {
    std::vector<Result<void>> done(n);
    {
      std::vector<std::jthread> threads;
      threads.reserve(n - 1);
      for (std::size_t i = 1; i < n; ++i)
        threads.emplace_back([&, i] {
          done[i] = walk_on_reader(split.readers[i - 1], split.snapshot, expression, gather,
                                   words, keep, split.parts[i], parts[i]);
        });
      first = walk_part(db, expression, gather, words, keep, split.parts[0], parts[0]);
    }
    for (std::size_t i = 1; i < n && first; ++i)
      if (!done[i]) first = std::move(done[i]);
    if (!first) {
      // The walk is done again in one part, on the search's own connection.
      base::log_line("search: walk in one part: " + first.error().chain());
      parts.assign(1, Matches{});
      first = walk_part(db, expression, gather, words, keep, Part{}, parts[0]);
    }
  } else {
    first = walk_part(db, expression, gather, words, keep, Part{}, parts[0]);
  }
  QM_TRY(std::move(first));
  Matches matches = join_parts(parts);
  auto& c = matches.candidates;
  if (matches.each) {
    const double idf = phrase_idf(c.rows, c.hits[0]);
    for (auto& s : matches.scored) s.score = final_score(idf, s.score);
  } else if (matches.gather) {
    std::vector<double> idf(c.hits.size());
    for (std::size_t i = 0; i < idf.size(); ++i) idf[i] = phrase_idf(c.rows, c.hits[i]);
    BestScores best(keep);
    QM_TRY(rank_candidates(db, c, idf, matches, best));
  }
  return std::pair{std::move(matches.scored), matches.left_out};
}

}  // namespace

Result<std::vector<MessageRow>> search_messages(Connection& db, std::string_view query,
                                                std::int64_t limit) {
  auto match = QM_TRY(build_match_expression(query));
  if (match.empty()) return std::vector<MessageRow>{};
  std::vector<MessageRow> out;
  if (limit == 0) return out;
  const auto wanted = limit < 0 ? SIZE_MAX : static_cast<std::size_t>(limit);

  // The scores and the rows looked up for them are read from one state of the store, which a
  // commit on another connection in between would otherwise change.
  std::optional<Transaction> snapshot;
  if (sqlite3_get_autocommit(db.handle()) != 0) snapshot.emplace(QM_TRY(Transaction::begin(db)));
  // The walk split over threads only in a transaction of the search's own: in the caller's,
  // the other connections could not see what it wrote.
  SplitWalk split;
  if (snapshot) {
    auto ends = QM_TRY(db.query_optional(
        // Each on its own, so that each reads one end of the table.
        "SELECT (SELECT min(rowid) FROM messages), (SELECT max(rowid) FROM messages)",
        [](Statement& s) -> Result<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> {
          return std::pair{QM_TRY(s.opt_int64(0)), QM_TRY(s.opt_int64(1))};
        }));
    if (ends && ends->first && ends->second) split_walk(db, *ends->first, *ends->second, split);
  }
  // The date each match is ranked by among equal scores, for the messages outside the trash (or
  // purged by the service): the start of the row only, never the bodies after it.
  auto dated = QM_TRY(db.prepare(
      "SELECT m.received_at FROM messages m WHERE m.rowid = ?1"
      " AND (m.deleted_at IS NULL OR m.server_purged_at IS NOT NULL)"));
  auto row = QM_TRY(
      db.prepare(fmt::format("SELECT {} FROM messages m WHERE m.rowid = ?1", kMessageRowColumns)));
  // The best (smallest) score on top.
  const auto worse = [](const Scored& a, const Scored& b) { return a.score > b.score; };
  const auto by_rowid = [](const auto& a, const auto& b) { return a.rowid < b.rowid; };
  struct Found {
    double score;
    std::int64_t rowid;
    std::string received_at;
  };
  const Expression walked = QM_TRY(prefix_as_words(
      db, match, split.parts.size() > 1 ? kPrefixWords : kPrefixWordsOnePart));
  std::vector<Scored> batch;
  std::vector<Found> found;
  for (std::int64_t keep = limit < 0 ? 0 : limit;; keep = 0) {
    auto [heap, left_out] = QM_TRY(scored_matches(db, walked, keep, split));
    if (left_out) {
      // Only the rows scoring as well as the keep-th best are known to come before every row
      // left out.
      auto kth = heap.begin() + (keep - 1);
      std::nth_element(heap.begin(), kth, heap.end(),
                       [](const Scored& a, const Scored& b) { return a.score < b.score; });
      const double bound = kth->score;
      std::erase_if(heap, [&](const Scored& s) { return s.score > bound; });
    }
    std::make_heap(heap.begin(), heap.end(), worse);
    found.clear();
    while (!heap.empty() && found.size() < wanted) {
      // Whole groups of equal score, best first, until they could fill the places left; their
      // dates looked up in rowid order, which is the order of the pages that hold them, so that
      // neighbours share the pages read for them. A group cut by the limit is looked up whole:
      // its newest messages are the ones taken.
      batch.clear();
      while (!heap.empty() && batch.size() < wanted - found.size()) {
        const double score = heap.front().score;
        while (!heap.empty() && heap.front().score == score) {
          std::pop_heap(heap.begin(), heap.end(), worse);
          batch.push_back(heap.back());
          heap.pop_back();
        }
      }
      std::sort(batch.begin(), batch.end(), by_rowid);
      for (const auto& s : batch) {
        dated.reset();
        QM_TRY(dated.bind(1, s.rowid));
        if (QM_TRY(dated.step())) found.push_back({s.score, s.rowid, QM_TRY(dated.text(0))});
      }
    }
    // Best score first, then newest first; the place of a tie on both is the rowid's.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
      if (a.score != b.score) return a.score < b.score;
      if (a.received_at != b.received_at) return a.received_at > b.received_at;
      return a.rowid < b.rowid;
    });
    if (found.size() > wanted) found.resize(wanted);
    if (found.size() >= wanted || !left_out) {
      // The rows taken, read in rowid order from the pages their dates were read from, and
      // handed back in rank order.
      std::vector<std::pair<std::int64_t, std::size_t>> order;  // rowid, place
      order.reserve(found.size());
      for (std::size_t i = 0; i < found.size(); ++i) order.emplace_back(found[i].rowid, i);
      std::sort(order.begin(), order.end());
      std::vector<std::optional<MessageRow>> placed(found.size());
      for (const auto& [rowid, at] : order) {
        row.reset();
        QM_TRY(row.bind(1, rowid));
        if (!QM_TRY(row.step()))
          return fail(Error::database(SQLITE_CORRUPT, "search: a message found vanished"));
        placed[at] = QM_TRY(message_row(row));
      }
      out.reserve(placed.size());
      for (auto& r : placed) out.push_back(std::move(*r));
      return out;
    }
  }
}

bool search_index_ok(Connection& db) {
  return db.execute("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)")
      .has_value();
}

Result<IntegrityReport> check_integrity(Connection& db) {
  auto lines = QM_TRY(db.query_all("PRAGMA quick_check(8)", [](Statement& s) { return s.text(0); }));
  const bool db_ok = lines.size() == 1 && lines[0] == "ok";
  IntegrityReport r;
  r.orphanRows = QM_TRY(
      db.query_int64("SELECT count(*) FROM messages WHERE folder_id NOT IN (SELECT id FROM folders)"));
  r.searchIndexOk = search_index_ok(db);
  if (db_ok) {
    r.detail = "ok";
    r.ok = r.orphanRows == 0 && r.searchIndexOk;
  } else {
    r.detail.clear();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i != 0) r.detail += "; ";
      r.detail += lines[i];
    }
    r.ok = false;
  }
  return r;
}

Result<std::uint64_t> repair(Connection& db) {
  auto refiled = QM_TRY(db.execute(sql::kRefileOrphans));
  if (!search_index_ok(db))
    QM_TRY_CTX(db.exec("INSERT INTO messages_fts(messages_fts) VALUES('rebuild');"),
               "rebuild search index");
  QM_TRY(kv_set(db, kSyncCursorKey, "0"));
  return static_cast<std::uint64_t>(refiled);
}

Result<records::StorageUsage> usage(Connection& db) {
  constexpr std::string_view kFileLen = "COALESCE(LENGTH(content_ciphertext), content_len, 0)";
  constexpr std::string_view kBodyLen =
      "LENGTH(COALESCE(body_plaintext,'')) + LENGTH(COALESCE(body_ciphertext,''))";
  records::StorageUsage u;
  u.fileBytes = QM_TRY(db.query_int64(fmt::format("SELECT COALESCE(SUM({}),0) FROM files", kFileLen)));
  u.attachmentBytes = QM_TRY(db.query_int64("SELECT COALESCE(SUM(LENGTH(content)),0) FROM attachments"));
  u.messageBodyBytes =
      QM_TRY(db.query_int64(fmt::format("SELECT COALESCE(SUM({}),0) FROM messages", kBodyLen)));
  u.boardBytes =
      QM_TRY(db.query_int64("SELECT COALESCE(SUM(LENGTH(content)),0) FROM board_attachments"));
  u.retainedFiles =
      QM_TRY(db.query_int64("SELECT count(*) FROM files WHERE server_purged_at IS NOT NULL"));
  u.retainedMessages =
      QM_TRY(db.query_int64("SELECT count(*) FROM messages WHERE server_purged_at IS NOT NULL"));
  auto retained_file_bytes = QM_TRY(db.query_int64(fmt::format(
      "SELECT COALESCE(SUM({}),0) FROM files WHERE server_purged_at IS NOT NULL", kFileLen)));
  auto retained_body_bytes = QM_TRY(db.query_int64(fmt::format(
      "SELECT COALESCE(SUM({}),0) FROM messages WHERE server_purged_at IS NOT NULL", kBodyLen)));
  u.totalBytes = u.fileBytes + u.attachmentBytes + u.messageBodyBytes + u.boardBytes;
  u.retainedBytes = retained_file_bytes + retained_body_bytes;
  return u;
}

}  // namespace quillmere::store
