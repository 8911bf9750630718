#include "store/search.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "store/kv.hpp"
#include "store/detail/mail_sql.hpp"

namespace quillmere::store {

namespace {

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
// from a heap (only as many as the limit needs, never a sort of every match) and looked up until
// the limit is reached. Messages of equal score are all looked up and taken newest first, which
// gives exactly the order of
//   SELECT ... FROM messages m JOIN messages_fts f ON f.rowid = m.rowid
//   WHERE messages_fts MATCH ?1 AND (m.deleted_at IS NULL OR m.server_purged_at IS NOT NULL)
//   ORDER BY bm25(messages_fts, 10.0, 4.0, 4.0, 2.0, 1.0), m.received_at DESC LIMIT ?2
// without reading a message row for every match.
Result<std::vector<MessageRow>> search_messages(Connection& db, std::string_view query,
                                                std::int64_t limit) {
  auto match = QM_TRY(build_match_expression(query));
  if (match.empty()) return std::vector<MessageRow>{};
  std::vector<MessageRow> out;
  if (limit == 0) return out;
  const auto wanted = limit < 0 ? SIZE_MAX : static_cast<std::size_t>(limit);

  struct Scored {
    double score;
    std::int64_t rowid;
  };
  std::vector<Scored> heap;
  {
    auto scored = QM_TRY(db.prepare(
        "SELECT rowid, bm25(messages_fts, 10.0, 4.0, 4.0, 2.0, 1.0) FROM messages_fts"
        " WHERE messages_fts MATCH ?1"));
    QM_TRY(scored.bind(1, match));
    while (QM_TRY(scored.step()))
      heap.push_back({QM_TRY(scored.real(1)), QM_TRY(scored.int64(0))});
  }
  // The best (smallest) score on top.
  const auto worse = [](const Scored& a, const Scored& b) { return a.score > b.score; };
  std::make_heap(heap.begin(), heap.end(), worse);

  auto row = QM_TRY(db.prepare(
      "SELECT m.id,m.account_id,m.folder_id,m.received_at,m.is_read,m.has_attachments,"
      "m.encrypted,m.signed_ok,m.sig_status,m.from_name,m.from_email,m.subject,m.preview,m.flag,"
      "m.answered,m.forwarded,m.server_purged_at FROM messages m WHERE m.rowid = ?1"
      " AND (m.deleted_at IS NULL OR m.server_purged_at IS NOT NULL)"));
  std::vector<std::pair<std::int64_t, MessageRow>> group;
  while (!heap.empty() && out.size() < wanted) {
    // Every match of the best score left, looked up; then newest first.
    const double score = heap.front().score;
    group.clear();
    while (!heap.empty() && heap.front().score == score) {
      std::pop_heap(heap.begin(), heap.end(), worse);
      const auto rowid = heap.back().rowid;
      heap.pop_back();
      row.reset();
      QM_TRY(row.bind(1, rowid));
      if (QM_TRY(row.step())) group.emplace_back(rowid, QM_TRY(message_row(row)));
    }
    std::sort(group.begin(), group.end(), [](const auto& a, const auto& b) {
      if (a.second.received_at != b.second.received_at)
        return a.second.received_at > b.second.received_at;
      return a.first < b.first;
    });
    for (auto& [rowid, r] : group) {
      if (out.size() >= wanted) break;
      out.push_back(std::move(r));
    }
  }
  return out;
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
