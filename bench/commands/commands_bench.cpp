// Round trips through the dispatcher, without a web view: a trivial synchronous command, a
// synchronous command with a typical argument list, and a task answered from a worker. Each
// reports the median and the 99th percentile over 10,000 calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "commands/test_app.hpp"

namespace cmd = quillmere::commands;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 10000;

void report(benchmark::State& state, std::vector<double>& ns) {
  // The percentiles are read by index, so the list is sorted in place first and must not be empty.
  // With 10,000 samples the median is ns[5000] and the 99th percentile ns[9900]; dividing by 1000
  // turns nanoseconds into microseconds.
  std::sort(ns.begin(), ns.end());
  state.counters["p50_us"] = ns[ns.size() / 2] / 1000.0;
  state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000.0;
  state.counters["max_us"] = ns.back() / 1000.0;
}

// Dispatches name kCalls times and waits for each answer before the next call.
void round_trips(benchmark::State& state, std::string_view name, std::string_view payload) {
  cmd::testing::TestApp app;
  cmd::CommandContext ctx{app, "main"};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> ns;
  ns.reserve(kCalls);
  for (auto _ : state) {
    ns.clear();
    for (int i = 0; i < kCalls; ++i) {
      bool done = false;
      auto start = Clock::now();
      cmd::dispatch(ctx, name, cmd::Payload::json_text(payload), cmd::ReplySink([&](cmd::Reply r) {
                      benchmark::DoNotOptimize(r);
                      // The answer may come from another thread, so done is written under mu. The
                      // flag also covers an answer that arrives before the wait begins, when the
                      // notify finds nobody waiting.
                      std::lock_guard lock(mu);
                      done = true;
                      cv.notify_one();
                    }));
      // Locked only after dispatch returns: a sink called on this thread inside dispatch has to
      // take mu itself and would otherwise deadlock.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done; });
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
  }
  report(state, ns);
}

void BM_SyncTrivial(benchmark::State& state) { round_trips(state, "package_format", "{}"); }

void BM_SyncTypicalArguments(benchmark::State& state) {
  // bind_body hands back the body it replaces; that one is bound again after the run, so the stub
  // serves this benchmark alone.
  auto old =
      cmd::bind_body("store_upsert_file", [](cmd::Invocation& c) -> quillmere::Result<cmd::Reply> {
        benchmark::DoNotOptimize(c.text("id"));
        return cmd::Reply::null();
      });
  round_trips(state, "store_upsert_file",
              R"({"id":"f_0123456789abcdef","parentId":"d_42","headersBlob":"-----BEGIN PGP )"
              R"(MESSAGE-----\nwcFMA0xYz\n-----END PGP MESSAGE-----","sizeBytes":123456,)"
              R"("createdAt":"2026-12-15T05:00:00Z","deletedAt":null,"version":3})");
  cmd::bind_body("store_upsert_file", std::move(old));
}

void BM_TaskTrivial(benchmark::State& state) {
  auto old = cmd::bind_body("drive_detach", [](cmd::Invocation&) -> quillmere::Result<cmd::Reply> {
    return cmd::Reply::null();
  });
  round_trips(state, "drive_detach", "{}");
  cmd::bind_body("drive_detach", std::move(old));
}

}  // namespace

// One iteration is enough, since it makes kCalls round trips itself. The time column therefore
// covers all 10,000 calls: 30 ms there means 3 us per call.
BENCHMARK(BM_SyncTrivial)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncTypicalArguments)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TaskTrivial)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
