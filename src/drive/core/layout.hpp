// The drive's layout: which folders show at the top, the notice file of an empty drive, the
// view-only marks, and every item's inode and name on disk.
//
//   DriveTree t = ...;                       // from Backend::load_tree
//   mark_view_only(shares, t.folders, t.files);
//   InodeMap m = layout_tree(t.chosen, t.folders, t.files, saved, wall_now);
//
// Pure: runs under the engine's state lock (layout_tree) or inside the backend (the marks).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drive/core/inodes.hpp"
#include "drive/core/types.hpp"
#include "records/json.hpp"

namespace quillmere::drive {

inline constexpr std::string_view kSharedFilesId = "shared-files";
inline constexpr std::string_view kSharedFilesName = "Files shared with me";
inline constexpr std::string_view kNoticeName = "Select your folders in Quillmere Settings.txt";
inline constexpr std::uint64_t kNoticeSize = 169;

// Sets view_only on every record from the shares document ({"folders": {id: {"writable":
// false}}, "files": ...}; anything else counts as writable); appends the shared folder when a
// file lies in it.
void mark_view_only(const records::Value& shares, std::vector<TreeFolder>& folders,
                    std::vector<TreeFile>& files);

std::unordered_map<std::string, std::optional<std::string>> parent_map(
    const std::vector<TreeFolder>& folders);
bool in_notes_tree(const std::unordered_map<std::string, const TreeFolder*>& by_id,
                   std::string_view folder_id);

InodeMap layout_tree(const std::vector<std::string>& chosen, const std::vector<TreeFolder>& folders,
                     const std::vector<TreeFile>& files, SavedState& saved,
                     std::chrono::system_clock::time_point now);

// A stored time: RFC 3339, or "%Y-%m-%d %H:%M:%S" in UTC; none when it is neither.
std::optional<std::chrono::system_clock::time_point> parse_stored_time(std::string_view s);

}  // namespace quillmere::drive
