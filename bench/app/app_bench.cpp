// Desktop benchmarks, under an Xvfb server the benchmark starts itself:
//  - cold start of the real executable until its main window is shown with the page painted,
//    interleaved with the same for a bare WebKitGTK window (three rounds each, or
//    QM_COLD_START_ROUNDS), with the start-up timeline of both: when each step began and how
//    long it took, from process start; QM_COLD_START_BASELINE names another build of the
//    application to start in the same rounds (a before-and-after comparison; the two take turns
//    at starting first, and the median of the rounds' differences is printed), and
//    QM_COLD_START_EXE the one to time instead of this tree's (a stripped copy, for instance), and
//    QM_COLD_START_PROFILE=kept has each program keep its profile from one start to the next (a
//    user's start, with what earlier starts left there);
//  - the bridge's round trip of a trivial synchronous command through a real web view
//    (10,000 sequential calls; p50 and p99 of the time between consecutive arrivals at the host,
//    which is one whole round trip each), interleaved with the same through a bare web view's
//    script message handler (the web view's own floor), with where the time went: the median
//    trip, the host's handler and the rest (the web view both ways and the page; the page's
//    clock counts whole milliseconds, so it cannot split a trip), over all trips and over the
//    slowest hundredth, and how late the host's main loop ran a 1 ms timer meanwhile;
//  - the processor time and wake-ups of 60 s idle (QM_IDLE_SECONDS) with the window open at the
//    sign-in card, the application and its web view's processes together, interleaved with a
//    bare web view's, once with a plain page and once with a focused text field (the sign-in
//    card's first field has the focus, and a focused field's blinking caret repaints the view).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>

#include "app/desktop_support.hpp"
#include "support/clock.hpp"
#include "support/load.hpp"
#include "support/process_cost.hpp"

namespace {

using namespace qmtest;

std::map<std::string, std::string> env_for(const TempDir& tmp, const Xvfb& x) {
  fs::create_directories(tmp.path() / "home");
  return {{"HOME", (tmp.path() / "home").string()},
          {"XDG_STATE_HOME", (tmp.path() / "state").string()},
          {"XDG_DATA_HOME", (tmp.path() / "data").string()},
          {"XDG_CACHE_HOME", (tmp.path() / "cache").string()},
          {"DISPLAY", x.display()}};
}

using quillmere::bench::mono_us;

// One start: the painted window's time and every step of the timeline, in ms from the spawn.
struct Start {
  double painted_ms = 0;
  std::map<std::string, std::pair<double, double>> steps;  // begin, end
  double decompress_ms = 0;
  int decompressed = 0;
  bool page = false;
};

// Reads the start-up timeline the process printed (see platform/webview/startup_trace.hpp).
void read_timeline(const std::string& err, std::int64_t spawned_us, Start& s) {
  auto ms = [&](double us) { return (us - static_cast<double>(spawned_us)) / 1000.0; };
  std::istringstream in(err);
  std::string line;
  double clock_mono = 0, clock_wall = 0;
  static const std::regex step(R"(^startup-trace (\S+) (\d+) (\d+)$)");
  static const std::regex clock(R"(^startup-trace-clock (\d+) (\d+)$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, step)) {
      const std::string name = m[1];
      const double b = ms(std::stod(m[2])), e = ms(std::stod(m[3]));
      if (name.starts_with("decompress:")) {
        // Only what the first frame waited for.
        if (s.steps.contains("page:first-contentful-paint") &&
            b > s.steps["page:first-contentful-paint"].first)
          continue;
        s.decompress_ms += e - b;
        ++s.decompressed;
      }
      if (!s.steps.contains(name)) s.steps[name] = {b, e};
      // The entry chunk and its stylesheet under one name whatever their hashes.
      static const std::regex entry(R"(^scheme:/assets/index-[^.]+\.(js|css)$)");
      std::smatch em;
      if (std::regex_match(name, em, entry) && !s.steps.contains("scheme:entry." + em[1].str()))
        s.steps["scheme:entry." + em[1].str()] = {b, e};
    } else if (std::regex_match(line, m, clock)) {
      clock_mono = std::stod(m[1]);
      clock_wall = std::stod(m[2]);
    } else if (line.starts_with("startup-trace-page ") && clock_wall > 0 && !s.page) {
      std::smatch o;
      if (!std::regex_search(line, o, std::regex(R"re("origin":([0-9.eE+]+))re"))) continue;
      const double origin = std::stod(o[1]);
      auto at = [&](double t) { return ms(clock_mono + (origin + t) * 1000.0 - clock_wall); };
      s.page = true;
      s.steps["page:time-origin"] = {at(0), at(0)};
      static const std::regex pair(R"re(\["((?:qm|first)-[a-z-]+)",([0-9.]+)\])re");
      for (auto it = std::sregex_iterator(line.begin(), line.end(), pair); it != std::sregex_iterator(); ++it) {
        double t = at(std::stod((*it)[2]));
        s.steps["page:" + (*it)[1].str()] = {t, t};
      }
    }
  }
}

