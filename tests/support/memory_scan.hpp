// Searching another process's memory for byte strings, as a core dump would hold it: every
// readable and writable mapping (heap, stacks, anonymous mappings), read through /proc.
//
//   auto hits = test_support::find_in_memory(pid, {{"passphrase", bytes_of(pass)}});
//   for (const auto& h : hits) ...  // h.what, h.mapping (the line of /proc/PID/maps)
#pragma once

#include <fcntl.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::test_support {

struct MemoryNeedle {
  std::string what;
  std::vector<std::uint8_t> bytes;
};

inline MemoryNeedle text_needle(std::string what, std::string_view text) {
  return {std::move(what), std::vector<std::uint8_t>(text.begin(), text.end())};
}

struct MemoryHit {
  std::string what;
  std::string mapping;  // the mapping's line of /proc/PID/maps
  std::uint64_t address = 0;
  std::string around;  // the bytes around it, others than printable ASCII as '.'
};

struct MemoryScan {
  std::vector<MemoryHit> hits;  // every place of every needle, in address order per needle
  std::size_t scanned = 0;      // bytes read
  bool readable = false;        // the process's memory could be opened
};

namespace memory_scan_detail {

// Searches the first `got` bytes of buf, read from address `at`, for every needle.
inline void search(const std::vector<MemoryNeedle>& needles, const std::string& line,
                   std::uint64_t at, const std::vector<std::uint8_t>& buf, std::size_t got,
                   std::vector<MemoryHit>& hits) {
  for (const auto& n : needles) {
    if (n.bytes.empty()) continue;
    std::size_t from = 0;
    while (from < got) {
      const void* p = memmem(buf.data() + from, got - from, n.bytes.data(), n.bytes.size());
      if (!p) break;
      auto off = static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - buf.data());
      std::string around;
      std::size_t b = off > 64 ? off - 64 : 0;
      std::size_t e = std::min(got, off + n.bytes.size() + 64);
      for (std::size_t i = b; i < e; ++i)
        around += buf[i] >= 0x20 && buf[i] < 0x7f ? static_cast<char>(buf[i]) : '.';
      hits.push_back({n.what, line, at + off, std::move(around)});
      from = off + 1;
    }
  }
}

}  // namespace memory_scan_detail

// Where each needle lies in the writable memory of pid. Only pages the process has in memory
// (or swapped out) are read: a web engine reserves gigabytes it never touches. `keep` chooses
// the mappings to read (by their line of /proc/PID/maps); by default all readable and writable
// ones.
inline MemoryScan find_in_memory(pid_t pid, const std::vector<MemoryNeedle>& needles,
                                 const std::function<bool(const std::string&)>& keep = {}) {
  MemoryScan out;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  int pagemap = ::open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  out.readable = mem >= 0 && pagemap >= 0;
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::string line;
  std::vector<std::uint64_t> entries;
  std::vector<std::uint8_t> buf;
  while (out.readable && std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    if (keep && !keep(line)) continue;
    auto dash = range.find('-');
    const std::uint64_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    entries.resize((to - from) / page);
    ssize_t n = ::pread(pagemap, entries.data(), entries.size() * 8,
                        static_cast<off_t>(from / page * 8));
    if (n < 0) continue;
    entries.resize(static_cast<std::size_t>(n) / 8);
    // Runs of pages that hold something (present or swapped), each read and searched whole.
    for (std::size_t i = 0; i < entries.size();) {
      if ((entries[i] >> 62) == 0) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < entries.size() && (entries[j] >> 62) != 0) ++j;
      const std::uint64_t at = from + i * page;
      const std::size_t size = (j - i) * page;
      buf.resize(size);
      ssize_t got = ::pread(mem, buf.data(), size, static_cast<off_t>(at));
      if (got > 0) {
        out.scanned += static_cast<std::size_t>(got);
        memory_scan_detail::search(needles, line, at, buf, static_cast<std::size_t>(got),
                                   out.hits);
      }
      i = j;
    }
  }
  if (mem >= 0) ::close(mem);
  if (pagemap >= 0) ::close(pagemap);
  return out;
}

}  // namespace quillmere::test_support
