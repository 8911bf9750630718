// What the kernel allows a FUSE file system without privileges for a first read of a 1 GiB
// file, apart from the drive's own layer: a minimal file system (one file over a folder's file,
// nothing else) stores the file in the kernel's cache with notify-store pieces spliced from the
// cold folder's file, and a reader reads it through the mount, against a direct cold read of
// the same file. Each round drops the caches and first reads and drops 2.5 GiB of another file
// (memory at hand, as the drive mount bench's second state). Printed per round and as medians:
//  - direct cold: the folder's file read directly (1 MiB reads);
//  - store alone: the whole file stored by N threads (512 KiB pieces) before anything reads it,
//    the fastest the kernel takes stored pages from a cold file;
//  - reader alone: the reader of those stored pages (4 KiB pages, never read before), the
//    fastest a first read through the kernel's cache can be once the store is never in its way;
//  - together: storing and reading at once, the reader never ahead of the store (each of its
//    reads waits until the pieces it covers are stored), the best a store ahead of the reader
//    can do;
//  - warm: the same pages read again.
// Run by hand: bench_drive_store_ceiling [work folder] [threads] [rounds].
#define FUSE_USE_VERSION 35
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/load.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr off_t kFile = off_t{1} << 30;
constexpr off_t kPiece = 512 << 10;
constexpr fuse_ino_t kIno = 2;

int backing = -1;
fuse_session* session = nullptr;

fuse_entry_param entry() {
  fuse_entry_param e{};
  e.ino = kIno;
  e.attr_timeout = e.entry_timeout = 3600;
  e.attr.st_ino = kIno;
  e.attr.st_mode = S_IFREG | 0644;
  e.attr.st_nlink = 1;
  e.attr.st_size = kFile;
  return e;
}

fuse_lowlevel_ops ops() {
  fuse_lowlevel_ops o{};
  o.init = [](void*, fuse_conn_info* c) {
    c->want |= FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE;
    c->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
    c->max_readahead = 1u << 20;
  };
  o.lookup = [](fuse_req_t r, fuse_ino_t, const char* name) {
    if (std::strcmp(name, "f") != 0) return (void)fuse_reply_err(r, ENOENT);
    fuse_entry_param e = entry();
    fuse_reply_entry(r, &e);
  };
  o.getattr = [](fuse_req_t r, fuse_ino_t ino, fuse_file_info*) {
    struct ::stat st = entry().attr;
    if (ino == FUSE_ROOT_ID) {
      st = {};
      st.st_ino = ino;
      st.st_mode = S_IFDIR | 0755;
      st.st_nlink = 2;
    }
    fuse_reply_attr(r, &st, 3600);
  };
  o.open = [](fuse_req_t r, fuse_ino_t, fuse_file_info* fi) {
    fi->keep_cache = 1;
    fuse_reply_open(r, fi);
  };
  o.read = [](fuse_req_t r, fuse_ino_t, size_t size, off_t off, fuse_file_info*) {
    thread_local std::vector<char> buf(2 << 20);
    ssize_t n = ::pread(backing, buf.data(), std::min(size, buf.size()), off);
    fuse_reply_buf(r, buf.data(), n < 0 ? 0 : static_cast<size_t>(n));
  };
  return o;
}

