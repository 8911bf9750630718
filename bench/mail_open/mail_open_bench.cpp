// Opening a 50,000-message folder, the whole road: from the click in the real list pane to the
// first frame painted with its rows, in the application's own web view, over the real bridge to
// the real back end reading an encrypted store of 100,000 messages (bench/store/big_folder);
// then the folder scrolled over its length (the frame interval, the page's work a frame).
// Starts its own Xvfb and the host (mail_open_host), waits for the page's figures and prints
// them with the goal beside, the back end's share, each round's road (where its time went) and
// the machine's load. QM_MAIL_OPEN_BASELINE=<another build's mail_open_host> runs that one and
// this one in turn on the same store (QM_MAIL_OPEN_RUNS times each, 2 by default).
//
// Before the rounds, on the same store:
//  - the folders' unread counts of the mailbox holding most of the messages, as the application
//    reads them now (the small unread index named) against the read left to the planner;
//  - the store's size on disk against the same rows in a plain SQLite file;
//  - start-up to the first usable mail list (the accounts read and the first folder listed and
//    painted, from the spawn) with this store against the same mailboxes with no messages,
//    interleaved (QM_STARTUP_RUNS each, 3 by default), with the host's main thread held meanwhile.
// After each host's rounds, with the store open and the 50,000-message folder listed: the
// resident memory of the host and its web view's processes, and their processor time and
// wake-ups over 60 s idle (QM_IDLE_SECONDS; the host's own stall-measuring tick stopped first).
//
//   build/bench/mail_open/bench_mail_open
//
// The store goes under $TMPDIR and is removed at the end; with QM_BENCH_DIR set it lives there
// and is kept (a populated one found there is reused).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>

#include "app/desktop_support.hpp"
#include "store/accounts.hpp"
#include "store/big_folder.hpp"
#include "store/open.hpp"
#include "support/clock.hpp"
#include "support/load.hpp"
#include "support/process_cost.hpp"

using namespace qmtest;
using namespace quillmere;

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool prepare_store(const std::string& path, int messages = store::bench::kBigStoreMessages) {
  auto db = store::open(path, store::bench::big_store_key());
  if (!db) {
    std::fprintf(stderr, "bench store: %s\n", db.error().chain().c_str());
    return false;
  }
  auto n = db->query_int64("SELECT count(*) FROM messages");
  auto folders = db->query_int64("SELECT count(*) FROM folders");
  if (n && *n == messages && folders && *folders > 0) return true;
  std::printf("writing the store of %d messages...\n", messages);
  std::fflush(stdout);
  return store::bench::populate_big_folder_store(*db, messages);
}

using quillmere::bench::mono_us;
using quillmere::bench::wall_ms;

// The unread counts of the mailbox with most of the messages: the application's read
// (store::list_folders, which names the small unread index) against the same grouped read left
// to the planner, as it was before; interleaved, medians of 7 each.
bool unread_counts(const std::string& path) {
  auto db = store::open(path, store::bench::big_store_key());
  if (!db) return false;
  const std::string account(store::bench::kBigFolderAccount);
  auto total = db->query_int64("SELECT count(*) FROM messages");
  auto theirs = db->query_int64("SELECT count(*) FROM messages WHERE account_id=?1", account);
  auto unread = db->query_int64("SELECT count(*) FROM messages WHERE account_id=?1 AND is_read=0", account);
  if (!total || !theirs || !unread) return false;
  std::vector<double> now, before;
  for (int i = 0; i < 7; ++i) {
    auto t0 = mono_us();
    auto folders = store::list_folders(*db, account);
    now.push_back(static_cast<double>(mono_us() - t0) / 1000.0);
    if (!folders || folders->empty()) return false;
    t0 = mono_us();
    auto st = db->prepare(
        "SELECT folder_id, count(*) FROM messages"
        " WHERE account_id=?1 AND is_read = 0 AND deleted_at IS NULL GROUP BY folder_id");
    if (!st || !st->bind(1, account)) return false;
    std::int64_t sum = 0;
    for (;;) {
      auto more = st->step();
      if (!more) return false;
      if (!*more) break;
      sum += st->int64(1).value_or(0);
    }
    before.push_back(static_cast<double>(mono_us() - t0) / 1000.0);
    if (sum != *unread) {
      std::fprintf(stderr, "unread counts: %lld against %lld\n", static_cast<long long>(sum),
                   static_cast<long long>(*unread));
      return false;
    }
  }
  // How each read is planned: the index each one walks.
  auto plan = [&](const std::string& sql) {
    std::string out;
    auto st = db->prepare("EXPLAIN QUERY PLAN " + sql);
    if (!st || !st->bind(1, account)) return out;
    while (st->step().value_or(false)) out += (out.empty() ? "" : "; ") + st->text(3).value_or("");
    return out;
  };
  const std::string grouped =
      " WHERE account_id=?1 AND is_read = 0 AND deleted_at IS NULL GROUP BY folder_id";
  std::printf("  plans: named: %s | left to the planner: %s\n",
              plan("SELECT folder_id, count(*) FROM messages INDEXED BY idx_messages_unread" + grouped).c_str(),
              plan("SELECT folder_id, count(*) FROM messages" + grouped).c_str());
  std::printf("folder unread counts of %s (%lld of %lld messages, %lld unread): %.1f ms with the unread index "
              "named, %.1f ms left to the planner (goal: well within a frame, 16 ms)\n",
              account.c_str(), static_cast<long long>(*theirs), static_cast<long long>(*total),
              static_cast<long long>(*unread), median(now), median(before));
  return true;
}

