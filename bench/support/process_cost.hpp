// What a desktop program and its helper processes (the web view's web and network processes)
// cost the machine: processor time, wake-ups and resident memory, summed over the process and
// everything below it, read from /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace quillmere::bench {

// `root` and every process below it.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string d = e.path().filename().string();
    if (d.empty() || !std::isdigit(static_cast<unsigned char>(d[0]))) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t pp = 0;
    rest >> state >> pp;
    parent[std::stoi(d)] = pp;
  }
  std::vector<pid_t> out;
  for (const auto& [p, pp] : parent) {
    for (pid_t up = p; up > 1; up = parent.contains(up) ? parent[up] : 0)
      if (up == root) {
        out.push_back(p);
        break;
      }
  }
  return out;
}

struct ThreadCost {
  double cpu_s = 0;
  std::int64_t switches = 0;
};

struct TreeCost {
  double cpu_s = 0;              // user and system time of every thread
  std::int64_t switches = 0;     // voluntary and involuntary context switches: the wake-ups
  std::int64_t rss_kib = 0;      // resident memory, every process
  std::size_t processes = 0;
  std::map<pid_t, ThreadCost> threads;  // by thread id

  // What the threads living at `later` cost since this reading (a thread that ended in between
  // takes its time with it, so the plain difference of the sums can be short).
  TreeCost until(const TreeCost& later) const {
    TreeCost d;
    d.rss_kib = later.rss_kib;
    d.processes = later.processes;
    for (const auto& [tid, t] : later.threads) {
      const auto it = threads.find(tid);
      d.cpu_s += t.cpu_s - (it == threads.end() ? 0 : it->second.cpu_s);
      d.switches += t.switches - (it == threads.end() ? 0 : it->second.switches);
    }
    return d;
  }
};

// The cost so far of `root` and the processes below it; the difference of two readings over a
// quiet stretch (TreeCost::until) is what that stretch cost.
inline TreeCost tree_cost(pid_t root) {
  TreeCost c;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (pid_t p : process_tree(root)) {
    const std::filesystem::path dir = "/proc/" + std::to_string(p);
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(dir / "task", ec)) {
      std::ifstream in(t.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string field;
      std::int64_t utime = 0, stime = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
      }
      ThreadCost tc;
      tc.cpu_s = static_cast<double>(utime + stime) / tick;
      std::ifstream status(t.path() / "status");
      std::string line;
      while (std::getline(status, line))
        if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
          tc.switches += std::stoll(line.substr(line.find(':') + 1));
      c.cpu_s += tc.cpu_s;
      c.switches += tc.switches;
      c.threads[std::stoi(t.path().filename().string())] = tc;
    }
    std::ifstream status(dir / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("VmRSS:")) c.rss_kib += std::stoll(line.substr(6));
    ++c.processes;
  }
  return c;
}

}  // namespace quillmere::bench
