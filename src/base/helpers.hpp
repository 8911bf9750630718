// Small helpers shared by the command bodies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quillmere::base {

// Two lower-case hexadecimal digits a byte, no separators.
std::string hex_encode(std::span<const std::uint8_t> bytes);
inline std::string hex_encode(std::string_view s) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// ASCII letter case only: every other byte, letters outside ASCII included, stays as it is.
inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Asks the system to back the whole 2 MiB pages inside [p, p + n) with huge pages, where it does
// so on request (transparent huge pages in "madvise" mode, as Debian has them): a large buffer
// about to be written through then takes a fault every 2 MiB instead of every 4 KiB (8 MB of
// new memory: 20-24 ms against under 1 ms on a virtual machine of ours). Does nothing where the
// system does not.
void prefer_huge_pages(void* p, std::size_t n);

// "{} at line {} column {}", or the message alone when the line is 0.
std::string json_error_text(JsonError e);

// "offline — file content not on this device yet"
std::string offline_content_message();

// Number of components of a path as the drive's change handler counts them: a prefix such as
// "C:" or "\\server\share" is one, the root separator one more, each non-empty part other than
// "." one; both slashes separate.
std::size_t path_component_count(std::string_view path);
// Stable sort by component count, fewest first.
void sort_paths_by_depth(std::vector<std::string>& paths);

// A file name that came from outside (a mail or chat attachment, a shared file's name), as it
// may be stored or offered in a save dialog: the part after its last "/" or "\\", with control
// characters removed (bytes 0-31 and 127, and U+0080-U+009F); a "." or ".." left over counts
// as nothing. When nothing is left of a name that was not empty, the fallback; an empty name
// stays empty.
std::string safe_file_name(std::string_view name, std::string_view fallback = "attachment");

// Rank of a folder name: inbox 0, drafts 1, sent 2, junk 3, archive 4, trash 5, other 10.
std::uint8_t mailbox_sort_rank(std::string_view name);
// Stable sort of folder names: rank, then ASCII-case-folded bytes, then length.
void sort_mailbox_names(std::vector<std::string_view>& names);
void sort_mailbox_names(std::vector<const std::string*>& names);

}  // namespace quillmere::base
