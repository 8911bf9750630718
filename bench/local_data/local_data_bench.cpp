// Opening a user's store as store_open does it on the event-loop thread: reading and decrypting
// the store key file, opening and checking the store, the own mailbox and the saved session;
// and the first open, which also makes and writes a new store key. Run by hand:
// bench_local_data [--benchmark_filter=...]; the files go under $TMPDIR.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "commands/states.hpp"
#include "crypto/crypto.hpp"
#include "local_data/local_data.hpp"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;

class BenchApp final : public commands::AppHandle {
 public:
  explicit BenchApp(fs::path dir) : dir_(std::move(dir)) {}
  commands::StateRegistry& states() override { return states_; }
  Result<fs::path> app_data_dir() override { return dir_; }
  Result<fs::path> app_log_dir() override { return dir_ / "logs"; }
  Result<void> emit(std::string_view, std::string_view) override { return {}; }

 private:
  fs::path dir_;
  commands::StateRegistry states_;
};

struct Session {
  fs::path dir;
  BenchApp app;
  crypto::CryptoState crypto;
  store::StoreState store;
  store::SpoolState spool;
  std::unique_ptr<net::HttpClient> net;

  Session() : dir(make_dir()), app(dir) {
    auto key = crypto::generate_user_key("Bench <bench@example.org>", base::SecretString("pw"));
    if (!key) throw std::runtime_error(key.error().chain());
    auto unlocked = crypto::unlock_private_key(key->privateKeyArmored, base::SecretString("pw"));
    if (!unlocked) throw std::runtime_error(unlocked.error().chain());
    crypto.replace(std::move(*unlocked));
    auto c = net::HttpClient::create();
    if (!c) throw std::runtime_error(c.error().chain());
    net = std::move(*c);
  }
  ~Session() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static fs::path make_dir() {
    std::string tmpl = (fs::temp_directory_path() / "qm-bench-ld-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    return tmpl;
  }
  void open() {
    auto r = local_data::store_open(app, crypto, store, spool, *net, "bench");
    if (!r) throw std::runtime_error(r.error().chain());
  }
};

Session& session() {
  static Session s;
  return s;
}

void BM_StoreOpenAgain(benchmark::State& state) {
  Session& s = session();
  s.open();
  for (auto _ : state) s.open();
}
BENCHMARK(BM_StoreOpenAgain)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreOpenFirst(benchmark::State& state) {
  Session& s = session();
  for (auto _ : state) {
    state.PauseTiming();
    s.store.close();
    for (const auto& e : fs::directory_iterator(s.dir)) fs::remove_all(e.path());
    state.ResumeTiming();
    s.open();
  }
}
BENCHMARK(BM_StoreOpenFirst)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
