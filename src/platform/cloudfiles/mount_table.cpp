// The system's table of mounts: finding our mounts in it, and releasing one that no process
// serves any more.
#include "platform/cloudfiles/mount_table.hpp"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "base/log.hpp"
#include "platform/cloudfiles/detail.hpp"

extern char** environ;

namespace quillmere::platform::cloudfiles {
namespace detail {
namespace {

// The table writes a space, tab, newline or backslash in a name as a backslash and three octal
// digits.
std::string mountinfo_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7')
          ok = false;
        else
          v = v * 8 + (c - '0');
      }
      if (ok) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::optional<MountEntry> parse_mountinfo_line(std::string_view line) {
  auto dash = line.find(" - ");
  if (dash == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> f;
  std::string_view head = line.substr(0, dash);
  for (std::size_t s = 0; s <= head.size();) {
    auto e = head.find(' ', s);
    if (e == std::string_view::npos) e = head.size();
    f.push_back(head.substr(s, e - s));
    s = e + 1;
  }
  std::string_view tail = line.substr(dash + 3);
  auto sp = tail.find(' ');
  if (f.size() < 5 || sp == std::string_view::npos) return std::nullopt;
  std::string_view rest = tail.substr(sp + 1);
  return MountEntry{.point = mountinfo_unescape(f[4]),
                    .type = std::string(tail.substr(0, sp)),
                    .source = std::string(rest.substr(0, rest.find(' ')))};
}

std::string root_text(const std::filesystem::path& root) {
  std::string s = std::filesystem::absolute(root).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool unmount_path(const std::string& path) {
  if (::geteuid() == 0) {
    if (::umount2(path.c_str(), MNT_DETACH) == 0) return true;
  }
  const char* argv[] = {"fusermount3", "-u", "-z", "-q", path.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv),
                     environ) != 0)
    return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace detail

std::vector<std::string> mounts_of_ours(const std::filesystem::path& under) {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::string prefix = under.empty() ? std::string() : detail::root_text(under);
  while (std::getline(in, line)) {
    auto m = detail::parse_mountinfo_line(line);
    if (!m || m->type != detail::kFsType || m->source != detail::kFsName) continue;
    if (!prefix.empty() && m->point != prefix && !m->point.starts_with(prefix + "/")) continue;
    out.push_back(std::move(m->point));
  }
  return out;
}

bool release_stale_mount(const std::filesystem::path& root) {
  std::string text = detail::root_text(root);
  if (detail::is_live(text)) return false;
  bool cleaned = false;
  for (const auto& p : mounts_of_ours(root)) {
    if (p != text) continue;
    // A mount whose process is gone answers every request with ENOTCONN; one that answers is
    // another live process's. The kernel answers a stat from its cache for a moment after
    // the process died; a statfs always asks the file system.
    struct ::statfs sf {};
    if (::statfs(p.c_str(), &sf) == 0 || errno != ENOTCONN) continue;
    base::log_line("drive: a mount left on " + p + " is released");
    detail::unmount_path(p);
    cleaned = true;
  }
  return cleaned;
}

}  // namespace quillmere::platform::cloudfiles
