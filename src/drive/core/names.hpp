// Name rules of the drive: server names as shown on disk, clashes between siblings, conflicted
// copies, the names the drive ignores, editor lock files, and the names that may enter the
// drive from disk.
//
//   std::unordered_set<std::string> used;
//   unique_name(clean_name("  Report  "), used);   // "Report"
//   unique_name("Report", used);                   // "Report (2)"; "report" would be new
//   is_ignored_name("~$Budget.xlsx");              // true
//   disk_name_refusal("con.txt");                  // kWindowsNameRefused
//
// Names compare byte for byte: the drive's folder lives on a case-sensitive file system, so
// "Work" and "work" are two names. Pure functions, callable from any thread.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quillmere::drive {

// The longest name one path component may have on disk, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// NUL and '/' replaced by '_'.
std::string sanitize_name_chars(std::string_view s);
// A server name as it appears on disk: trimmed of Unicode white space, sanitised, "unnamed"
// when empty, "_." / "_.." for the dot names, and cut to kMaxNameBytes on a character
// boundary keeping its extension.
std::string clean_name(std::string_view server_name);
// The name, or its first numbered form "stem (n).ext" not in the set; recorded in the set.
std::string unique_name(std::string name, std::unordered_set<std::string>& used);
// "stem_conflicted_HHMM_DDMMYYYY.ext" for the given local date-time.
std::string conflicted_name(std::string_view document, const std::tm& local);

bool is_ignored_name(std::string_view name);
bool is_lock_file_of(std::string_view candidate, std::string_view document);
bool is_valid_windows_name(std::string_view name);
// ".Trash" or ".Trash-..." (a desktop's trash folder).
bool is_trash_name(std::string_view name);

// Why a name made on disk may not enter the drive, or none when it may. The drive's items
// must stay usable on every client of the account, so the drive takes only names that the
// service's other desktop clients can hold: valid UTF-8, at most kMaxNameBytes, and a name
// Windows can hold. The engine refuses such a creation or rename with Access.
std::optional<std::string_view> disk_name_refusal(std::string_view name);
inline constexpr std::string_view kWindowsNameRefused = "Windows can't hold that name";
inline constexpr std::string_view kNotUtf8Refused = "that name is not valid UTF-8";
inline constexpr std::string_view kTooLongRefused = "that name is too long";
// A name refused on disk: one that would reach the service and that disk_name_refusal
// refuses. Ignored names stay on this computer and are taken as they are.
bool refused_on_disk(std::string_view name);

// Splits at the last '.' into stem and extension (with its dot); a name whose only '.' is its
// first character, or that has none, has no extension.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name);

// Full Unicode lower-casing (names that are not UTF-8 are lower-cased in ASCII only).
std::string unicode_lower(std::string_view s);

}  // namespace quillmere::drive
