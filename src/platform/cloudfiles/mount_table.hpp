// The system's table of mounts as this layer reads it: which mount points are ours, and how
// one is detached.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::platform::cloudfiles::detail {

inline constexpr const char* kFsName = "quillmere-drive";
inline constexpr const char* kFsType = "fuse.quillmere";

struct MountEntry {
  std::string point;  // unescaped
  std::string type;
  std::string source;
};

// One line of /proc/self/mountinfo; nullopt for a line that is not one.
std::optional<MountEntry> parse_mountinfo_line(std::string_view line);

// The folder as the table lists it: absolute, normal, no trailing slash.
std::string root_text(const std::filesystem::path& root);

// Detaches the mount from the folder (lazily: what programs hold open stays theirs). True when
// it went.
bool unmount_path(const std::string& path);

}  // namespace quillmere::platform::cloudfiles::detail
