/*
 * Finds the files other processes hold open under a folder by walking a /proc-style tree, where
 * each numeric folder is a process and each numeric entry of its fd folder is a link to what is
 * open. The root is resolved first, so that it can be compared as a text prefix with the link
 * targets. Matches are gathered with the program's name, then sorted and stripped of duplicates.
 */
#include "platform/restart_manager/open_files.hpp"
#include "base/fd.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string_view>

namespace quillmere::platform::restart_manager {

namespace {

using base::Dir;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// readlink adds no terminating zero, so the buffer is cut to the length it returns. A failure
// gives an empty text, which the prefix test in list_open_files() then rejects.
std::string read_link(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Prefers the comm file and falls back to the last part of the exe link, "/usr/bin/foo" giving
// "foo". When neither can be read the name is empty.
std::string program_name(const std::string& proc_dir, const std::string& pid) {
  std::ifstream comm(proc_dir + "/" + pid + "/comm");
  std::string name;
  std::getline(comm, name);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\n' || name.back() == '\r'))
    name.pop_back();
  if (!name.empty()) return name;
  std::string exe = read_link(proc_dir + "/" + pid + "/exe");
  auto slash = exe.rfind('/');
  return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

}  // namespace

Result<std::vector<OpenFile>> list_open_files(const std::string& root, const std::string& proc_dir) {
  std::vector<OpenFile> out;
  if (root.empty()) return out;
  char* real = ::realpath(root.c_str(), nullptr);
  if (!real) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return base::fail(fmt::format("cannot resolve {}: {}", root, std::strerror(errno)));
  }
  std::string prefix = real;
  std::free(real);
  // The closing slash keeps siblings out: "/a/b/" does not match "/a/bc/x".
  if (prefix.back() != '/') prefix += '/';

  Dir proc(::opendir(proc_dir.c_str()));
  if (!proc)
    return base::fail(fmt::format("cannot read the list of programs in {}: {}", proc_dir, std::strerror(errno)));
  const std::string self = std::to_string(::getpid());
  while (dirent* e = ::readdir(proc.get())) {
    std::string pid = e->d_name;
    if (!all_digits(pid) || pid == self) continue;
    std::string fd_dir = proc_dir + "/" + pid + "/fd";
    Dir fds(::opendir(fd_dir.c_str()));
    if (!fds) continue;  // another user's process, or it ended
    std::string program;
    while (dirent* f = ::readdir(fds.get())) {
      if (!all_digits(f->d_name)) continue;
      std::string target = read_link(fd_dir + "/" + f->d_name);
      if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0) continue;
      // The name is read only once a process has a match, which spares the extra reads for the
      // others.
      if (program.empty()) program = program_name(proc_dir, pid);
      out.push_back({std::move(target), program});
    }
  }
  std::sort(out.begin(), out.end(), [](const OpenFile& a, const OpenFile& b) {
    return a.path != b.path ? a.path < b.path : a.program < b.program;
  });
  // unique() removes only neighbours, so it relies on the sort above. A file open through two
  // descriptors of one program is left once.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const OpenFile& a, const OpenFile& b) {
                          return a.path == b.path && a.program == b.program;
                        }),
            out.end());
  return out;
}

}  // namespace quillmere::platform::restart_manager
