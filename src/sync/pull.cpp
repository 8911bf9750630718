// The pull of the change feed: page after page from the stored cursor.
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "net/request.hpp"
#include "share_keys/share_keys.hpp"
#include "store/kv.hpp"
#include "store/open.hpp"
#include "store/messages.hpp"
#include "sync/pull.hpp"

namespace quillmere::sync {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string stalled_cursor_text(std::int64_t cursor) {
  return "sync cursor did not advance (" + std::to_string(cursor) + ")";
}

std::string pull_budget_line(std::uint64_t pages, std::int64_t cursor) {
  return "sync: pull ended after " + std::to_string(pages) + " pages, the next pull goes on from cursor " +
         std::to_string(cursor);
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

namespace {

// The spool's copy of the cursor after a page (best effort), inside the store holder's lock.
void copy_cursor_to_spool(const Holders& holders, std::int64_t cursor) {
  holders.spool([&](store::Connection* spool) {
    if (!spool) return;
    auto w = store::kv_set(*spool, "main_cursor", std::to_string(cursor));
    (void)w;  // the spool's copy of the cursor is best effort
  });
}

Result<std::int64_t> stored_cursor(const Holders& holders) {
  std::int64_t cursor = 0;
  QM_TRY(holders.store([&](store::Connection& db) -> Result<void> {
    cursor = QM_TRY(read_sync_cursor(db));
    return {};
  }));
  return cursor;
}

Result<records::DeltaResponse> fetch_page(const std::string& base, net::HttpClient& net,
                                          std::int64_t cursor, PullStats* stats) {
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
  return page;
}

// A page with this many changes or more makes the pull a bulk write (a first sync, or one
// after a cursor reset) from that page to the end of the pull.
constexpr std::size_t kBulkPageChanges = 100;

// Writes one opened page on a thread of its own, so that the next page is fetched and opened
// meanwhile. At most one page at a time: the next is started only after finish(). The thread
// is started with the first page and serves every page of the pull, so that the store's
// allocations stay in one thread's heap instead of being spread over a new thread's for every
// page. Once a large page came, the store runs with its bulk write settings until the writer
// ends.
class PageWriter {
 public:
  explicit PageWriter(const Holders& holders) : holders_(holders) {}
  ~PageWriter() {
    if (thread_.joinable()) {
      {
        std::lock_guard g(mu_);
        stopping_ = true;  // a page still queued is written first
      }
      cv_.notify_all();
      thread_.join();
    }
    if (!bulk_) return;
    auto r = holders_.store([](store::Connection& db) { return store::end_bulk_writes(db); });
    if (!r) base::log_line("sync: store settings after the pull not restored (" + r.error().chain() + ")");
  }
  // Read and written by the pulling thread only.
  bool busy() const { return busy_; }

  void start(records::DeltaResponse page, OpenedPage opened) {
    want_bulk_ = want_bulk_ || page.changes.size() >= kBulkPageChanges;
    page_ = std::move(page);
    opened_ = std::move(opened);
    stats_ = {};
    locked_changed_ = false;
    result_ = {};
    busy_ = true;
    {
      std::lock_guard g(mu_);
      queued_ = true;
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
    cv_.notify_all();
  }

  // Waits for the page; its outcome. Its store times are added to stats.
  Result<void> finish(PullStats* stats) {
    if (!busy_) return {};
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [this] { return written_; });
      written_ = false;
    }
    busy_ = false;
    if (stats) {
      stats->store += stats_.store;
      stats->store_cpu += stats_.store_cpu;
      stats->decrypt += stats_.decrypt;
    }
    page_ = {};
    opened_ = {};
    return std::move(result_);
  }

  // Whether the last page found the locked accounts changed since its headers were opened.
  bool locked_changed() const { return locked_changed_; }

 private:
  // The writing thread: one queued page after another until the writer ends. The page, its
  // outcome and its figures pass between the threads under mu_ (queued_ and written_).
  void serve() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [this] { return queued_ || stopping_; });
      if (!queued_) return;
      queued_ = false;
      l.unlock();
      result_ = write();
      l.lock();
      written_ = true;
      cv_.notify_all();
    }
  }

  Result<void> write() {
    bool stored = false;
    QM_TRY(holders_.store([&](store::Connection& db) -> Result<void> {
      if (want_bulk_ && !bulk_) {
        // Only tuning: a store that refuses it is written with its usual settings.
        bulk_ = true;
        if (auto r = store::begin_bulk_writes(db); !r)
          base::log_line("sync: bulk write settings not set (" + r.error().chain() + ")");
      }
      // Whether the store had any message is settled by the first page, before it is written.
      if (!freed_)
        freed_ = QM_TRY(store::no_messages(db)) ? FreedPages::AsTheyAre : FreedPages::Zeroed;
      stored = QM_TRY(store_opened(db, page_, opened_, &stats_, *freed_));
      if (stored) copy_cursor_to_spool(holders_, page_.nextSeq);
      return {};
    }));
    if (stored) return {};
    // An account was locked or unlocked since the headers were opened: open and write the page
    // again in one step under the key and the store.
    locked_changed_ = true;
    auto key_guard = holders_.crypto.lock();
    const crypto::UnlockedKey* key = key_guard.get();
    if (!key) return fail("locked");
    return holders_.store([&](store::Connection& db) -> Result<void> {
      QM_TRY(apply_delta(db, *key, page_, &stats_));
      copy_cursor_to_spool(holders_, page_.nextSeq);
      return {};
    });
  }

  const Holders& holders_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool queued_ = false;    // a page waits for the thread (under mu_)
  bool written_ = false;   // the thread wrote it; its outcome is in result_ (under mu_)
  bool stopping_ = false;  // under mu_
  bool busy_ = false;      // a page was started and not finished
  std::thread thread_;
  records::DeltaResponse page_;
  OpenedPage opened_;
  PullStats stats_;
  bool locked_changed_ = false;
  Result<void> result_;
  bool want_bulk_ = false;
  std::optional<FreedPages> freed_;  // the writing thread's
  bool bulk_ = false;  // written by the writing thread, read after it was joined
};

