// The mount over the drive folder against the folder itself, in one run: a sequential read of
// a hydrated 1 GiB placeholder (1 MiB reads; through the mount cold, then again with the
// kernel's cache), the first read of a dehydrated one while it is fetched, and `find` over
// 20,000 files in 100 folders. Prints throughput, times, the
// ratios mount/direct and the machine's load.
//
// "first" reads are of content the kernel already holds for the folder's own file: through the
// mount that is the file system's own path (the kernel asks the mount for the first ranges, the
// mount stores the rest in the kernel's cache ahead of the reader), "again" is served from the
// mount's page cache. "cold" reads come after the kernel's cache of the file
// was dropped (the mount's and the folder file's both, before either side's read), what a
// user's first read of a file costs; see cold_read below for how both sides start alike. The
// cached reads are the best of three on both sides. As a reference, the same bytes are also
// read directly from a copy written in 4 KiB pieces, which the kernel caches in single pages as
// it does for every file of the mount.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cloudfiles/cloudfiles.hpp"
#include "support/load.hpp"

namespace fs = std::filesystem;
namespace cf = quillmere::platform::cloudfiles;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFile = std::size_t{1} << 30;

// single_pages: without read-ahead, so what the kernel has to bring back into its cache comes
// back in single pages too.
double read_all(const fs::path& p, bool single_pages = false) {
  std::vector<char> buf(1 << 20);
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  if (single_pages) ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  auto t0 = Clock::now();
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  if (total != kFile) std::printf("short read: %zu bytes\n", total);
  return static_cast<double>(total) / (1 << 20) / s;  // MiB/s
}

// Drops what the kernel caches of a file (as a process may for a file it owns). The file's
// pages go only once no mapping holds them; nothing here maps them.
void drop_cache(int fd) {
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

void drop_cache(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return;
  drop_cache(fd);
  ::close(fd);
}

// The whole file through a descriptor of its own, from the start.
double read_fd(int fd) {
  std::vector<char> buf(1 << 20);
  auto t0 = Clock::now();
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(total));
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (total != kFile) std::printf("short read: %zu bytes\n", total);
  return static_cast<double>(total) / (1 << 20) / s;
}

