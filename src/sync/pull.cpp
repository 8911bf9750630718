// The pull of the change feed: page after page from the stored cursor.
#include <charconv>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "net/request.hpp"
#include "share_keys/share_keys.hpp"
#include "store/kv.hpp"
#include "sync/pull.hpp"

namespace quillmere::sync {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string stalled_cursor_text(std::int64_t cursor) {
  return "sync cursor did not advance (" + std::to_string(cursor) + ")";
}

std::optional<std::int64_t> parse_i64_strict(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // The magnitude, then the sign: "-9223372036854775808" is in range, its magnitude is not.
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), mag);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t max = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (mag > max + 1) return std::nullopt;
    return mag == max + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
  }
  if (mag > max) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

std::optional<std::uint64_t> parse_u64_strict(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

Result<std::int64_t> read_sync_cursor(store::Connection& db) {
  auto v = QM_TRY(store::kv_get(db, store::kSyncCursorKey));
  if (!v) return 0;
  return parse_i64_strict(*v).value_or(0);
}

Result<records::PullSummary> sync_pull(const Holders& holders, net::HttpClient& net,
                                       PullStats* stats) {
  const std::string base = net.base_url();
  records::PullSummary sum;
  QM_TRY(with_open(holders.store, [](store::Connection& db) -> Result<void> {
    QM_TRY(store::heal_sync_cursor(db));
    return {};
  }));
  for (;;) {
    std::int64_t cursor = 0;
    QM_TRY(with_open(holders.store, [&](store::Connection& db) -> Result<void> {
      cursor = QM_TRY(read_sync_cursor(db));
      return {};
    }));
    auto t0 = Clock::now();
    net::HttpRequest req{"GET", base + "/api/sync/changes?since=" + std::to_string(cursor), {},
                         std::nullopt};
    auto resp = QM_TRY(net::send_api_request(net, req, std::nullopt));
    auto t1 = Clock::now();
    if (resp.status != 200) return fail(records::delta_status_text(resp.status));
    auto page = QM_TRY(records::parse_delta_response(resp.body));
    if (stats) {
      stats->network += t1 - t0;
      stats->parse += Clock::now() - t1;
      stats->pages += 1;
      stats->largest_page_bytes = std::max(stats->largest_page_bytes, resp.body.size());
    }
    resp = {};
    if (records::is_last_page(page)) break;
    // A page that names changes but leaves the cursor where it was would come back for ever.
    if (records::cursor_stalls(page, cursor)) return fail(stalled_cursor_text(cursor));
    if (!page.shares.empty()) {
      auto refreshed = share_keys::refresh(base, net, holders.crypto, holders.store);
      if (!refreshed) base::log_line(records::shares_not_refreshed_line(error_text(std::move(refreshed.error()))));
    }
    sum.changes += page.changes.size();
    sum.tombstones += page.tombstones.size();
    {
      auto key_guard = holders.crypto.lock();
      const crypto::UnlockedKey* key = key_guard.get();
      if (!key) return fail("locked");
      QM_TRY(with_open(holders.store, [&](store::Connection& db) -> Result<void> {
        QM_TRY(apply_delta(db, *key, page, stats));
        holders.spool([&](store::Connection* spool) {
          if (!spool) return;
          auto w = spool->execute(
              "INSERT INTO kv(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=?2",
              "main_cursor", std::to_string(page.nextSeq));
          (void)w;  // the spool's copy of the cursor is best effort
        });
        return {};
      }));
    }
  }
  return sum;
}

}  // namespace quillmere::sync
