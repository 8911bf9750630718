// First sync of a large mailbox: 10,000 and then 100,000 messages with encrypted headers from
// the fake service on loopback, in pages of 500, each into a new store.
// Run: build/bench/sync/sync_bench [messages ...]   (sync_bench_plain_heap: the same without
// the wiping heap the application runs with)
//
// Prints messages per second end to end and where the time went (network: request and body;
// parse: reading the pages; decrypt: opening and reading the headers, on a pool of threads;
// store: the page transactions). Decryption of a page runs while the page before it is
// written, so the parts add up to more than the wall time. Then the resident set while pulling,
// sampled every 50 ms, against the set before the pull (the growth is the peak's): the pull
// holds two pages at a time, and the store's page cache fills up to the bound of a bulk write
// (printed beside it); the rest is the allocator's free lists, the writer's statement and the
// fake service's answers. The fake service runs in the same process; its prepared entries are
// in memory before the pull starts and are not part of the growth.
// The machine's load average is printed with each figure: on a shared machine compare builds in
// interleaved runs, not one after the other.
#include <sys/resource.h>
#include <unistd.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/secret.hpp"
#include "crypto/crypto.hpp"
#include "fakes/service_client.hpp"
#include "fakes/sync_routes.hpp"
#include "records/record.hpp"
#include "store/accounts.hpp"
#include "store/open.hpp"
#include <sqlite3.h>
#include "sync/pull.hpp"
#include "support/load.hpp"

using namespace quillmere;
using Clock = std::chrono::steady_clock;

namespace {

double rss_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double secs(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.chain().c_str());
  std::exit(1);
}

// The page cache the store's connection holds now, MiB.
double page_cache_mib(store::Connection& db) {
  int cur = 0, high = 0;
  if (sqlite3_db_status(db.handle(), SQLITE_DBSTATUS_CACHE_USED, &cur, &high, 0) != SQLITE_OK)
    return -1;
  return cur / 1048576.0;
}