// Starts exe and times it until its window titled "Quillmere" is mapped and painted.
// A fresh profile each time (nothing cached from an earlier run) unless `kept` is given: the
// profile of earlier starts, as a user's is.
std::optional<Start> cold_start(const Xvfb& x, XClient& xc, const char* exe,
                                const std::map<std::string, std::string>& extra = {},
                                const TempDir* kept = nullptr) {
  TempDir fresh;
  const TempDir& tmp = kept ? *kept : fresh;
  auto env = env_for(tmp, x);
  env["QM_STARTUP_TRACE"] = "1";
  for (const auto& [k, v] : extra) env[k] = v;
  const auto spawned = mono_us();
  Child app(exe, env, tmp.path());
  // Polled every 10 ms: a full grab costs a few milliseconds of the machine's time.
  bool shown = wait_for([&] {
    auto w = xc.find_window("Quillmere");
    if (!w || !xc.viewable(*w)) return false;
    XClient::Size s;
    return distinct_colours(xc.pixels(*w, s)) >= 3;
  }, 30s, 10ms);
  Start s;
  s.painted_ms = static_cast<double>(mono_us() - spawned) / 1000.0;
  if (shown) wait_for([&] { return app.err().find("startup-trace-page ") != std::string::npos; }, 15s, 20ms);
  app.signal(SIGTERM);
  app.wait(20s);
  if (!shown) return std::nullopt;
  // The decompression of assets after the first paint is not the start-up's: read twice so the
  // first paint is known when the assets are summed.
  Start first;
  read_timeline(app.err(), spawned, first);
  s.steps = first.steps;
  read_timeline(app.err(), spawned, s);
  s.page = first.page;
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The rows of the timeline: a step's duration, or the moment an event happened.
struct Row {
  const char* label;
  std::vector<const char*> steps;  // summed durations; empty for a moment
  const char* moment = nullptr;    // the step whose begin is the moment
};

const std::vector<Row> kRows = {
    {"process start to main()", {}, "main"},
    {"configuration: builder, holders, HTTP client, context", {"assemble", "context"}},
    {"toolkit init (gtk_init)", {"gtk-init"}},
    {"web context and scheme", {"web-context"}},
    {"window icons", {"icons"}},
    {"bridge injection", {"bridge:main"}},
    {"web view creation", {"webview:main", "window:main"}},
    {"load request issued", {"load-start:main"}},
    {"window shown", {"show:main"}},
    {"set-up hook and ready event", {"setup"}},
    {"  at: page asked for (host's scheme handler)", {}, "scheme:/index.html"},
    {"  at: page load committed", {}, "load-committed:main"},
    {"  at: stylesheet asked for", {}, "scheme:entry.css"},
    {"  at: main script asked for", {}, "scheme:entry.js"},
    {"  at: main script started (the page's entry)", {}, "page:qm-script-start"},
    {"  at: first contentful paint (page)", {}, "page:first-contentful-paint"},
    {"  at: interface's modules evaluated", {}, "page:qm-modules-evaluated"},
    {"  at: start-up steps done", {}, "page:qm-started"},
    {"  at: main window mounted (its first screen live)", {}, "page:qm-mounted"},
    {"  at: load finished", {}, "load-finished:main"},
};

void BM_ColdStartTimeline(benchmark::State& state) {
  Xvfb x;
  if (!x.ok()) return state.SkipWithError("Xvfb did not start");
  XClient xc;
  // More rounds on a busy machine: QM_COLD_START_ROUNDS.
  const char* rounds_env = std::getenv("QM_COLD_START_ROUNDS");
  const int kRounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;
  std::vector<Start> ours, peer, peer_shm, other;
  const char* baseline = std::getenv("QM_COLD_START_BASELINE");
  const char* exe = std::getenv("QM_COLD_START_EXE") ? std::getenv("QM_COLD_START_EXE") : QM_DESKTOP_EXE;
  // QM_COLD_START_PROFILE=kept: each of the programs started (the application, the baseline,
  // the bare view and the bare view on shm) keeps its profile from one start to the next, after
  // one start of each that is not timed.
  const char* profile_env = std::getenv("QM_COLD_START_PROFILE");
  const bool keep_profile = profile_env && std::string_view(profile_env) == "kept";
  TempDir profiles[4];
  auto kept = [&](int i) { return keep_profile ? &profiles[i] : nullptr; };
  const TempDir *ours_kept = kept(0), *baseline_kept = kept(1), *peer_kept = kept(2), *shm_kept = kept(3);
  const std::map<std::string, std::string> shm_env = {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
  if (keep_profile) {
    if (!cold_start(x, xc, exe, {}, ours_kept) || (baseline && !cold_start(x, xc, baseline, {}, baseline_kept)) ||
        !cold_start(x, xc, QM_PEER_WEBVIEW_EXE, {}, peer_kept) ||
        !cold_start(x, xc, QM_PEER_WEBVIEW_EXE, shm_env, shm_kept))
      return state.SkipWithError("a window did not appear at the profile's first start");
    std::printf("profiles kept between starts, after one untimed start each\n");
  }
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      const std::string load = quillmere::bench::load_average();
      // Another build of the application in the same rounds (before and after a change). The
      // two take turns at starting first: with one build as both, the one always started first
      // was 29 ms slower in its median over 11 rounds.
      std::optional<Start> a, o;
      const bool baseline_first = baseline && r % 2 == 1;
      if (baseline_first) o = cold_start(x, xc, baseline, {}, baseline_kept);
      a = cold_start(x, xc, exe, {}, ours_kept);
      if (baseline && !baseline_first) o = cold_start(x, xc, baseline, {}, baseline_kept);
      if (baseline) {
        if (!o) return state.SkipWithError("the baseline's window did not appear");
        std::printf("round %d: baseline %s painted at %.0f ms (started %s)\n", r + 1, baseline,
                    o->painted_ms, baseline_first ? "first" : "second");
        other.push_back(*o);
      }
      auto b = cold_start(x, xc, QM_PEER_WEBVIEW_EXE, {}, peer_kept);
      // The bare view again with the renderer the application picks when there is no GPU.
      auto c = cold_start(x, xc, QM_PEER_WEBVIEW_EXE, shm_env, shm_kept);
      if (!a || !b || !c) return state.SkipWithError("a window did not appear");
      peer_shm.push_back(*c);
      auto fcp = [](const Start& s) {
        auto it = s.steps.find("page:first-contentful-paint");
        return it == s.steps.end() ? -1.0 : it->second.first;
      };
      std::printf("round %d (load average %s): painted at (page's first paint): ours %.0f ms (%.0f),"
                  " bare view %.0f (%.0f), bare view on shm %.0f (%.0f)\n",
                  r + 1, load.c_str(), a->painted_ms, fcp(*a), b->painted_ms, fcp(*b), c->painted_ms, fcp(*c));
      ours.push_back(*a);
      peer.push_back(*b);
    }
    state.SetIterationTime(median([&] {
      std::vector<double> v;
      for (auto& s : ours) v.push_back(s.painted_ms / 1000.0);
      return v;
    }()));
  }
  auto column = [](const std::vector<Start>& runs, const Row& row) -> std::optional<double> {
    std::vector<double> v;
    for (const auto& s : runs) {
      if (row.moment) {
        auto it = s.steps.find(row.moment);
        if (it == s.steps.end()) return std::nullopt;
        v.push_back(it->second.first);
      } else {
        double sum = 0;
        bool any = false;
        for (const char* name : row.steps)
          if (auto it = s.steps.find(name); it != s.steps.end()) {
            sum += it->second.second - it->second.first;
            any = true;
          }
        if (!any) return std::nullopt;
        v.push_back(sum);
      }
    }
    return median(v);
  };
  auto cell = [](std::optional<double> v) {
    char b[32];
    if (!v) return std::string("-");
    std::snprintf(b, sizeof b, "%.1f", *v);
    return std::string(b);
  };
  std::printf("\nStart-up timeline, ms from process start (medians of %d interleaved rounds)\n",
              kRounds);
  std::printf("%-56s %10s %10s %10s\n", "step (duration) or   at: moment", "ours", "bare view",
              "bare, shm");
  for (const auto& row : kRows)
    std::printf("%-56s %10s %10s %10s\n", row.label, cell(column(ours, row)).c_str(),
                cell(column(peer, row)).c_str(), cell(column(peer_shm, row)).c_str());
  auto decomp = [](const std::vector<Start>& runs, bool count) {
    std::vector<double> v;
    for (const auto& s : runs) v.push_back(count ? s.decompressed : s.decompress_ms);
    return median(v);
  };
  std::printf("%-56s %10.1f\n", "asset decompression before the first paint (any thread)",
              decomp(ours, false));
  std::printf("%-56s %10.0f\n", "  assets decompressed before the first paint", decomp(ours, true));
  auto painted = [](const std::vector<Start>& runs) {
    std::vector<double> v;
    for (auto& s : runs) v.push_back(s.painted_ms);
    return median(v);
  };
  const double ma = painted(ours), mb = painted(peer), mc = painted(peer_shm);
  std::printf("%-56s %10.1f %10.1f %10.1f\n", "painted main window seen", ma, mb, mc);
  std::printf("ratio ours / bare view: %.2f (ours / bare view on the same renderer: %.2f; goal: at most 1.10)\n",
              ma / mb, ma / mc);
  if (!other.empty()) {
    const double mo = painted(other);
    std::printf("baseline painted %.1f ms, baseline / bare view on the same renderer: %.2f\n", mo, mo / mc);
    std::vector<double> diff;
    for (std::size_t i = 0; i < ours.size() && i < other.size(); ++i)
      diff.push_back(ours[i].painted_ms - other[i].painted_ms);
    std::printf("ours - baseline, median of the rounds' differences: %+.1f ms\n", median(diff));
    std::printf("%-56s %10s %10s\n", "baseline timeline", "ours", "baseline");
    for (const auto& row : kRows)
      std::printf("%-56s %10s %10s\n", row.label, cell(column(ours, row)).c_str(), cell(column(other, row)).c_str());
  }
  std::printf("\n");
  std::fflush(stdout);
  state.counters["ours_ms"] = ma;
  state.counters["bare_view_ms"] = mb;
  state.counters["ratio"] = ma / mb;
  state.counters["ratio_same_renderer"] = ma / mc;
}
BENCHMARK(BM_ColdStartTimeline)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// One program's idle cost: started, its window painted, left 5 s to settle, then read over
// `seconds` of nothing.
struct Idle {
  double cpu_percent = 0;  // of one core
  double wakeups_per_s = 0;
  double rss_mib = 0;
};
std::optional<Idle> idle_cost(const Xvfb& x, XClient& xc, const char* exe, int seconds,
                              const std::map<std::string, std::string>& extra = {}) {
  TempDir tmp;
  auto env = env_for(tmp, x);
  for (const auto& [k, v] : extra) env[k] = v;
  Child app(exe, env, tmp.path());
  const bool shown = wait_for([&] {
    auto w = xc.find_window("Quillmere");
    if (!w || !xc.viewable(*w)) return false;
    XClient::Size s;
    return distinct_colours(xc.pixels(*w, s)) >= 3;
  }, 30s, 50ms);
  std::optional<Idle> out;
  if (shown) {
    // The first seconds still load and lay out; what stays after them is the idle cost.
    wait_for([] { return false; }, 5s, 500ms);
    const auto a = quillmere::bench::tree_cost(app.pid());
    const auto t0 = mono_us();
    wait_for([] { return false; }, std::chrono::seconds(seconds), 1s);
    const auto b = quillmere::bench::tree_cost(app.pid());
    const double s = static_cast<double>(mono_us() - t0) / 1e6;
    const auto d = a.until(b);
    out = Idle{100.0 * d.cpu_s / s, static_cast<double>(d.switches) / s, static_cast<double>(d.rss_kib) / 1024.0};
  }
  app.signal(SIGTERM);
  app.wait(20s);
  return out;
}