void drop_cache(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

double mib_s(off_t bytes, Clock::time_point t0) {
  return static_cast<double>(bytes) / (1 << 20) /
         std::chrono::duration<double>(Clock::now() - t0).count();
}

// How much of the file, from its start, is stored (or everything when nothing is storing).
std::atomic<off_t> stored{kFile};
std::vector<std::atomic<bool>> piece_done(kFile / kPiece);

double read_all(int fd) {
  static std::vector<char> buf(1 << 20);
  auto t0 = Clock::now();
  off_t total = 0;
  for (ssize_t n;; total += n) {
    while (stored.load(std::memory_order_acquire) < std::min<off_t>(total + (1 << 20), kFile))
      std::this_thread::yield();
    if ((n = ::pread(fd, buf.data(), buf.size(), total)) <= 0) break;
  }
  if (total != kFile) std::printf("short read: %lld bytes\n", static_cast<long long>(total));
  return mib_s(total, t0);
}

// The file in file order, one piece at a time per thread, spliced from the folder's file.
void store_all(int threads, bool ordered) {
  std::atomic<off_t> next{0};
  for (auto& d : piece_done) d = false;
  if (ordered) stored = 0;
  std::mutex m;
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([&] {
      for (off_t at; (at = next.fetch_add(kPiece)) < kFile;) {
        fuse_bufvec b = FUSE_BUFVEC_INIT(static_cast<size_t>(kPiece));
        b.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        b.buf[0].fd = backing;
        b.buf[0].pos = at;
        if (fuse_lowlevel_notify_store(session, kIno, at, &b, FUSE_BUF_SPLICE_MOVE) != 0) break;
        if (!ordered) continue;
        std::lock_guard l(m);
        piece_done[static_cast<std::size_t>(at / kPiece)] = true;
        off_t s = stored.load();
        while (s < kFile && piece_done[static_cast<std::size_t>(s / kPiece)]) s += kPiece;
        stored.store(s, std::memory_order_release);
      }
    });
  for (auto& t : ts) t.join();
  stored = kFile;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qm-store-ceiling";
  int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  fs::remove_all(base);
  fs::create_directories(base / "mnt");
  auto make = [](const fs::path& p, int mib, bool pattern) {
    std::vector<char> chunk(1 << 20, 1);
    if (pattern)
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int i = 0; i < mib; ++i)
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return false;
    return ::close(fd) == 0;
  };
  if (!make(base / "big.bin", 1024, true) || !make(base / "spare.bin", 2560, false)) return 1;
  backing = ::open((base / "big.bin").c_str(), O_RDONLY);

  static const fuse_lowlevel_ops o = ops();
  const char* args_v[] = {"bench_drive_store_ceiling", "-o", "fsname=qm-store-ceiling", nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(args_v));
  session = fuse_session_new(&args, &o, sizeof o, nullptr);
  if (!session || fuse_session_mount(session, (base / "mnt").c_str()) != 0) {
    std::printf("mount failed\n");
    return 1;
  }
  std::thread loop([] {
    fuse_loop_config cfg{};
    cfg.max_idle_threads = 16;
    fuse_session_loop_mt(session, &cfg);
  });

  auto at_hand = [&](int mounted) {
    drop_cache(backing);
    drop_cache(mounted);
    std::vector<char> buf(1 << 20);
    int fd = ::open((base / "spare.bin").c_str(), O_RDONLY);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    drop_cache(fd);
    ::close(fd);
  };
  std::vector<double> direct, store, reader, together, warm;
  for (int r = 0; r < rounds; ++r) {
    int mounted = ::open((base / "mnt" / "f").c_str(), O_RDONLY);
    at_hand(mounted);
    int d = ::open(("/proc/self/fd/" + std::to_string(backing)).c_str(), O_RDONLY);
    direct.push_back(read_all(d));
    ::close(d);

    at_hand(mounted);
    auto t0 = Clock::now();
    store_all(threads, false);
    store.push_back(mib_s(kFile, t0));
    reader.push_back(read_all(mounted));
    warm.push_back(read_all(mounted));

    at_hand(mounted);
    stored = 0;
    std::thread storing([&] { store_all(threads, true); });
    together.push_back(read_all(mounted));
    storing.join();
    ::close(mounted);
    std::printf("round %d: direct cold %5.0f MiB/s | store alone %5.0f, reader alone %5.0f (ratio to direct %.2f) | together %5.0f (%.2f) | warm %5.0f | load %s\n",
                r + 1, direct.back(), store.back(), reader.back(), reader.back() / direct.back(),
                together.back(), together.back() / direct.back(), warm.back(),
                quillmere::bench::load_average().c_str());
    std::fflush(stdout);
  }
  std::printf("medians, %d store threads, %d rounds: direct cold %.0f MiB/s, store alone %.0f, reader of stored pages alone %.0f (ratio %.2f), store and reader together %.0f (ratio %.2f), warm %.0f\n",
              threads, rounds, median(direct), median(store), median(reader),
              median(reader) / median(direct), median(together), median(together) / median(direct),
              median(warm));
  fuse_session_exit(session);
  fuse_session_unmount(session);
  // The loop ends with the unmount; its threads may still hold the session, so nothing is torn
  // down behind them.
  loop.detach();
  ::close(backing);
  fs::remove_all(base);
  std::fflush(stdout);
  std::_Exit(0);
}