// The store's size on disk (its write-ahead log folded in) against the same rows exported into a
// plain SQLite file.
bool disk_size(const std::string& path) {
  auto db = store::open(path, store::bench::big_store_key());
  if (!db) return false;
  const fs::path plain = fs::path(path).parent_path() / "plain-copy.db";
  fs::remove(plain);
  if (!db->exec("PRAGMA wal_checkpoint(TRUNCATE);")) return false;
  const std::string attach = "ATTACH DATABASE '" + plain.string() + "' AS plaintext KEY '';";
  if (!db->exec(attach) || !db->exec("SELECT sqlcipher_export('plaintext');") ||
      !db->exec("DETACH DATABASE plaintext;"))
    return false;
  auto size = [](const fs::path& p) {
    std::error_code ec;
    auto wal = fs::file_size(p.string() + "-wal", ec);
    return static_cast<double>(fs::file_size(p) + (ec ? 0 : wal)) / (1024.0 * 1024.0);
  };
  const double ours = size(path), theirs = size(plain);
  std::printf("store on disk: %.1f MiB encrypted, the same rows in plain SQLite %.1f MiB: %.2fx"
              " (goal: measured; no bound set)\n", ours, theirs, ours / theirs);
  fs::remove(plain);
  return true;
}

struct Startup {
  double listed_ms = 0;            // spawn to the first folder's list painted
  double held_longest = 0, held_sum = 0;  // the host's main thread held meanwhile
};

// One start of the host on `store_path`, until the page has painted its first list.
std::optional<Startup> start_once(const std::string& exe, const Xvfb& x, const std::string& store_path) {
  TempDir tmp;
  auto env = desktop_env(tmp.path(), x);
  env["QM_BENCH_STORE"] = store_path;
  fs::path log = tmp.path() / "state" / "com.quillmere.desktop" / "logs" / "app.log";
  const double spawned = wall_ms();
  Child app(exe, env, tmp.path());
  static const std::regex listed(R"(bench startup listed_wall_ms=([0-9.]+))");
  std::smatch m;
  std::string text;
  const bool ok = wait_for([&] {
    text = read_file(log);
    return std::regex_search(text, m, listed);
  }, 120s, 20ms);
  app.signal(SIGTERM);
  app.wait(20s);
  if (!ok) {
    std::fprintf(stderr, "no start-up line\n%s\n%s\n", text.c_str(), app.err().c_str());
    return std::nullopt;
  }
  Startup s;
  const double at = std::stod(m[1]);
  s.listed_ms = at - spawned;
  static const std::regex stall(R"(bench host main_stall ms=([0-9.]+) end_wall_ms=([0-9.]+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), stall); it != std::sregex_iterator(); ++it) {
    if (std::stod((*it)[2]) > at) continue;
    const double ms = std::stod((*it)[1]);
    s.held_longest = std::max(s.held_longest, ms);
    s.held_sum += ms;
  }
  return s;
}

