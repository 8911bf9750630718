// Opening a 50,000-message folder, the whole road: from the click in the real list pane to the
// first frame painted with its rows, in the application's own web view, over the real bridge to
// the real back end reading an encrypted store of 100,000 messages (bench/store/big_folder).
// Starts its own Xvfb and the host (mail_open_host), waits for the page's figures and prints
// them with the goal beside, the back end's share and the machine's load.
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
  Child app(QM_MAIL_OPEN_HOST, env, tmp.path());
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
  if (!done || total.empty()) {
    std::fprintf(stderr, "no figures\n%s\n%s\n", text.c_str(), app.err().c_str());
    return 1;
  }
  std::printf("load average before %s, after %s\n", load_before.c_str(), quillmere::bench::load_average().c_str());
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
  return 0;
}
