// Desktop benchmarks, under an Xvfb server the benchmark starts itself:
//  - cold start of the real executable until its main window is shown with the page painted;
//  - the bridge's round trip of a trivial synchronous command through a real web view
//    (10,000 sequential calls; p50 and p99 of the time between consecutive arrivals at the host,
//    which is one whole round trip each).
#include <benchmark/benchmark.h>

#include <regex>

#include "app/desktop_support.hpp"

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

// Starts exe and times it until its window titled "Quillmere" is mapped and painted.
void cold_start(benchmark::State& state, const char* exe) {
  Xvfb x;
  if (!x.ok()) return state.SkipWithError("Xvfb did not start");
  XClient xc;
  for (auto _ : state) {
    TempDir tmp;  // a fresh profile each time: nothing cached from an earlier run
    auto start = std::chrono::steady_clock::now();
    Child app(exe, env_for(tmp, x), tmp.path());
    // Polled every 10 ms: a full grab costs a few milliseconds of the machine's time.
    bool shown = wait_for([&] {
      auto w = xc.find_window("Quillmere");
      if (!w || !xc.viewable(*w)) return false;
      XClient::Size s;
      return distinct_colours(xc.pixels(*w, s)) >= 3;
    }, 30s, 10ms);
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (!shown) return state.SkipWithError("the main window did not appear");
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    app.signal(SIGTERM);
    app.wait(20s);
  }
}
void BM_ColdStartToMainWindow(benchmark::State& state) { cold_start(state, QM_DESKTOP_EXE); }
BENCHMARK(BM_ColdStartToMainWindow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

#ifdef QM_PEER_WEBVIEW_EXE
// The same measure for a bare WebKitGTK window: the ratio of the two is our start-up's cost.
void BM_ColdStartBareWebView(benchmark::State& state) { cold_start(state, QM_PEER_WEBVIEW_EXE); }
BENCHMARK(BM_ColdStartBareWebView)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
#endif

#ifdef QM_TESTHOST_EXE
void BM_BridgeRoundTrip(benchmark::State& state) {
  Xvfb x;
  if (!x.ok()) return state.SkipWithError("Xvfb did not start");
  for (auto _ : state) {
    TempDir tmp;
    auto env = env_for(tmp, x);
    env["QM_TESTHOST_MODE"] = "bench";
    env["QM_TESTHOST_COUNT"] = "10000";
    Child host(QM_TESTHOST_EXE, env, tmp.path());
    if (!host.wait(120s)) return state.SkipWithError("the bench page did not finish");
    std::smatch m;
    std::string out = host.out();
    if (!std::regex_search(out, m, std::regex(R"(BENCH p50_us=([0-9.]+) p99_us=([0-9.]+))")))
      return state.SkipWithError("no figures from the bench page");
    state.counters["p50_us"] = std::stod(m[1]);
    state.counters["p99_us"] = std::stod(m[2]);
    state.SetIterationTime(std::stod(m[1]) / 1e6);
  }
}
BENCHMARK(BM_BridgeRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
