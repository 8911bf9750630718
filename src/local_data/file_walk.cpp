// The walk over dropped paths: directory listings and metadata only, never file content, and
// never through a symbolic link (folders are opened relative to their parent without following
// links, so a link swapped in during the walk is not entered either).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/fd.hpp"
#include "local_data/chosen_paths.hpp"
#include "local_data/file_data.hpp"
#include "records/sharing.hpp"

namespace quillmere::local_data {
namespace {

namespace fs = std::filesystem;

std::string sys_text(int err) { return Error::io(err).outer(); }

// Folds only A to Z, so "Thumbs.DB" equals "thumbs.db" while the bytes of a multi-byte UTF-8
// character must match exactly. The sizes are compared first because std::equal is given no end
// for b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The recursion appends to one list borrowed from walk_upload_paths, so the limit tested in
// walk_dir counts the files of all dropped paths so far, not those of one folder.
struct Walker {
  std::vector<DroppedFile>& out;

  // `fd` is an open directory; `shown` its path as the result shows it.
  Result<void> walk_dir(base::Fd fd, const std::string& shown, const std::string& prefix) {
    base::Dir dir = base::open_dir(std::move(fd));
    if (!dir) return fail(fmt::format("{}: {}", shown, sys_text(errno)));
    struct Entry {
      // The exact bytes on disk, which fstatat and openat need: a name with replaced parts would
      // no longer find its entry.
      std::string raw;
      std::string name;  // UTF-8, invalid parts replaced
    };
    std::vector<Entry> entries;
    while (dirent* d = ::readdir(dir.get())) {
      std::string_view n = d->d_name;
      if (n == "." || n == "..") continue;
      entries.push_back({std::string(n), records::lossy_utf8(n)});
    }
    // readdir promises no order, so the entries are sorted by the name shown to give a repeatable
    // listing.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    Result<void> result;
    for (const auto& e : entries) {
      // The error travels up through result and a break at each depth, and walk_upload_paths then
      // returns it without the partial list.
      if (out.size() >= kWalkLimit) {
        result = fail(fmt::format("more than {} files in the dropped tree", kWalkLimit));
        break;
      }
      if (is_skipped_upload_name(e.name)) continue;
      std::string rel = fmt::format("{}/{}", prefix, e.name);
      struct stat st {};
      // An entry that cannot be examined, such as one deleted since the listing was read, is left
      // out and the walk goes on.
      if (::fstatat(::dirfd(dir.get()), e.raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) continue;
      std::string path = shown + "/" + e.name;
      if (S_ISDIR(st.st_mode)) {
        // Unlike a failed fstatat, a folder that cannot be opened ends the whole walk, so its
        // content is not silently missing from the result.
        base::Fd sub(::openat(::dirfd(dir.get()), e.raw.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
          result = fail(fmt::format("{}: {}", path, sys_text(errno)));
          break;
        }
        // This level's directory stays open during the call, so the descriptors in use grow with
        // the depth of the tree, not with its number of files.
        result = walk_dir(std::move(sub), path, rel);
        if (!result) break;
        continue;
      }
      // For a dropped folder "/a/Docs", the file "x/y.txt" in it gets the path "/a/Docs/x/y.txt"
      // and the relative name "Docs/x/y.txt".
      out.push_back({std::move(path), std::move(rel), static_cast<std::uint64_t>(st.st_size)});
    }
    return result;
  }
};

}  // namespace

// walk_dir asks this for folders too, before opening them, so a folder such as ".git" is passed
// over with everything below it. The empty test must come first, since front() needs a character.
bool is_skipped_upload_name(std::string_view name) {
  if (name.empty()) return false;
  return name.front() == '.' || iequals(name, "desktop.ini") || iequals(name, "thumbs.db");
}

// Results follow the order of the given paths. The first path that is refused, unreadable or
// nameless fails the whole call, and nothing gathered before it is returned.
Result<std::vector<DroppedFile>> walk_upload_paths(const std::vector<std::string>& paths) {
  std::vector<DroppedFile> out;
  Walker walker{out};
  for (const auto& given : paths) {
    QM_TRY(chosen_paths().check(Access::Read, given));
    struct stat st {};
    // lstat describes a dropped link itself, which lets the S_ISLNK test below pass over it.
    if (::lstat(given.c_str(), &st) != 0) return fail(fmt::format("{}: {}", given, sys_text(errno)));
    std::string raw_name = fs::path(given).filename().string();
    // "/a/Docs/" has an empty filename(), so the name comes from its parent_path(), "/a/Docs", and
    // is "Docs". For "/" both are empty, and the path is refused.
    if (raw_name.empty() || raw_name == "..") {
      // A trailing slash names the folder itself.
      fs::path trimmed = fs::path(given).parent_path();
      raw_name = given.ends_with('/') ? trimmed.filename().string() : std::string();
      if (raw_name.empty() || raw_name == "..") {
        return fail(fmt::format("{}: no file name", given));
      }
    }
    std::string name = records::lossy_utf8(raw_name);
    if (is_skipped_upload_name(name) || S_ISLNK(st.st_mode)) continue;
    if (!S_ISDIR(st.st_mode)) {
      out.push_back({given, name, static_cast<std::uint64_t>(st.st_size)});
      continue;
    }
    base::Fd fd(::open(given.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(fmt::format("{}: {}", given, sys_text(errno)));
    // walk_dir joins names with "/", so trailing slashes go first; "/a/Docs/" would otherwise show
    // its files as "/a/Docs//x".
    std::string shown = given;
    while (shown.size() > 1 && shown.ends_with('/')) shown.pop_back();
    QM_TRY(walker.walk_dir(std::move(fd), records::lossy_utf8(shown), name));
  }
  return out;
}

}  // namespace quillmere::local_data
