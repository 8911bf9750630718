// Opening a 50,000-message folder, the whole road: from the click in the real list pane to the
// first frame painted with its rows, in the application's own web view, over the real bridge to
// the real back end reading an encrypted store of 100,000 messages (bench/store/big_folder).
// Starts its own Xvfb and the host (mail_open_host), waits for the page's figures and prints
// them with the goal beside, the back end's share, each round's road (where its time went) and
// the machine's load. QM_MAIL_OPEN_BASELINE=<another build's mail_open_host> runs that one and
// this one in turn on the same store (QM_MAIL_OPEN_RUNS times each, 2 by default).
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
#include "store/big_folder.hpp"
#include "store/open.hpp"
#include "support/load.hpp"

using namespace qmtest;
using namespace quillmere;

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool prepare_store(const std::string& path) {
  auto db = store::open(path, store::bench::big_store_key());
  if (!db) {
    std::fprintf(stderr, "bench store: %s\n", db.error().chain().c_str());
    return false;
  }
  auto n = db->query_int64("SELECT count(*) FROM messages");
  if (n && *n == store::bench::kBigStoreMessages) return true;
  std::printf("writing the store of %d messages...\n", store::bench::kBigStoreMessages);
  std::fflush(stdout);
  return store::bench::populate_big_folder_store(*db);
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
  if (!prepare_store(store_path)) return 1;

  Xvfb x;
  if (!x.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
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
