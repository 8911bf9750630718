// Upload throughput and memory on loopback: a 1 GiB content file through a resumable session
// in 4 MiB chunks, and an 8 MiB single streamed request. Run: build/bench/net/net_bench
//
// Counters: bytes_per_second (content bytes), peak_rss_mib (the process's peak resident set,
// fake service included), rss_growth_mib (peak minus the resident set before the upload),
// heap_in_use_mib (allocated heap after the runs: a leak shows here).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <malloc.h>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fakes/service_client.hpp"
#include "fakes/upload_service.hpp"
#include "net/commands.hpp"
#include "net/uploads.hpp"

namespace {

using namespace quillmere;

double rss_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A content file of the given size, written in 1 MiB pieces (so writing it costs no memory).
std::filesystem::path make_content(std::uint64_t size) {
  auto path = std::filesystem::temp_directory_path() /
              ("qm-net-bench-" + std::to_string(::getpid()) + ".pgp");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<unsigned char> piece(1 << 20);
  for (std::uint64_t written = 0; written < size; written += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); i += 64)
      piece[i] = static_cast<unsigned char>(written >> 20) ^ static_cast<unsigned char>(i);
    if (::write(fd, piece.data(), std::min<std::uint64_t>(piece.size(), size - written)) < 0) break;
  }
  ::close(fd);
  return path;
}

void run_upload(benchmark::State& state, std::uint64_t size) {
  fakes::FakeService svc(net::testing::test_ca());
  svc.record_bodies(false);
  fakes::UploadService files(svc);
  files.keep_content(false);
  auto client = net::testing::client_for(svc);
  auto path = make_content(size);
  net::UploadStore store;
  std::map<std::string, std::string> kv;
  store.read_file =
      [&](const std::string&) -> Result<std::pair<net::StoredContent, std::optional<std::string>>> {
    return std::pair{net::StoredContent::file(path), std::optional<std::string>("big.bin")};
  };
  store.kv_get = [&](const std::string& k) -> std::optional<std::string> {
    auto it = kv.find(k);
    return it == kv.end() ? std::nullopt : std::optional(it->second);
  };
  store.kv_put = [&](const std::string& k, const std::string& v) { kv[k] = v; };
  std::uint64_t last_progress = 0;
  store.progress = [&](const std::string&, const std::optional<std::string>&,
                       std::uint64_t) -> net::Progress {
    return [&](std::uint64_t n) { last_progress = n; };
  };
  net::UploadMeta meta{
      net::testing::service_url(svc, "/api/files"), "tok", "hb", size, std::nullopt, std::nullopt};
  double before = rss_mib();
  for (auto _ : state) {
    kv.clear();
    auto r = net::http_upload_file_from_store(store, "f1", *client, meta);
    if (!r || r->status != 200 || last_progress != size) {
      state.SkipWithError(r ? "unexpected answer" : r.error().outer().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["heap_in_use_mib"] = static_cast<double>(mallinfo2().uordblks) / 1048576.0;
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.counters["rss_growth_mib"] = peak_rss_mib() - before;
  std::filesystem::remove(path);
}

void BM_ResumableUpload1GiB(benchmark::State& state) { run_upload(state, std::uint64_t{1} << 30); }
void BM_SingleUpload8MiB(benchmark::State& state) { run_upload(state, std::uint64_t{8} << 20); }

// The 1 GiB run comes first so that its peak resident set is not inflated by the other.
BENCHMARK(BM_ResumableUpload1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SingleUpload8MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
