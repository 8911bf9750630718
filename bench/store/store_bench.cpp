// Store benchmarks over a 100,000-message store: bulk insertion in one transaction, search
// (one word, a prefix, a common word), opening an up-to-date store, and the account listing
// with unread counts for 10 mailboxes of 40 folders.
//
// Each figure is measured on the encrypted store ("keyed") and, for the ratio, on the same
// engine and schema without a key ("plain"). Latency benchmarks report p50/p95 counters in ms.
//
// Search is also measured at a million messages (the same goals), on stores kept between runs,
// as building them takes about ten minutes each and, while they are written, twice their size
// (8 GB each) on disk:
//   QM_BENCH_MESSAGES=1000000 QM_BENCH_DIR=/path/kept bench_store --benchmark_filter=BM_Search
// The keyed store's searches split the index's walk over up to 16 threads (fewer on a machine
// of fewer cores); each search figure also gives the number of segments the index is in.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include "corpus.hpp"
#include "store/store.hpp"
#include "support/bench_dir.hpp"

namespace quillmere::store::bench {
namespace {

// QM_BENCH_MESSAGES overrides the count for quick experiments.
const int kMessages = [] {
  const char* n = std::getenv("QM_BENCH_MESSAGES");
  return n != nullptr ? std::atoi(n) : 100000;
}();
namespace fs = std::filesystem;

std::vector<std::uint8_t> bench_key() {
  std::vector<std::uint8_t> k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xa0 + i);
  return k;
}

quillmere::bench::BenchDir& dir() {
  static quillmere::bench::BenchDir d("qm-store-bench");
  return d;
}

void die(const Error& e) {
  std::fprintf(stderr, "bench: %s\n", e.chain().c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r) {
  if (!r) die(r.error());
  return std::move(*r);
}
void must(Result<void> r) {
  if (!r) die(r.error());
}

// The same file layout and connection settings as store::open, without a key.
Connection open_plain(const std::string& path) {
  auto db = must(Connection::open(path));
  must(db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY;"));
  must(db.exec(kBaselineSchema));
  if (must(user_version(db)) < kBaselineVersion) must(db.exec("PRAGMA user_version = 14;"));
  must(run_migrations(db));
  must(db.exec(kListingIndex));
  must(ensure_search_prefix_index(db));
  tune_connection(db);
  return db;
}

Connection open_store(const std::string& path, bool keyed) {
  auto db = [&] {
    if (!keyed) return open_plain(path);
    auto key = bench_key();
    return must(open(path, key));
  }();
  return db;
}

const std::vector<CorpusMessage>& corpus_messages() {
  static const std::vector<CorpusMessage> messages = [] {
    Corpus c;
    std::vector<CorpusMessage> out;
    out.reserve(kMessages);
    for (int i = 0; i < kMessages; ++i) out.push_back(c.message(i));
    return out;
  }();
  return messages;
}

void write_structure(Connection& db) {
  must(ensure_own_mailbox(db));
  std::vector<StructureAccount> accounts;
  for (int a = 0; a < kAccounts; ++a) {
    StructureAccount s;
    s.id = Corpus::account_id(a);
    s.label = "Mailbox " + std::to_string(a);
    s.address = s.id + "@example.org";
    for (int f = 0; f < kFoldersPerAccount - 8; ++f)
      s.folders.push_back({Corpus::custom_folder_id(a, f), "Folder " + std::to_string(f), std::nullopt});
    accounts.push_back(std::move(s));
  }
  must(replace_structure(db, accounts, true));
}

constexpr const char* kMessageColumns =
    "INSERT INTO messages(id,account_id,folder_id,received_at,is_read,has_attachments,"
    "encrypted,from_name,from_email,subject,preview,body_plaintext) VALUES";
constexpr const char* kMessageUpsert =
    " ON CONFLICT(id) DO UPDATE SET folder_id=excluded.folder_id, is_read=excluded.is_read,"
    " subject=excluded.subject, preview=excluded.preview, body_plaintext=excluded.body_plaintext";

// Every message written the way the sync pull writes one: an upsert, never a replace, one
// statement per message.
void insert_messages_one_by_one(Connection& db, const std::vector<CorpusMessage>& messages) {
  auto tx = must(Transaction::begin(db));
  auto st = must(db.prepare(std::string(kMessageColumns) + "(?1,?2,?3,?4,?5,0,1,?6,?7,?8,?9,?10)" +
                            kMessageUpsert));
  for (const auto& m : messages) {
    st.reset();
    must(st.bind_all(m.id, m.account_id, m.folder_id, m.received_at, m.is_read, m.from_name,
                     m.from_email, m.subject, m.preview, m.body));
    must(st.run());
  }
  must(tx.commit());
}

// The same upsert through the store's batched insert (a batch of messages per statement).
void insert_messages(Connection& db, const std::vector<CorpusMessage>& messages) {
  auto tx = must(Transaction::begin(db));
  must(insert_rows(db, {kMessageColumns, "(?,?,?,?,?,0,1,?,?,?,?,?)", kMessageUpsert},
                   messages.size(), [&](Statement& st, int first, std::size_t i) {
                     const auto& m = messages[i];
                     return st.bind_from(first, m.id, m.account_id, m.folder_id, m.received_at,
                                         m.is_read, m.from_name, m.from_email, m.subject,
                                         m.preview, m.body);
                   }));
  must(tx.commit());
}

std::string store_path(bool keyed) { return dir().file(keyed ? "keyed.db" : "plain.db"); }

std::map<bool, bool> built;  // which populated stores exist

// The populated store each latency benchmark reads; built on first use.
void ensure_populated(bool keyed) {
  if (built[keyed]) return;
  const auto path = store_path(keyed);
  if (dir().kept() && fs::exists(path)) {
    auto db = open_store(path, keyed);
    if (must(db.query_int64("SELECT count(*) FROM messages")) == kMessages) {
      // A kept store may hold the index without prefix entries that BM_AddSearchPrefixEntries
      // gave it back, of which a keyed open moves only a few seconds' worth: searched half moved,
      // it measures the index of an old store in the middle of its move, not the store's own.
      must(ensure_search_prefix_index(db));
      built[keyed] = true;
      return;
    }
  }
  fs::remove(path);
  auto db = open_store(path, keyed);
  write_structure(db);
  insert_messages(db, corpus_messages());
  built[keyed] = true;
}

// The thread's CPU time: on a loaded machine the wall-clock figures measure the scheduler as
// much as the query, so each latency is also given in CPU time.
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Latencies {
  std::vector<double> ms;
  std::vector<double> cpu_ms;
  void add(std::chrono::steady_clock::duration d, double cpu = -1) {
    ms.push_back(std::chrono::duration<double, std::milli>(d).count());
    if (cpu >= 0) cpu_ms.push_back(cpu);
  }
  static void put(benchmark::State& state, std::vector<double>& v, const std::string& prefix) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
    state.counters[prefix + "p50_ms"] = at(0.50);
    state.counters[prefix + "p95_ms"] = at(0.95);
    state.counters[prefix + "max_ms"] = v.back();
  }
  void report(benchmark::State& state) {
    put(state, ms, "");
    put(state, cpu_ms, "cpu_");
  }
};

// Arguments: keyed (1) or plain (0); batched (1) or one statement per message (0).
void BM_InsertMessages(benchmark::State& state) {
  const bool keyed = state.range(0) != 0;
  const bool batched = state.range(1) != 0;
  const auto& messages = corpus_messages();
  // The keyed run's time, for the ratio its plain run (right after it) reports.
  static std::map<bool, double> keyed_seconds;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = store_path(keyed);
    fs::remove(path);
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
    auto db = open_store(path, keyed);
    write_structure(db);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (batched)
      insert_messages(db, messages);
    else
      insert_messages_one_by_one(db, messages);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    built[keyed] = true;
  }
  if (keyed)
    keyed_seconds[batched] = seconds;
  else if (keyed_seconds.contains(batched) && seconds > 0)
    state.counters["keyed_over_plain"] = keyed_seconds[batched] / seconds;
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(messages.size()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.SetLabel(std::string(keyed ? "keyed" : "plain") + (batched ? " batched" : " one by one"));
}
// Keyed and plain interleaved, so that the ratio of the two compares runs on the same load.
BENCHMARK(BM_InsertMessages)
    ->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The number of segments the search index is in, each of which a search reads a list of: from
// the index's structure record (a 4-byte cookie, then varints: levels, segments).
std::int64_t search_index_segments(Connection& db) {
  auto st = must(db.prepare("SELECT block FROM messages_fts_data WHERE id = 10"));
  if (!must(st.step())) return 0;
  const auto block = must(st.blob(0));
  std::size_t at = 4;
  const auto varint = [&] {
    std::int64_t v = 0;
    while (at < block.size()) {
      const auto b = block[at++];
      v = (v << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
    return v;
  };
  varint();  // levels
  return varint();
}

template <class Query>
void run_search(benchmark::State& state, Query make_query) {
  const bool keyed = state.range(0) != 0;
  ensure_populated(keyed);
  auto db = open_store(store_path(keyed), keyed);
  Corpus words;  // the corpus's own vocabulary, so that query words occur as often as intended
  Latencies lat;
  std::size_t hits = 0;
  // The queries of the longest CPU time, named in the label with their place in the run.
  struct Run {
    double cpu_ms;
    std::size_t at;
    std::string query;
  };
  std::vector<Run> runs;
  for (auto _ : state) {
    auto q = make_query(words);
    const double c0 = thread_cpu_ms();
    auto t0 = std::chrono::steady_clock::now();
    auto rows = must(search_messages(db, q, 200));
    const double cpu = thread_cpu_ms() - c0;
    lat.add(std::chrono::steady_clock::now() - t0, cpu);
    runs.push_back({cpu, runs.size(), q});
    hits += rows.size();
    benchmark::DoNotOptimize(rows);
  }
  lat.report(state);
  state.counters["rows_per_query"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.counters["index_segments"] = static_cast<double>(search_index_segments(db));
  std::string label = fmt::format("{}, {} messages, goal p95 < 50 ms, max < 100 ms; slowest:",
                                  keyed ? "keyed" : "plain", kMessages);
  const auto shown = std::min<std::size_t>(3, runs.size());
  std::partial_sort(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(shown), runs.end(),
                    [](const Run& a, const Run& b) { return a.cpu_ms > b.cpu_ms; });
  for (std::size_t i = 0; i < shown; ++i)
    label += fmt::format(" #{} \"{}\" {:.1f} ms CPU", runs[i].at, runs[i].query, runs[i].cpu_ms);
  state.SetLabel(label);
}

void BM_SearchOneWord(benchmark::State& state) {
  run_search(state, [](Corpus& c) { return c.middling_word(); });
}
BENCHMARK(BM_SearchOneWord)->Arg(1)->Arg(0)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a user types: a whole word and the start of the next one. The corpus's words are made of
// a few syllables, so a 4-letter start here expands to about as many index terms (a few dozen)
// as a 3-letter start of an English word does.
void BM_SearchPrefix(benchmark::State& state) {
  run_search(state, [](Corpus& c) {
    auto first = c.middling_word();
    return first + " " + c.middling_word().substr(0, 4);
  });
}
BENCHMARK(BM_SearchPrefix)->Arg(1)->Arg(0)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first letters of a word alone, the widest prefix a search gets.
void BM_SearchShortPrefixAlone(benchmark::State& state) {
  run_search(state, [](Corpus& c) { return c.middling_word().substr(0, 3); });
}
BENCHMARK(BM_SearchShortPrefixAlone)->Arg(1)->Arg(0)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// One or two letters alone: what the box holds after the first keystrokes. The index keeps
// entries for the first one to three letters of every word, so such a prefix is one list to
// read; but one or two letters match nearly every message, and each of them is scored.
void BM_SearchOneTwoLetters(benchmark::State& state) {
  std::size_t n = 0;
  run_search(state, [&](Corpus& c) { return c.middling_word().substr(0, 1 + (n++ % 2)); });
}
BENCHMARK(BM_SearchOneTwoLetters)->Arg(1)->Arg(0)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchCommonWord(benchmark::State& state) {
  run_search(state, [](Corpus& c) { return c.common_word() + " "; });
}
BENCHMARK(BM_SearchCommonWord)->Arg(1)->Arg(0)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// The one-time move of a store's search index to one with prefix entries, at open: the store
// is first given back the index without them (not timed), then opened. Also reports the
// index's size before and after, in MB.
double search_index_mb(Connection& db, std::string_view table) {
  return static_cast<double>(must(db.query_int64(
             fmt::format("SELECT COALESCE(SUM(LENGTH(block)),0) FROM {}_data", table)))) /
         1e6;
}

void BM_AddSearchPrefixEntries(benchmark::State& state) {
  const bool keyed = state.range(0) != 0;
  ensure_populated(keyed);
  double before_mb = 0, after_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto db = open_store(store_path(keyed), keyed);
      must(db.exec(
          "DROP TRIGGER messages_fts_ai; DROP TRIGGER messages_fts_ad; DROP TRIGGER messages_fts_au;"
          " DROP TABLE messages_fts;"));
      must(db.exec(search_index_table("messages_fts", {})));
      must(db.exec(search_index_triggers("messages_fts", {})));
      must(db.exec("INSERT INTO messages_fts(messages_fts) VALUES('rebuild');"));
      before_mb = search_index_mb(db, "messages_fts");
      must(db.exec("PRAGMA wal_checkpoint(TRUNCATE);"));
    }
    state.ResumeTiming();
    auto db = open_store(store_path(keyed), keyed);
    state.PauseTiming();
    after_mb = search_index_mb(db, "messages_fts");
    state.ResumeTiming();
  }
  state.counters["index_mb_before"] = before_mb;
  state.counters["index_mb_after"] = after_mb;
  state.SetLabel(std::string(keyed ? "keyed" : "plain") + ", one open of a store written without prefix entries");
}
BENCHMARK(BM_AddSearchPrefixEntries)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCurrentStore(benchmark::State& state) {
  const bool keyed = state.range(0) != 0;
  ensure_populated(keyed);
  Latencies lat;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto db = open_store(store_path(keyed), keyed);
    lat.add(std::chrono::steady_clock::now() - t0);
  }
  lat.report(state);
  state.SetLabel(keyed ? "keyed" : "plain");
}
BENCHMARK(BM_OpenCurrentStore)->Arg(1)->Arg(0)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListAccounts(benchmark::State& state) {
  const bool keyed = state.range(0) != 0;
  ensure_populated(keyed);
  auto db = open_store(store_path(keyed), keyed);
  Latencies lat;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto accounts = must(list_accounts(db));
    lat.add(std::chrono::steady_clock::now() - t0);
    benchmark::DoNotOptimize(accounts);
  }
  lat.report(state);
  state.SetLabel(keyed ? "keyed" : "plain");
}
BENCHMARK(BM_ListAccounts)->Arg(1)->Arg(0)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillmere::store::bench

BENCHMARK_MAIN();