// What opens the headers of the pages of one pull: the pool (started at the first page with
// more than one change) and the locked accounts last read.
struct Opener {
  const Holders& holders;
  std::unique_ptr<base::Parallel> pool;
  std::optional<std::vector<std::string>> locked;

  Result<OpenedPage> open(const records::DeltaResponse& page, PullStats* stats) {
    auto key_guard = holders.crypto.lock();
    const crypto::UnlockedKey* key = key_guard.get();
    if (!key) return fail("locked");
    if (!locked) {
      QM_TRY(holders.store([&](store::Connection& db) -> Result<void> {
        locked = QM_TRY(store::locked_accounts(db));
        return {};
      }));
    }
    if (!pool && page.changes.size() > 1 && base::Parallel::cores() > 1)
      pool = std::make_unique<base::Parallel>(base::Parallel::cores());
    return open_headers(*key, page, *locked, pool.get(), stats);
  }
};

}  // namespace

Result<records::PullSummary> sync_pull(const Holders& holders, net::HttpClient& net,
                                       PullStats* stats, PullBudget budget) {
  const auto started = Clock::now();
  std::uint64_t pages = 0;
  const std::string base = net.base_url();
  records::PullSummary sum;
  QM_TRY(holders.store([](store::Connection& db) -> Result<void> {
    QM_TRY(store::heal_sync_cursor(db));
    return {};
  }));
  Opener opener{holders, nullptr, std::nullopt};
  PageWriter writer(holders);
  std::int64_t cursor = QM_TRY(stored_cursor(holders));
  for (;;) {
    if (pages >= budget.pages || Clock::now() - started >= budget.time) {
      // Spent: the page being written is the last of this pull.
      if (writer.busy()) QM_TRY(writer.finish(stats));
      base::log_line(pull_budget_line(pages, QM_TRY(stored_cursor(holders))));
      break;
    }
    // While the page before is being written: fetch the next one from the cursor that page
    // stores, and open its headers.
    auto fetched = fetch_page(base, net, cursor, stats);
    std::optional<Result<OpenedPage>> early;
    if (writer.busy() && fetched && !records::is_last_page(*fetched) &&
        !records::cursor_stalls(*fetched, cursor) && fetched->shares.empty())
      early = opener.open(*fetched, stats);
    if (writer.busy()) {
      // The page before comes first: its failure ends the pull, whatever came after it.
      QM_TRY(writer.finish(stats));
      if (writer.locked_changed()) {
        opener.locked.reset();
        early.reset();
      }
      // Another command may have moved the cursor meanwhile (a reset to "0"): then what was
      // fetched is not the next page.
      std::int64_t now = QM_TRY(stored_cursor(holders));
      if (now != cursor) {
        cursor = now;
        continue;
      }
    }
    auto page = QM_TRY(std::move(fetched));
    if (records::is_last_page(page)) break;
    // A page that names changes but leaves the cursor where it was would come back for ever.
    if (records::cursor_stalls(page, cursor)) return fail(stalled_cursor_text(cursor));
    if (!page.shares.empty()) {
      auto refreshed = share_keys::refresh(base, net, holders.crypto, holders.store);
      if (!refreshed) base::log_line(records::shares_not_refreshed_line(error_text(std::move(refreshed.error()))));
    }
    sum.changes += page.changes.size();
    sum.tombstones += page.tombstones.size();
    auto opened = early ? QM_TRY(std::move(*early)) : QM_TRY(opener.open(page, stats));
    cursor = page.nextSeq;
    writer.start(std::move(page), std::move(opened));
    ++pages;
  }
  return sum;
}

}  // namespace quillmere::sync
