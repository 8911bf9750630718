// File content storage, file listings, keep-offline queries and contact reconciliation on an
// encrypted store on disk.
//
// Content writes and reads are compared with the disk's own ceiling: the same bytes written to
// a plain file, flushed and renamed, or read back, without a store (BM_RawWrite, BM_RawRead).
// The ratio is the store's overhead.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/contacts.hpp"
#include "store/content.hpp"
#include "store/files.hpp"
#include "store/offline.hpp"
#include "store/open.hpp"

namespace quillmere::store::bench {
namespace {

namespace fs = std::filesystem;

// Ends the process at the first error, so no benchmark goes on to report a figure for work that
// failed.
void die(const Error& e) {
  std::fprintf(stderr, "bench: %s\n", e.chain().c_str());
  std::exit(1);
}
// Unwraps a result by moving its value out. The constexpr branch lets the same template serve
// Result<void>, which has no value to return.
template <class T>
T must(Result<T> r) {
  if (!r) die(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A fresh store in its own directory under $TMPDIR, removed afterwards.
class BenchStore {
 public:
  BenchStore() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = (fs::path(tmp != nullptr ? tmp : "/tmp") / "qm-data-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so the directory's name is read from tmpl
    // only after the call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::exit(1);
    dir_ = tmpl;
    std::vector<std::uint8_t> key(32, 0x5a);
    db_ = must(store::open((dir_ / "quillmere-bench.db").string(), key));
  }
  ~BenchStore() {
    // Closed by hand because members are destroyed only after this body has run, and the directory
    // is to be removed with the database already closed.
    db_.close();
    std::error_code ec;
    // The error_code form reports a failure without throwing, as an exception leaving a destructor
    // would end the program.
    fs::remove_all(dir_, ec);
  }
  Connection& db() { return db_; }
  const fs::path& dir() const { return dir_; }
  void exec(const std::string& sql) { must(db_.exec(sql)); }

 private:
  fs::path dir_;
  Connection db_;
};

std::vector<std::uint8_t> bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // Since 131 is odd, the product runs through all 256 byte values before repeating, and the shift
  // adds one more every 512 bytes: byte 0 is 0, byte 1 is 131, byte 512 is 1. The whole pattern
  // repeats only after 128 KiB.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  return v;
}

void BM_SetLargeContent(benchmark::State& state) {
  BenchStore s;
  s.exec("INSERT INTO files(id,headers_blob,created_at) VALUES('local:big','h','c')");
  // The argument is in MiB: 64 becomes 67,108,864 bytes. The data is made before the loop, so its
  // making isn't timed.
  auto data = bytes(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) must(set_file_content(s.db(), "local:big", data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_SetLargeContent)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawWrite(benchmark::State& state) {
  BenchStore s;
  auto data = bytes(static_cast<std::size_t>(state.range(0)) << 20);
  fs::path tmp = s.dir() / "raw.tmp", fin = s.dir() / "raw.pgp";
  for (auto _ : state) {
    ::unlink(tmp.c_str());
    // O_EXCL accepts only a name that doesn't exist yet, which is why the unlink comes first.
    // After a full pass the rename has already freed the name.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::size_t off = 0;
    // write may take fewer bytes than it was offered, so the loop goes on from the offset reached.
    while (off < data.size()) {
      ssize_t w = ::write(fd, data.data() + off, data.size() - off);
      if (w <= 0) std::exit(1);
      off += static_cast<std::size_t>(w);
    }
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), fin.c_str());
    // Flushing the file covers its contents, not its name. The rename is made durable by flushing
    // the directory that holds it.
    int dfd = ::open(s.dir().c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dfd);
    ::close(dfd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_RawWrite)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadLargeContent(benchmark::State& state) {
  BenchStore s;
  s.exec("INSERT INTO files(id,headers_blob,created_at) VALUES('f','h','c')");
  auto data = bytes(static_cast<std::size_t>(state.range(0)) << 20);
  must(set_file_content(s.db(), "f", data));
  // The returned buffer is a temporary, so allocating and freeing it are part of each timed pass,
  // as they are in BM_RawRead.
  for (auto _ : state) benchmark::DoNotOptimize(must(read_file_content(s.db(), "f")));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ReadLargeContent)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same read without a store: open, size, read into a fresh buffer.
void BM_RawRead(benchmark::State& state) {
  BenchStore s;
  s.exec("INSERT INTO files(id,headers_blob,created_at) VALUES('f','h','c')");
  auto data = bytes(static_cast<std::size_t>(state.range(0)) << 20);
  // The store is used only to put the file on disk; the timed loop then reads that file directly.
  must(set_file_content(s.db(), "f", data));
  // This path follows the database name chosen in BenchStore and the row id f. If either changes
  // it must change too, or file_size throws for a missing file.
  fs::path path = s.dir() / "quillmere-bench.blobs" / "f.pgp";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The vector is zero-filled before the read overwrites it, and that cost is counted as well.
    std::vector<std::uint8_t> out(fs::file_size(path));
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t r = ::read(fd, out.data() + got, out.size() - got);
      if (r <= 0) std::exit(1);
      got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_RawRead)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SetInlineContent(benchmark::State& state) {
  BenchStore s;
  s.exec("INSERT INTO files(id,headers_blob,created_at) VALUES('f','h','c')");
  // Here the argument is in KiB, unlike the MiB of the large benchmarks: 64 is 64 KiB and 8192 is
  // 8 MiB.
  auto data = bytes(static_cast<std::size_t>(state.range(0)) << 10);
  for (auto _ : state) must(set_file_content(s.db(), "f", data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_SetInlineContent)->Arg(64)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyLargeContent(benchmark::State& state) {
  BenchStore s;
  s.exec("INSERT INTO files(id,headers_blob,created_at) VALUES('src','h','c'),('dst','h','c')");
  must(set_file_content(s.db(), "src", bytes(64u << 20)));
  // The first pass copies into a row without content, later ones into a row that already holds a
  // copy.
  for (auto _ : state) must(copy_file_content(s.db(), "src", "dst"));
}
BENCHMARK(BM_CopyLargeContent)->Unit(benchmark::kMillisecond)->UseRealTime();

// A drive of `n` files in n/50 folders (eight at the top, one of them kept offline with the
// folders below it, and a few kept further down), every tenth file kept offline and every third
// with content.
void fill_drive(BenchStore& s, int n) {
  // One transaction around all the inserts, which saves a commit for each row.
  s.exec("BEGIN");
  for (int f = 0; f < n / 50; ++f) {
    // Folders 0 to 7 have no parent and folder f hangs below d(f % 8), so the tree is two levels
    // deep: d11 lies in d3 and is covered by its keep-offline mark. Folders 9, 46, 83 and so on
    // carry a mark of their own.
    must(s.db().execute(
        "INSERT INTO file_folders(id,parent_id,headers_blob,created_at,keep_offline) "
        "VALUES(?1,?2,'h',?3,?4)",
        "d" + std::to_string(f), f < 8 ? std::optional<std::string>() : "d" + std::to_string(f % 8),
        std::to_string(f), std::int64_t{f == 3 || f % 37 == 9}));
  }
  for (int i = 0; i < n; ++i) {
    // n must be at least 50, or n / 50 is zero and the remainder has no meaning. With 20,000 files
    // there are 400 folders of 50 files each. Content goes straight into the column, not through
    // set_file_content.
    must(s.db().execute(
        "INSERT INTO files(id,parent_id,headers_blob,size_bytes,created_at,keep_offline,"
        "content_ciphertext) VALUES(?1,?2,?3,1000,?4,?5,?6)",
        "file-" + std::to_string(i), "d" + std::to_string(i % (n / 50)),
        std::string(300, 'h'), std::to_string(1000000 + i), std::int64_t{i % 10 == 0},
        i % 3 == 0 ? std::optional<Bytes>(Bytes(1000, 1)) : std::nullopt));
  }
  // Queued uploads for every seventh file, file-0 to file-3493, so the drive needs at least 3494
  // files for each entry to name an existing one.
  for (int i = 0; i < 500; ++i) {
    must(s.db().execute(
        "INSERT INTO outbox(op_id,kind,payload_json,created_at) VALUES(?1,'file_upload',?2,'1')",
        "op" + std::to_string(i), "{\"id\":\"file-" + std::to_string(i * 7) + "\"}"));
  }
  s.exec("COMMIT");
}

void BM_ListFiles(benchmark::State& state) {
  BenchStore s;
  fill_drive(s, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(must(list_files(s.db(), false)));
  // Counts files, so the rate reads as files listed per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListFiles)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeptFileIds(benchmark::State& state) {
  BenchStore s;
  fill_drive(s, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(must(kept_file_ids(s.db())));
}
BENCHMARK(BM_KeptFileIds)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FilesNeedingContentKept(benchmark::State& state) {
  BenchStore s;
  fill_drive(s, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(must(files_needing_content(s.db(), 100000, true)));
}
BENCHMARK(BM_FilesNeedingContentKept)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DropUnkeptContent(benchmark::State& state) {
  BenchStore s;
  fill_drive(s, static_cast<int>(state.range(0)));
  std::int64_t dropped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Dropping empties the rows, so each pass first gives content back to the same third that
    // fill_drive filled, outside the timing. The id's number starts at character 6, after "file-":
    // file-12 gives 12, which is divisible by 3.
    s.exec("UPDATE files SET content_ciphertext=zeroblob(1000) WHERE CAST(substr(id,6) AS INTEGER) % 3 = 0");
    state.ResumeTiming();
    dropped += static_cast<std::int64_t>(must(drop_unkept_content(s.db())).files);
  }
  // The total is divided by the number of passes, giving the files dropped in one.
  state.counters["dropped_per_run"] =
      benchmark::Counter(static_cast<double>(dropped) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DropUnkeptContent)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ids and dates depend only on i, so two lists made with different tags describe the same contacts
// and differ just in the end of each blob.
std::vector<ContactRowInput> contacts(int n, const char* tag) {
  std::vector<ContactRowInput> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    rows.push_back({"contact-" + std::to_string(i), std::string(600, 'b') + tag, std::to_string(i)});
  return rows;
}

// Every row changes on each pass (the server's blob alternates between two values).
void BM_ReconcileContacts(benchmark::State& state) {
  BenchStore s;
  int n = static_cast<int>(state.range(0));
  auto a = contacts(n, "a"), b = contacts(n, "b");
  bool flip = false;
  for (auto _ : state) {
    // The first pass takes b and meets a new store, so it adds the rows; from the second on, the
    // same ids arrive with the other blob. Both lists are built beforehand to keep that work out
    // of the timing.
    must(reconcile_contacts(s.db(), flip ? a : b));
    flip = !flip;
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReconcileContacts)->Arg(1000)->Arg(40000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillmere::store::bench

BENCHMARK_MAIN();