// How much of a file the kernel holds in its cache, in MiB (mapped only to ask, never read).
double resident_mib(int fd) {
  void* p = ::mmap(nullptr, kFile, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return -1;
  std::vector<unsigned char> pages(kFile / 4096);
  std::size_t n = 0;
  if (::mincore(p, kFile, pages.data()) == 0)
    for (unsigned char c : pages) n += c & 1;
  ::munmap(p, kFile);
  return static_cast<double>(n) * 4096 / (1 << 20);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double best_of_three(const fs::path& p, bool single_pages = false) {
  double best = 0;
  for (int i = 0; i < 3; ++i) best = std::max(best, read_all(p, single_pages));
  return best;
}


double find_time(const fs::path& p) {
  auto t0 = Clock::now();
  std::string cmd = "find '" + p.string() + "' | wc -l > /dev/null";
  if (std::system(cmd.c_str()) != 0) std::printf("find failed\n");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qm-drive-mount-bench";
  fs::remove_all(base);
  fs::path root = base / "Drive";
  fs::create_directories(root / "tree");
  {
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    int fd = ::open((root / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::size_t off = 0; off < kFile; off += chunk.size())
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 1;
    ::close(fd);
  }
  if (!cf::convert_to_placeholder((root / "big.bin").string(), 1, true)) return 1;
  {
    std::vector<char> buf(1 << 20);
    int in = ::open((root / "big.bin").c_str(), O_RDONLY);
    int out = ::open((base / "pages.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;)
      for (ssize_t at = 0; at < n; at += 4096)
        if (::write(out, buf.data() + at, 4096) != 4096) return 1;
    ::close(in);
    ::close(out);
  }
  for (int d = 0; d < 100; ++d) {
    fs::path dir = root / "tree" / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 200; ++f) {
      int fd = ::open((dir / ("f" + std::to_string(f) + ".txt")).c_str(), O_WRONLY | O_CREAT, 0644);
      ::close(fd);
    }
  }

  std::string load_before = quillmere::bench::load_average();
  // The folder's own file, held open so that its cache can be dropped while the mount hides it.
  int backing = ::open((root / "big.bin").c_str(), O_RDONLY);
  drop_cache(backing);
  double direct_cold = read_all(root / "big.bin");
  double direct = read_all(root / "big.bin");
  double direct_again = best_of_three(root / "big.bin");
  (void)read_all(base / "pages.bin", true);
  double direct_pages = best_of_three(base / "pages.bin", true);
  double find_direct = find_time(root / "tree");

  // A dehydrated 1 GiB placeholder whose fetch hands over 1 MiB pieces from memory: the
  // layer's own cost of a first read (the write into the folder's file, the reader waiting for
  // each range), without a download or a decryption.
  std::vector<std::uint8_t> piece(1 << 20);
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>(i * 131 + 7);
  cf::PlaceholderCreate cold{.name = "cold.bin", .metadata = {.size = kFile}, .identity = 2};
  if (!cf::create_placeholders(root.string(), std::span(&cold, 1))) return 1;
  cf::Callbacks callbacks;
  callbacks.fetch_data = [&](const cf::FetchDataRequest& r, cf::Transfer& t) {
    for (std::uint64_t off = 0; off < r.file_size; off += piece.size())
      if (!t.transfer_data(off, piece)) return;
  };

  auto conn = cf::connect(root, std::move(callbacks));
  if (!conn) {
    std::printf("mount failed: %s\n", conn.error().chain().c_str());
    return 1;
  }
  double hydrating = read_all(root / "cold.bin");
  double mounted = read_all(root / "big.bin");
  double mounted_again = best_of_three(root / "big.bin");
  // The first read of a file the kernel holds nothing of: the folder's own file read directly
  // (through a description of its own of the descriptor opened before the mount, so that its
  // read-ahead starts afresh as the mount's does) against the file through the mount; six
  // rounds of each kind below, interleaved, the side that goes first taking turns, medians of
  // all rounds and of each order.
  //
  // Before each read the kernel's cache of both files is dropped (both sides' reads find
  // nothing cached; the figures printed say how much was). This machine is a virtual one that
  // hands memory back to its host a moment (about 2 s) after it was freed, and memory handed
  // back costs the host's work again at the first touch of each page: a read into such memory
  // spent 97% of its time in the copy out of the cache and ran at a fifth of the speed. What a
  // read gets depended on the read before it (a read right after a drop gets the memory just
  // freed), so the side read second ran at another speed, and the ratio went from 0.5 to 1.1
  // by the order alone. So both sides start from the same memory, in two ways:
  //  - settled: the read waits kSettle after the drop, until the memory is handed back (every
  //    page the read fills is new to the host, as a first read after a while is here);
  //  - at hand: 2.5 GiB of another file is read and dropped just before, so the read fills
  //    memory just freed (as on a machine of its own, where free memory costs nothing more).
  //    Not always: now and then a direct read still gets memory handed back (a round's direct
  //    figure at a third of the others'); the rounds are printed so that it shows.
  constexpr auto kSettle = std::chrono::seconds(3);
  const fs::path spare = base / "spare.bin";
  {
    std::vector<char> chunk(1 << 20, 1);
    int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int i = 0; i < 2560; ++i)
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 1;
    ::close(fd);
  }
  struct Cold {
    std::vector<double> direct, mounted;
    std::vector<double> by_order[2][2];  // [mount first][through the mount]
  } first_reads[2];                      // [0]: settled, [1]: at hand
  auto cold_read = [&](bool through_mount, bool at_hand) {
    drop_cache(backing);
    drop_cache(root / "big.bin");
    if (at_hand) {
      std::vector<char> buf(1 << 20);
      int fd = ::open(spare.c_str(), O_RDONLY);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      drop_cache(fd);
      ::close(fd);
    } else {
      std::this_thread::sleep_for(kSettle);
    }
    int fd = through_mount ? ::open((root / "big.bin").c_str(), O_RDONLY)
                           : ::open(("/proc/self/fd/" + std::to_string(backing)).c_str(), O_RDONLY);
    double held = resident_mib(fd) + (through_mount ? resident_mib(backing) : 0);
    double speed = read_fd(fd);
    ::close(fd);
    (through_mount ? first_reads[at_hand].mounted : first_reads[at_hand].direct).push_back(speed);
    return held;
  };
  for (int kind = 0; kind < 2; ++kind)
    for (int round = 0; round < 6; ++round) {
      bool mount_first = round % 2 == 1;
      Cold& c = first_reads[kind];
      double held_first = cold_read(mount_first, kind == 1);
      double held_second = cold_read(!mount_first, kind == 1);
      c.by_order[mount_first][0].push_back(c.direct.back());
      c.by_order[mount_first][1].push_back(c.mounted.back());
      std::printf("cold round %d (%s): direct %6.0f MiB/s, through the mount %6.0f MiB/s, ratio %.2f (%s first; cached before the reads %.0f, %.0f MiB), load %s\n",
                  round + 1, kind ? "memory at hand" : "memory settled", c.direct.back(), c.mounted.back(),
                  c.mounted.back() / c.direct.back(), mount_first ? "mount" : "direct", held_first, held_second,
                  quillmere::bench::load_average().c_str());
    }
  ::close(backing);
  double find_mounted = find_time(root / "tree");
  double find_mounted_again = find_time(root / "tree");
  (*conn)->disconnect();

  std::printf("load average %s before, %s after\n", load_before.c_str(), quillmere::bench::load_average().c_str());
  std::printf("sequential read of a hydrated 1 GiB file (1 MiB reads)\n");
  std::printf("  direct            %8.0f MiB/s cold (cache dropped), %8.0f first, %8.0f again\n",
              direct_cold, direct, direct_again);
  std::printf("  direct, cached in single pages %8.0f MiB/s (ratio to direct %.2f)\n", direct_pages,
              direct_pages / direct_again);
  std::printf("  through the mount %8.0f MiB/s first, %8.0f MiB/s again (kernel cache)\n", mounted,
              mounted_again);
  std::printf("  ratio mount/direct: first %.2f, again %.2f (again against single pages %.2f)\n",
              mounted / direct_again, mounted_again / direct_again, mounted_again / direct_pages);
  for (int kind = 0; kind < 2; ++kind) {
    const Cold& c = first_reads[kind];
    std::printf("  cold (caches dropped, memory %s, 6 rounds interleaved, medians): direct %8.0f MiB/s, through the mount %8.0f MiB/s, ratio %.2f (goal >= 0.70)\n",
                kind ? "at hand" : "settled", median(c.direct), median(c.mounted),
                median(c.mounted) / median(c.direct));
    for (int first = 0; first < 2; ++first)
      std::printf("    %s read first: direct %8.0f MiB/s, through the mount %8.0f MiB/s, ratio %.2f\n",
                  first ? "mount " : "direct", median(c.by_order[first][0]), median(c.by_order[first][1]),
                  median(c.by_order[first][1]) / median(c.by_order[first][0]));
  }
  std::printf("  warm (the kernel holds it): through the mount %8.0f MiB/s against a direct read from memory %8.0f MiB/s, ratio %.2f\n",
              mounted_again, direct_again, mounted_again / direct_again);
  std::printf("first read of a dehydrated 1 GiB file while it is fetched: %8.0f MiB/s (ratio %.2f)\n",
              hydrating, hydrating / direct_again);
  std::printf("find over 20,000 files in 100 folders\n");
  std::printf("  direct %.3f s, through the mount %.3f s first, %.3f s again\n", find_direct, find_mounted,
              find_mounted_again);
  std::printf("  ratio direct/mount (speed): first %.2f, again %.2f\n", find_direct / find_mounted,
              find_direct / find_mounted_again);
  fs::remove_all(base);
  return 0;
}
