// The mail commands as the interface calls them, through the command surface (argument reading,
// the body under the store lock, the JSON reply) on a populated store of 100,000 messages, 50,000
// of them in one folder:
//   BM_ListBigFolder   store_list_folder of the 50,000-message folder: the whole folder in one
//                      reply, and (second argument) the newest 100 rows the list shows first
//                      when the folder is opened.
//   BM_SearchOneWord   store_search_messages for one word of middling frequency (default limit).
// Each runs on the encrypted store ("keyed") and, for the ratio, on the same engine and schema
// without a key ("plain"); reply_bytes is the size of the JSON reply.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>

#include "app/bodies/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "commands/states.hpp"
#include "store/big_folder.hpp"
#include "store/corpus.hpp"
#include "store/store.hpp"
#include "store/state.hpp"
#include "support/bench_dir.hpp"

namespace {

using namespace quillmere;
using store::bench::Corpus;
namespace fs = std::filesystem;

constexpr int kMessages = store::bench::kBigStoreMessages;
const std::string kBigFolderId(store::bench::kBigFolderId);

void die(const Error& e) {
  std::fprintf(stderr, "bench: %s\n", e.chain().c_str());
  std::exit(1);
}
template <class T>
T must(Result<T> r) {
  if (!r) die(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

class BenchApp final : public commands::AppHandle {
 public:
  commands::StateRegistry& states() override { return states_; }
  Result<fs::path> app_data_dir() override { return fs::temp_directory_path(); }
  Result<fs::path> app_log_dir() override { return fs::temp_directory_path(); }
  Result<void> emit(std::string_view, std::string_view) override { return {}; }

 private:
  commands::StateRegistry states_;
};

quillmere::bench::BenchDir& bench_dir() {
  static quillmere::bench::BenchDir d("qm-mail-bench");
  return d;
}

store::Connection open_db(bool keyed) {
  const std::string path = bench_dir().file(keyed ? "keyed.db" : "plain.db");
  if (keyed) {
    return must(store::open(path, store::bench::big_store_key()));
  }
  // The same schema, migrations and settings as the keyed store, without the key.
  auto db = must(store::Connection::open(path));
  must(db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY;"));
  must(db.exec(store::kBaselineSchema));
  if (must(store::user_version(db)) < store::kBaselineVersion) must(db.exec("PRAGMA user_version = 14;"));
  must(store::run_migrations(db));
  must(db.exec(store::kListingIndex));
  store::tune_connection(db);
  return db;
}

// One application per engine: its store holder keeps the populated store open.
struct Bench {
  BenchApp app;
  std::shared_ptr<store::StoreState> store = std::make_shared<store::StoreState>();
  explicit Bench(bool keyed) {
    app::bodies::bind_all();
    auto db = open_db(keyed);
    if (must(db.query_int64("SELECT count(*) FROM messages")) != kMessages &&
        !store::bench::populate_big_folder_store(db))
      std::exit(1);
    store->replace(std::move(db));
    app.states().put(commands::HolderKind::Store, store);
  }
  commands::Reply call(std::string_view name, const std::string& args) {
    commands::CommandContext ctx{app, "main"};
    // A task command answers from a worker: wait for it.
    std::promise<commands::Reply> answered;
    auto reply = answered.get_future();
    commands::dispatch(ctx, name, commands::Payload::json_text(args),
                       commands::ReplySink([&](commands::Reply r) { answered.set_value(std::move(r)); }));
    commands::Reply out = reply.get();
    if (out.kind == commands::Reply::Kind::Error) die(Error::text(out.error));
    return out;
  }
};

Bench& bench(bool keyed) {
  static std::map<bool, std::unique_ptr<Bench>> b;
  auto& slot = b[keyed];
  if (!slot) slot = std::make_unique<Bench>(keyed);
  return *slot;
}

struct Latencies {
  std::vector<double> ms;
  void add(std::chrono::steady_clock::duration d) {
    ms.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  void report(benchmark::State& state) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p95_ms"] = at(0.95);
    state.counters["max_ms"] = ms.back();
  }
};

void BM_ListBigFolder(benchmark::State& state) {
  const bool keyed = state.range(0) != 0;
  const auto limit = state.range(1);
  auto& b = bench(keyed);
  const std::string args = "{\"accountId\":\"box0\",\"folderId\":\"" + kBigFolderId + "\"" +
                           (limit > 0 ? ",\"limit\":" + std::to_string(limit) : std::string()) + "}";
  Latencies lat;
  std::size_t bytes = 0, rows = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = b.call("store_list_folder", args);
    lat.add(std::chrono::steady_clock::now() - t0);
    bytes = r.json.size();
    // One array per row in the listing's form.
    rows = r.json.size() > 2 ? static_cast<std::size_t>(std::count(r.json.begin(), r.json.end(), '[')) - 1 : 0;
    benchmark::DoNotOptimize(r);
  }
  lat.report(state);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["rows"] = static_cast<double>(rows);
  state.SetLabel(std::string(keyed ? "keyed" : "plain") + (limit > 0 ? ", first screen" : ", whole folder"));
}
BENCHMARK(BM_ListBigFolder)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 100})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The store's read of the same folder alone, without the reply: how the listing's time splits
// between the query and the JSON.
void BM_ListBigFolderQueryOnly(benchmark::State& state) {
  const bool keyed = state.range(0) != 0;
  auto& b = bench(keyed);
  Latencies lat;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto rows = must(b.store->with_open([](store::Connection& db) {
      return store::list_folder_messages(db, "box0", kBigFolderId);
    }));
    lat.add(std::chrono::steady_clock::now() - t0);
    benchmark::DoNotOptimize(rows);
  }
  lat.report(state);
  state.SetLabel(keyed ? "keyed" : "plain");
}
BENCHMARK(BM_ListBigFolderQueryOnly)->Arg(1)->Arg(0)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchOneWord(benchmark::State& state) {
  const bool keyed = state.range(0) != 0;
  auto& b = bench(keyed);
  Corpus words;
  Latencies lat;
  std::size_t bytes = 0, rows = 0;
  for (auto _ : state) {
    const std::string args = "{\"query\":\"" + words.middling_word() + "\"}";
    auto t0 = std::chrono::steady_clock::now();
    auto r = b.call("store_search_messages", args);
    lat.add(std::chrono::steady_clock::now() - t0);
    bytes += r.json.size();
    rows += static_cast<std::size_t>(std::count(r.json.begin(), r.json.end(), '{'));
    benchmark::DoNotOptimize(r);
  }
  lat.report(state);
  const auto n = static_cast<double>(state.iterations());
  state.counters["reply_bytes"] = static_cast<double>(bytes) / n;
  state.counters["rows_per_query"] = static_cast<double>(rows) / n;
  state.SetLabel(keyed ? "keyed" : "plain");
}
BENCHMARK(BM_SearchOneWord)->Arg(1)->Arg(0)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