bool startup(const std::string& exe, const Xvfb& x, const std::string& big, const std::string& empty) {
  const char* runs_env = std::getenv("QM_STARTUP_RUNS");
  const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 3;
  std::vector<double> full_ms, empty_ms, full_held, empty_held;
  std::printf("\nstart-up to the first usable mail list (spawn to the first folder listed and painted), "
              "%d interleaved runs each\n", runs);
  for (int i = 0; i < runs; ++i) {
    const std::string load = quillmere::bench::load_average();
    auto a = i % 2 ? start_once(exe, x, empty) : start_once(exe, x, big);
    auto b = i % 2 ? start_once(exe, x, big) : start_once(exe, x, empty);
    if (!a || !b) return false;
    if (i % 2) std::swap(a, b);
    std::printf("  run %d (load %s): 100,000 messages %.0f ms (main thread held: longest %.0f ms, %.0f ms in all);"
                " empty %.0f ms (longest %.0f ms, %.0f ms in all)\n",
                i + 1, load.c_str(), a->listed_ms, a->held_longest, a->held_sum, b->listed_ms,
                b->held_longest, b->held_sum);
    full_ms.push_back(a->listed_ms), empty_ms.push_back(b->listed_ms);
    full_held.push_back(a->held_longest), empty_held.push_back(b->held_longest);
  }
  std::printf("start-up with 100,000 messages: median %.0f ms against %.0f ms empty: %.2fx (goal: within 1.2x);"
              " main thread held at most %.0f ms (empty: %.0f ms) in the median run\n",
              median(full_ms), median(empty_ms), median(full_ms) / median(empty_ms), median(full_held),
              median(empty_held));
  return true;
}

