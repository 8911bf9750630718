// Reading a change-feed page (about 2 MB, 500 messages with armored header blobs) into its
// records, and writing large result lists. Run by hand: records_bench.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "records/results.hpp"
#include "records/service.hpp"
#include "records/sync.hpp"

namespace {

using namespace quillmere::records;

// Armored text as the service sends it: 64-column base64 lines.
// Armored text; in JSON (escaped) each line feed is written as backslash-n.
std::string armored_blob(std::mt19937& rng, std::size_t size, bool escaped = true) {
  static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string nl = escaped ? "\\n" : "\n";
  std::string s = "-----BEGIN PGP MESSAGE-----" + nl + nl;
  std::size_t col = 0;
  while (s.size() < size) {
    s += b64[rng() % 64];
    if (++col == 64) {
      s += nl;
      col = 0;
    }
  }
  s += nl + "-----END PGP MESSAGE-----" + nl;
  return s;
}

std::string feed_page(std::size_t messages, std::size_t blob) {
  std::mt19937 rng(7);
  std::string page = R"({"changes":[)";
  for (std::size_t i = 0; i < messages; ++i) {
    if (i) page += ',';
    page +=
        R"({"id":"msg-)" + std::to_string(100000 + i) +
        R"(","folder":"Inbox","mailboxId":"acct-1","parentId":"acct-1:inbox","isRead":)" +
        (i % 3 ? "true" : "false") +
        R"(,"hasAttachments":false,"receivedAt":"2024-05-06T07:08:09.123Z","deletedAt":null,"headersBlob":")" +
        armored_blob(rng, blob) + R"(","flag":null,"answered":false,"forwarded":true})";
  }
  page += R"(],"tombstones":[{"id":"old-1"},{"id":"old-2"}],"shares":[],"nextSeq":123456})";
  return page;
}

void BM_ParseDeltaPage(benchmark::State& state) {
  const std::string page = feed_page(500, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = parse_delta_response(page);
    if (!r || r->changes.size() != 500) state.SkipWithError("page did not read");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["page_bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_ParseDeltaPage)->Arg(3800)->Unit(benchmark::kMillisecond);

// A file answer: Base64 content read as a view into the body, without a copy.
void BM_DetailBlob(benchmark::State& state) {
  std::mt19937 rng(5);
  static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body = R"({"id":"f1","ciphertextBlob":")";
  for (std::int64_t i = 0; i < state.range(0); ++i) body += b64[rng() % 64];
  body += R"("})";
  std::string storage;
  for (auto _ : state) {
    auto r = parse_detail_blob(body, storage);
    if (!r) state.SkipWithError("answer did not read");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DetailBlob)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

void BM_WriteFileRows(benchmark::State& state) {
  std::mt19937 rng(9);
  std::vector<FileRow> rows(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].id = "file-" + std::to_string(i);
    rows[i].parentId = "folder-1";
    rows[i].headersBlob = armored_blob(rng, 1500, false);
    rows[i].createdAt = "2024-05-06T07:08:09.123Z";
    rows[i].name = "Report " + std::to_string(i) + ".odt";
  }
  // One buffer kept across iterations: this measures the writer, not the first-touch page
  // faults of a fresh 16 MB buffer (which dominate on a virtual machine).
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    write_to(rows, out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteFileRows)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