// The application at its sign-in card, idle, against a bare web view with and without a focused
// field, interleaved (QM_IDLE_ROUNDS rounds, 1 by default).
void BM_IdleCpu(benchmark::State& state) {
  Xvfb x;
  if (!x.ok()) return state.SkipWithError("Xvfb did not start");
  XClient xc;
  const char* secs_env = std::getenv("QM_IDLE_SECONDS");
  const int seconds = secs_env ? std::max(5, std::atoi(secs_env)) : 60;
  const char* rounds_env = std::getenv("QM_IDLE_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 1;
  const char* exe = std::getenv("QM_COLD_START_EXE") ? std::getenv("QM_COLD_START_EXE") : QM_DESKTOP_EXE;
  // The bare view on the renderer the application picks when there is no GPU.
  const std::map<std::string, std::string> shm = {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
  std::map<std::string, std::string> shm_focused = shm;
  shm_focused["QM_PEER_FOCUSED_FIELD"] = "1";
  std::vector<double> ours, bare, focused;
  for (auto _ : state) {
    std::printf("\nIdle with the window open, %d s after 5 s of settling: processor time of the program and "
                "its web view's processes, %% of one core, and their wake-ups\n", seconds);
    for (int r = 0; r < rounds; ++r) {
      const std::string load = quillmere::bench::load_average();
      auto a = idle_cost(x, xc, exe, seconds);
      auto b = idle_cost(x, xc, QM_PEER_WEBVIEW_EXE, seconds, shm);
      auto c = idle_cost(x, xc, QM_PEER_WEBVIEW_EXE, seconds, shm_focused);
      if (!a || !b || !c) return state.SkipWithError("a window did not appear");
      std::printf("round %d (load average %s, after %s): sign-in card %.2f %% (%.0f wake-ups/s, %.0f MiB);"
                  " bare view %.2f %% (%.0f/s); bare view with a focused field %.2f %% (%.0f/s)\n",
                  r + 1, load.c_str(), quillmere::bench::load_average().c_str(), a->cpu_percent,
                  a->wakeups_per_s, a->rss_mib, b->cpu_percent, b->wakeups_per_s, c->cpu_percent,
                  c->wakeups_per_s);
      ours.push_back(a->cpu_percent), bare.push_back(b->cpu_percent), focused.push_back(c->cpu_percent);
    }
    std::printf("idle at the sign-in card: %.2f %% of a core (goal: no more than a bare web view with its"
                " focused field, %.2f %%; the bare view's plain page %.2f %%)\n\n",
                median(ours), median(focused), median(bare));
    std::fflush(stdout);
    state.SetIterationTime(median(ours) / 100.0);
  }
  state.counters["idle_percent"] = median(ours);
  state.counters["bare_percent"] = median(bare);
  state.counters["bare_focused_percent"] = median(focused);
}
BENCHMARK(BM_IdleCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

#ifdef QM_TESTHOST_EXE
// One run of 10,000 round trips: the real bridge in the test host, or the bare web view's own
// messaging (the peer); the figures and the host's whole output.
struct Trips {
  double p50_us = 0, p99_us = 0;
  std::string out;
};
std::optional<Trips> round_trips(const Xvfb& x, bool peer, const char* host_exe = QM_TESTHOST_EXE) {
  TempDir tmp;
  auto env = env_for(tmp, x);
  if (peer) {
    env["QM_PEER_BRIDGE_COUNT"] = "10000";
  } else {
    env["QM_TESTHOST_MODE"] = "bench";
    env["QM_TESTHOST_COUNT"] = "10000";
  }
  Child host(peer ? QM_PEER_WEBVIEW_EXE : host_exe, env, tmp.path());
  if (!host.wait(120s)) return std::nullopt;
  std::smatch m;
  Trips t;
  t.out = host.out();
  if (!std::regex_search(t.out, m, std::regex(R"(BENCH p50_us=([0-9.]+) p99_us=([0-9.]+))"))) return std::nullopt;
  t.p50_us = std::stod(m[1]);
  t.p99_us = std::stod(m[2]);
  return t;
}

// The bridge's round trips interleaved with the bare web view's (three rounds each, or
// QM_BRIDGE_ROUNDS), the load average beside each, then where the real bridge's time went in its
// median round. QM_BRIDGE_BASELINE names another build's test host to run in the same rounds (a
// before-and-after comparison).
void BM_BridgeRoundTrip(benchmark::State& state) {
  Xvfb x;
  if (!x.ok()) return state.SkipWithError("Xvfb did not start");
  const char* rounds_env = std::getenv("QM_BRIDGE_ROUNDS");
  const int kRounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;
  const char* baseline = std::getenv("QM_BRIDGE_BASELINE");
  for (auto _ : state) {
    std::vector<Trips> ours;
    std::vector<double> ours_p50, ours_p99, peer_p50, peer_p99, base_p50, base_p99;
    std::printf("\nBridge round trip, 10000 sequential calls, against a bare web view's script message"
                " handler that answers at once (interleaved rounds)\n");
    for (int r = 0; r < kRounds; ++r) {
      const std::string load_a = quillmere::bench::load_average();
      auto a = round_trips(x, false);
      const std::string load_b = quillmere::bench::load_average();
      auto b = round_trips(x, true);
      if (!a || !b) return state.SkipWithError("a bench page did not finish");
      std::printf("round %d: ours p50 %.0f us, p99 %.0f us (load %s); bare view p50 %.0f us, p99 %.0f us (load %s)\n",
                  r + 1, a->p50_us, a->p99_us, load_a.c_str(), b->p50_us, b->p99_us, load_b.c_str());
      if (baseline) {
        const std::string load_c = quillmere::bench::load_average();
        auto c = round_trips(x, false, baseline);
        if (!c) return state.SkipWithError("the baseline's bench page did not finish");
        std::printf("         baseline p50 %.0f us, p99 %.0f us (load %s)\n", c->p50_us, c->p99_us, load_c.c_str());
        base_p50.push_back(c->p50_us), base_p99.push_back(c->p99_us);
      }
      ours_p50.push_back(a->p50_us), ours_p99.push_back(a->p99_us);
      peer_p50.push_back(b->p50_us), peer_p99.push_back(b->p99_us);
      ours.push_back(std::move(*a));
    }
    if (baseline)
      std::printf("baseline %s: medians p50 %.0f us, p99 %.0f us\n", baseline, median(base_p50), median(base_p99));
    std::printf("medians: ours p50 %.0f us, p99 %.0f us (goal p99 < 1000 us); bare view p50 %.0f us, p99 %.0f us\n",
                median(ours_p50), median(ours_p99), median(peer_p50), median(peer_p99));
    // Where the time went in the round of the median p99 (medians, us): the trip, the host's
    // handler, the rest; over all trips and over the slowest hundredth.
    std::sort(ours.begin(), ours.end(), [](const Trips& a, const Trips& b) { return a.p99_us < b.p99_us; });
    const std::string& out = ours[ours.size() / 2].out;
    std::smatch lm;
    static const std::regex split(R"(BENCH-SPLIT (\S+) n=(\d+) round=(\d+) host=(\d+) rest=(-?\d+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), split); it != std::sregex_iterator(); ++it)
      std::printf("  %-12s n=%-6s round %6s  host's handler %4s  web view both ways and page %6s\n",
                  (*it)[1].str().c_str(), (*it)[2].str().c_str(), (*it)[3].str().c_str(),
                  (*it)[4].str().c_str(), (*it)[5].str().c_str());
    if (std::regex_search(out, lm, std::regex(R"(BENCH-DRIFT (.*))")))
      std::printf("  each tenth of its calls in turn, p50/p99 us: %s\n", lm[1].str().c_str());
    if (std::regex_search(out, lm, std::regex(R"(BENCH-LOOP late_p50_us=(\d+) late_p99_us=(\d+) late_max_us=(\d+))")))
      std::printf("  the host's main loop meanwhile: a 1 ms timer ran late by p50 %s us, p99 %s us, worst %s us\n",
                  lm[1].str().c_str(), lm[2].str().c_str(), lm[3].str().c_str());
    if (std::regex_search(out, lm, std::regex(R"(BENCH-SCHED main_run_ms=(\d+) main_wait_ms=(\d+))")))
      std::printf("  the host's main thread meanwhile: %s ms on a processor, %s ms ready but waiting for one\n",
                  lm[1].str().c_str(), lm[2].str().c_str());
    std::fflush(stdout);
    state.counters["p50_us"] = median(ours_p50);
    state.counters["p99_us"] = median(ours_p99);
    state.counters["peer_p99_us"] = median(peer_p99);
    state.SetIterationTime(median(ours_p50) / 1e6);
  }
}
BENCHMARK(BM_BridgeRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