void run(std::size_t total, const crypto::GeneratedKey& gen, crypto::CryptoState& crypto_state,
         const std::vector<std::string>& blobs) {
  fakes::FakeService svc(net::testing::test_ca());
  svc.record_bodies(false);
  fakes::SyncRoutes feed(svc);
  feed.set_page_size(500);
  const char* folders[] = {"Inbox", "Sent", "Archive", "Inbox"};
  for (std::size_t i = 0; i < total; ++i) {
    records::DeltaMessage m;
    m.id = "msg-" + std::to_string(i);
    m.mailboxId = "a1";
    m.folder = folders[i % 4];
    m.isRead = i % 3 == 0;
    m.hasAttachments = i % 7 == 0;
    m.receivedAt = "2026-01-01T00:00:00Z";
    m.headersBlob = blobs[i % blobs.size()];
    feed.add_change(records::write(m));
  }
  (void)gen;
  auto client = net::testing::client_for(svc);
  if (!client || !client->set_base(net::testing::service_url(svc, ""))) std::exit(1);

  auto dir = std::filesystem::temp_directory_path() /
             ("qm-sync-bench-" + std::to_string(::getpid()) + "-" + std::to_string(total));
  std::filesystem::create_directories(dir);
  auto db = store::open((dir / "user.db").string(), std::vector<std::uint8_t>(32, 7));
  if (!db) die("open", db.error());
  if (auto r = store::ensure_own_mailbox(*db); !r) die("mailbox", r.error());
  if (auto r = db->execute("INSERT INTO accounts(id,label,address,kind) VALUES('a1','a1','a1','quillmere')"); !r)
    die("account", r.error());
  if (const char* e = std::getenv("QM_EXP_CACHE")) (void)db->exec(std::string("PRAGMA cache_size=-") + e + ";");
  std::mutex m;
  store::WithStore with_store =
      [&](const std::function<Result<void>(store::Connection&)>& fn) -> Result<void> {
    std::lock_guard g(m);
    return fn(*db);
  };
  sync::WithConnection no_spool = [](const std::function<void(store::Connection*)>& fn) {
    fn(nullptr);
  };

  const double rss_before = rss_mib();
  const double cache_before = page_cache_mib(*db);
  std::atomic<bool> done{false};
  std::vector<double> samples;
  std::thread sampler([&] {
    while (!done) {
      samples.push_back(rss_mib());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  sync::PullStats stats;
  rusage ru0{}, ru1{};
  ::getrusage(RUSAGE_SELF, &ru0);
  auto t0 = Clock::now();
  auto sum = sync::sync_pull(sync::Holders{crypto_state, with_store, no_spool}, *client, &stats);
  auto wall = Clock::now() - t0;
  ::getrusage(RUSAGE_SELF, &ru1);
  done = true;
  sampler.join();
  if (!sum) die("pull", sum.error());
  auto cpu = [](const rusage& a, const rusage& b) {
    auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return (tv(b.ru_utime) - tv(a.ru_utime)) + (tv(b.ru_stime) - tv(a.ru_stime));
  };

  auto stored = db->query_int64("SELECT count(*) FROM messages WHERE account_id='a1'");
  double peak = rss_before;
  for (double s : samples) peak = std::max(peak, s);
  auto at = [&](double f) {
    return samples.empty() ? 0.0 : samples[std::min(samples.size() - 1,
                                                    static_cast<std::size_t>(f * samples.size()))];
  };
  std::error_code ec;
  auto db_bytes = std::filesystem::file_size(dir / "user.db", ec);
  std::printf("== %zu messages (load average %s)\n", total, bench::load_average().c_str());
  std::printf("messages received %llu, stored %lld, pages %llu (largest %.0f KiB), %u threads open headers\n",
              static_cast<unsigned long long>(sum->changes), stored ? *stored : -1LL,
              static_cast<unsigned long long>(stats.pages), stats.largest_page_bytes / 1024.0,
              base::Parallel::cores());
  std::printf("wall %.2f s, %.0f messages/s end to end (goal >= 25000 on 8 idle cores), process CPU %.2f s\n",
              secs(wall), static_cast<double>(sum->changes) / secs(wall), cpu(ru0, ru1));
  std::printf("network %.2f s, parse %.2f s, decrypt %.2f s, store %.2f s (on a core %.2f s; decrypt and store overlap)\n",
              secs(stats.network), secs(stats.parse), secs(stats.decrypt), secs(stats.store),
              secs(stats.store_cpu));
  std::printf("resident MiB: before %.1f, at 25%% %.1f, 50%% %.1f, 75%% %.1f, end %.1f, peak %.1f; growth %.1f (goal < 64)\n",
              rss_before, at(0.25), at(0.5), at(0.75), at(0.999), peak, peak - rss_before);
  std::printf("store page cache MiB: before %.1f, end %.1f (bound while pulling %.0f); database %.1f MiB\n",
              cache_before, page_cache_mib(*db), store::kBulkPageCacheKiB / 1024.0,
              static_cast<double>(db_bytes) / 1048576.0);
  db->close();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* e = std::getenv("QM_EXP_TRIM")) mallopt(M_TRIM_THRESHOLD, std::atoi(e));
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 100000};
  const std::size_t distinct = 1000;

  base::SecretString pass("bench passphrase");
  auto gen = crypto::generate_user_key("bench <bench@example.org>", pass);
  if (!gen) die("key", gen.error());
  auto key = crypto::unlock_private_key(gen->privateKeyArmored, pass);
  if (!key) die("unlock", key.error());
  crypto::CryptoState crypto_state;
  crypto_state.replace(std::move(*key));

  std::vector<std::string> blobs;
  for (std::size_t i = 0; i < distinct; ++i) {
    std::string h = R"({"cc":[],"from":[{"email":"sender)" + std::to_string(i) +
                    R"(@example.org","name":"Sender )" + std::to_string(i) +
                    R"("}],"subject":"Quarterly report number )" + std::to_string(i) +
                    R"(","to":[{"email":"bench@example.org","name":"Bench"}]})";
    auto data = std::span(reinterpret_cast<const std::uint8_t*>(h.data()), h.size());
    auto sealed = crypto::encrypt_for_recipients(nullptr, data, false, {gen->publicKeyArmored},
                                                 false, false);
    if (!sealed) die("seal", sealed.error());
    blobs.push_back(std::move(*sealed));
  }
  for (std::size_t n : sizes) run(n, *gen, crypto_state, blobs);
  return 0;
}