// One run of a host: its rounds' figures, printed under `label`.
int run_once(const std::string& exe, const std::string& label, const Xvfb& x, const std::string& store_path) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "home");
  std::map<std::string, std::string> env = {
      {"HOME", (tmp.path() / "home").string()},
      {"XDG_STATE_HOME", (tmp.path() / "state").string()},
      {"XDG_DATA_HOME", (tmp.path() / "data").string()},
      {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
      {"XDG_CACHE_HOME", (tmp.path() / "cache").string()},
      {"DISPLAY", x.display()},
      {"QM_BENCH_STORE", store_path}};
  const std::string load_before = quillmere::bench::load_average();
  fs::path log = tmp.path() / "state" / "com.quillmere.desktop" / "logs" / "app.log";
  Child app(exe, env, tmp.path());
  bool done = wait_for([&] { return read_file(log).find("[ui] bench done") != std::string::npos; },
                       600s, 200ms);
  // The store open and the large folder listed (the rounds' last open): the memory that takes,
  // and what the window costs doing nothing.
  std::optional<quillmere::bench::TreeCost> listed, idle_from, idle_to;
  double idle_s = 0;
  if (done) {
    const char* secs_env = std::getenv("QM_IDLE_SECONDS");
    const int secs = secs_env ? std::max(5, std::atoi(secs_env)) : 60;
    wait_for([] { return false; }, 5s, 500ms);
    listed = idle_from = quillmere::bench::tree_cost(app.pid());
    const auto t0 = mono_us();
    wait_for([] { return false; }, std::chrono::seconds(secs), 1s);
    idle_to = quillmere::bench::tree_cost(app.pid());
    idle_s = static_cast<double>(mono_us() - t0) / 1e6;
  }
  const std::string text = read_file(log);
  app.signal(SIGTERM);
  app.wait(20s);

  static const std::regex round(
      R"(bench mail-open rows=(\d+) first_ms=([0-9.]+) total_ms=([0-9.]+) answer_ms=([0-9.]+) render_ms=([0-9.]+) paint_ms=([0-9.]+))");
  static const std::regex host(R"(bench host store_list_folder ms=([0-9.]+) bytes=(\d+))");
  static const std::regex parse(R"(bench mail-open parse_ms=([0-9.]+))");
  std::smatch parsed;
  const double parse_ms = std::regex_search(text, parsed, parse) ? std::stod(parsed[1]) : -1;
  std::vector<double> first, total, answer, render, back_end;
  std::size_t rows = 0, bytes = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), round); it != std::sregex_iterator(); ++it) {
    rows = std::stoul((*it)[1]);
    first.push_back(std::stod((*it)[2]));
    total.push_back(std::stod((*it)[3]));
    answer.push_back(std::stod((*it)[4]));
    render.push_back(std::stod((*it)[5]) + std::stod((*it)[6]));
  }
  for (auto it = std::sregex_iterator(text.begin(), text.end(), host); it != std::sregex_iterator(); ++it) {
    const auto b = std::stoul((*it)[2]);
    if (b < bytes / 2 && bytes > 0) continue;  // the small folder's listings
    if (b > bytes * 2) back_end.clear();
    bytes = std::max<std::size_t>(bytes, b);
    back_end.push_back(std::stod((*it)[1]));
  }
  // The host's main thread while the rounds ran, and while the page did nothing for 3 s: every
  // stretch of a frame or more it was held.
  struct Stalls {
    double longest = 0, sum = 0;
    std::size_t count = 0;
  };
  auto stalls_between = [&](std::string_view first, std::string_view last) {
    static const std::regex stall(R"(bench host main_stall ms=([0-9.]+))");
    Stalls out;
    const auto from = text.find(first);
    const auto to = text.find(last);
    if (from == std::string::npos || to == std::string::npos || to < from) return out;
    const std::string span = text.substr(from, to - from);
    for (auto it = std::sregex_iterator(span.begin(), span.end(), stall); it != std::sregex_iterator(); ++it) {
      const double ms = std::stod((*it)[1]);
      out.longest = std::max(out.longest, ms);
      out.sum += ms;
      ++out.count;
    }
    return out;
  };
  const Stalls rounds_held = stalls_between("bench mail-open rounds start", "bench mail-open rounds end");
  const Stalls idle_held = stalls_between("bench mail-open idle start", "bench mail-open idle end");
  const Stalls scroll_held = stalls_between("bench mail-open scroll start", "bench mail-open scroll end");
  static const std::regex scroll(
      R"(bench mail-open scroll frames=(\d+) interval_p50_ms=([0-9.]+) interval_p95_ms=([0-9.]+) work_p50_ms=([0-9.]+) work_p95_ms=([0-9.]+))");
  std::smatch scrolled;
  const bool have_scroll = std::regex_search(text, scrolled, scroll);
  // Each round's road (ms from its click): the listing asked for, the back end's query, the host's
  // hand-over of the answer (from the back end's end to the page having the names of its parts:
  // the main thread's queue, the cutting into parts, the web view's delivery), the parts carried
  // and read, the page's join of them, its rows and render, and paint; with the host's main
  // thread stalls inside the round.
  struct Road {
    double total, first, wall, posted, envelope, last_part, answer, render, paint;
    int parts;
  };
  std::vector<Road> roads;
  {
    static const std::regex road(
        R"(bench mail-open rows=\d+ first_ms=([0-9.]+) total_ms=([0-9.]+) answer_ms=([0-9.]+) render_ms=([0-9.]+) paint_ms=([0-9.]+) wall_ms=([0-9.]+) posted_ms=(-?[0-9.]+) envelope_ms=(-?[0-9.]+) last_part_ms=(-?[0-9.]+) parts=(\d+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), road); it != std::sregex_iterator(); ++it)
      roads.push_back({std::stod((*it)[2]), std::stod((*it)[1]), std::stod((*it)[6]), std::stod((*it)[7]),
                       std::stod((*it)[8]), std::stod((*it)[9]), std::stod((*it)[3]), std::stod((*it)[4]),
                       std::stod((*it)[5]), std::stoi((*it)[10])});
  }
  struct HostList {
    double ms, began, end;
    std::size_t bytes;
  };
  std::vector<HostList> host_lists;
  std::vector<std::pair<double, double>> host_stalls;  // (end wall ms, ms)
  {
    static const std::regex hl(
        R"(bench host store_list_folder ms=([0-9.]+) bytes=(\d+) began_wall_ms=([0-9.]+) end_wall_ms=([0-9.]+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), hl); it != std::sregex_iterator(); ++it)
      host_lists.push_back({std::stod((*it)[1]), std::stod((*it)[3]), std::stod((*it)[4]), std::stoul((*it)[2])});
    static const std::regex st(R"(bench host main_stall ms=([0-9.]+) end_wall_ms=([0-9.]+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), st); it != std::sregex_iterator(); ++it)
      host_stalls.push_back({std::stod((*it)[2]), std::stod((*it)[1])});
  }
  if (!done || total.empty()) {
    std::fprintf(stderr, "no figures\n%s\n%s\n", text.c_str(), app.err().c_str());
    return 1;
  }
  std::printf("\n%s (%s)\nload average before %s, after %s\n", label.c_str(), exe.c_str(), load_before.c_str(),
              quillmere::bench::load_average().c_str());
  std::printf("rows=%zu reply_bytes=%zu rounds=%zu\n", rows, bytes, total.size());
  std::printf(
      "open, click to painted list (its first screen): median %.0f ms, worst %.0f ms\n"
      "open, click to the whole folder in the painted list: median %.0f ms, worst %.0f ms (goal < 500 ms)\n"
      "  of which: answer in the page (back end, bridge, parse, rows) median %.0f ms, "
      "back end alone median %.0f ms, the page's parse of the reply text %.0f ms; "
      "rendering and paint median %.0f ms\n",
      median(first), *std::max_element(first.begin(), first.end()), median(total),
      *std::max_element(total.begin(), total.end()), median(answer), median(back_end), parse_ms,
      median(render));
  std::printf(
      "host main thread held (a frame or more without a tick), %zu rounds: longest %.0f ms, "
      "%zu stretches, %.0f ms in all (%.0f ms a round); the machine's own floor, 3 s idle: "
      "longest %.0f ms, %.0f ms in all\n",
      total.size(), rounds_held.longest, rounds_held.count, rounds_held.sum,
      rounds_held.sum / static_cast<double>(total.size()), idle_held.longest, idle_held.sum);
  if (have_scroll)
    std::printf(
        "scrolling the large folder one 600 px step a frame over its length, %s frames: frame interval "
        "p50 %s ms, p95 %s ms (goal <= 20 ms); the page's work a frame p50 %s ms, p95 %s ms; host main thread "
        "held longest %.0f ms, %.0f ms in all\n",
        scrolled[1].str().c_str(), scrolled[2].str().c_str(), scrolled[3].str().c_str(), scrolled[4].str().c_str(),
        scrolled[5].str().c_str(), scroll_held.longest, scroll_held.sum);
  if (listed && idle_to) {
    std::printf("resident memory with the store open and the 50,000-message folder listed: %.0f MiB over %zu"
                " processes (goal: measured; no bound set)\n",
                static_cast<double>(listed->rss_kib) / 1024.0, listed->processes);
    std::printf("idle %.0f s with the window open: %.2f %% of a core, %.1f wake-ups/s (goal: none beyond the"
                " timers asked for)\n",
                idle_s, 100.0 * idle_from->until(*idle_to).cpu_s / idle_s,
                static_cast<double>(idle_from->until(*idle_to).switches) / idle_s);
  }
  if (!roads.empty()) {
    std::printf(
        "each round, ms from the click: total (first screen) | whole listing asked at | back end | host hand-over "
        "| parts carried and read (n) | page's join | rows and render | paint | host main-thread stalls in it "
        "(longest, sum)\n");
    for (std::size_t i = 0; i < roads.size(); ++i) {
      const Road& r = roads[i];
      const double from = r.wall, to = r.wall + r.total;
      double back = -1, back_end_at = -1;
      for (const auto& h : host_lists)
        if (h.bytes >= bytes / 2 && h.began >= from && h.began <= to) back = h.ms, back_end_at = h.end - from;
      double longest = 0, sum = 0;
      for (const auto& [end, ms] : host_stalls)
        if (end >= from && end - ms <= to) longest = std::max(longest, ms), sum += ms;
      std::printf(
          "  round %zu: %5.0f (%3.0f) | %5.0f | %5.0f | %5.0f | %5.0f (%d) | %4.0f | %5.0f | %4.0f | %4.0f, %4.0f\n",
          i + 1, r.total, r.first, r.posted, back, back_end_at >= 0 ? r.envelope - back_end_at : -1,
          r.last_part - r.envelope, r.parts, r.answer - r.last_part, r.render, r.paint, longest, sum);
    }
  }
  return 0;
}

}  // namespace

int main() {
  TempDir tmp;
  fs::path store_dir = tmp.path() / "store";
  if (const char* keep = std::getenv("QM_BENCH_DIR")) store_dir = keep;
  fs::create_directories(store_dir);
  const std::string store_path = (store_dir / "mail-open.db").string();
  const std::string empty_path = (store_dir / "mail-open-empty.db").string();
  if (!prepare_store(store_path) || !prepare_store(empty_path, 0)) return 1;
  std::printf("load average %s\n", quillmere::bench::load_average().c_str());
  if (!unread_counts(store_path) || !disk_size(store_path)) return 1;

  Xvfb x;
  if (!x.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  if (!startup(QM_MAIL_OPEN_HOST, x, store_path, empty_path)) return 1;
  std::fflush(stdout);
  // QM_MAIL_OPEN_BASELINE names another build of the host (a before-and-after comparison): the
  // two run in turn, QM_MAIL_OPEN_RUNS times each (2 by default), on the same store.
  const char* baseline = std::getenv("QM_MAIL_OPEN_BASELINE");
  if (baseline == nullptr) return run_once(QM_MAIL_OPEN_HOST, "this build", x, store_path);
  const char* runs_env = std::getenv("QM_MAIL_OPEN_RUNS");
  const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 2;
  int rc = 0;
  for (int i = 0; i < runs; ++i) {
    rc |= run_once(baseline, "baseline, run " + std::to_string(i + 1), x, store_path);
    rc |= run_once(QM_MAIL_OPEN_HOST, "this build, run " + std::to_string(i + 1), x, store_path);
  }
  return rc;
}
