/*
 * Keeps the store's small state in two tables, kv for single values and deletion_log for removed
 * rows, and formats the time stamps both use. The sync-cursor heal is built on kv_get and kv_set,
 * with a marker key that limits it to one reset per empty spell. Log records carry whole Unix
 * seconds, while the heal marker holds an RFC 3339 time.
 */
#include "store/kv.hpp"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace quillmere::store {

std::string unix_stamp(std::chrono::system_clock::time_point t) {
  // Tested before the cast, which rounds toward zero: half a second before 1970 would otherwise
  // read as "0".
  if (t.time_since_epoch().count() < 0) return "";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return std::to_string(secs);
}

std::string now_stamp() { return unix_stamp(std::chrono::system_clock::now()); }

std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns_total / 1000000000;
  auto ns = ns_total % 1000000000;
  // Division rounds toward zero, so times before 1970 need a borrow. For -0.5 s, secs is 0 and ns
  // is -500000000; they become -1 and 500000000, giving 1969-12-31T23:59:59.500+00:00.
  if (ns < 0) {
    ns += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Picks the shortest group of three digits that loses nothing: 250000000 ns gives ".250", 1500
  // ns gives ".000001500".
  if (ns != 0) {
    if (ns % 1000000 == 0)
      out += fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0)
      out += fmt::format(".{:06}", ns / 1000);
    else
      out += fmt::format(".{:09}", ns);
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_now() { return rfc3339(std::chrono::system_clock::now()); }

Result<std::optional<std::string>> kv_get(Connection& db, std::string_view key) {
  return db.query_optional(
      "SELECT value FROM kv WHERE key=?1", [](Statement& s) { return s.text(0); }, key);
}

Result<void> kv_delete(Connection& db, std::string_view key) {
  QM_TRY(db.execute("DELETE FROM kv WHERE key=?1", key));
  return {};
}

std::expected<std::string, std::string> kv_lookup(Connection& db, std::string_view key) {
  auto v = kv_get(db, key);
  if (!v) return std::unexpected(error_text(std::move(v.error())));
  return v->value_or(std::string());
}

Result<void> kv_set(Connection& db, std::string_view key, std::string_view value) {
  QM_TRY(db.execute(
      "INSERT INTO kv(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=?2", key,
      value));
  return {};
}

namespace {

// A signed 64-bit decimal: an optional sign, then digits only.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Also rejects a second sign: in "+-5" the plus is already stripped, and from_chars would accept
  // the rest.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign attached so that the most negative value fits.
  std::string t = neg ? "-" + std::string(s) : std::string(s);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Catches values out of range, such as 9223372036854775808.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<bool> heal_sync_cursor(Connection& db) {
  auto messages = QM_TRY(db.query_int64("SELECT count(*) FROM messages"));
  if (messages >= 1) {
    // Messages are back, so dropping the marker allows another heal should the store empty again.
    QM_TRY(db.execute("DELETE FROM kv WHERE key=?1", kCursorHealDoneKey));
    return false;
  }
  auto cursor = QM_TRY(kv_get(db, kSyncCursorKey));
  if (!cursor) return false;
  auto n = parse_i64(*cursor);
  if (!n || *n <= 0) return false;
  // With the marker set, a mailbox that is really empty is not reset on each call: cursor "42"
  // heals to "0", but a later "57" with still no messages stays.
  if (QM_TRY(kv_get(db, kCursorHealDoneKey))) return false;
  // The cursor is reset before the marker is set; the other way round, a failed second write would
  // block the heal with the old cursor in place.
  QM_TRY(kv_set(db, kSyncCursorKey, "0"));
  QM_TRY(kv_set(db, kCursorHealDoneKey, rfc3339_now()));
  return true;
}

// These names are stored in deletion_log, so changing one leaves older records with the former
// text.
std::string_view deletion_reason_name(DeletionReason r) {
  switch (r) {
    case DeletionReason::UserAction: return "user_action";
    case DeletionReason::ServerTombstone: return "server_tombstone";
    case DeletionReason::AuthoritativePrune: return "authoritative_prune";
    case DeletionReason::Replace: return "replace";
    case DeletionReason::Rebuild: return "rebuild";
    case DeletionReason::MailboxLocked: return "mailbox_locked";
    case DeletionReason::ShareLeft: return "share_left";
  }
  return "user_action";
}

void log_deletion(Connection& db, std::string_view what, std::uint64_t rows, DeletionReason reason,
                  std::string_view detail) {
  if (rows == 0) return;
  // Counts beyond the signed range cannot happen for rows of one table; clamp rather than wrap.
  auto n = rows > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(rows);
  (void)db.execute("INSERT INTO deletion_log(at,what,rows,reason,detail) VALUES(?1,?2,?3,?4,?5)",
                   now_stamp(), what, n, deletion_reason_name(reason), detail);
}

Result<std::vector<DeletionRow>> recent_deletions(Connection& db, std::int64_t limit) {
  // Sorted by id because several records can share the same second in at.
  return db.query_all(
      "SELECT at,what,rows,reason,detail FROM deletion_log ORDER BY id DESC LIMIT ?1",
      as_row<DeletionRow>, limit);
}

}  // namespace quillmere::store
