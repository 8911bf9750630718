/*
 * Small helpers that keep no state between calls: hex and error text, ASCII case folding, a memory
 * hint, file name clean-up, and orderings for paths and mailboxes. Path sorting rests on the
 * component count, mailbox sorting on a fixed rank and then on the lower-cased name. Both sorts
 * are stable, so entries that compare equal keep the order they came in.
 */
#include "base/helpers.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace quillmere::base {

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

void prefer_huge_pages(void* p, std::size_t n) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  // The start is rounded up and the end down to 2 MiB, so the advice stays inside the block. A
  // block from 1 MiB to 5 MiB is advised from 2 to 4 MiB; one that holds no whole huge page is
  // left alone.
  const auto from = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

std::string json_error_text(JsonError e) {
  if (e.line == 0) return std::move(e.message);
  return e.message + " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
}

std::string offline_content_message() {
  return "offline \xE2\x80\x94 file content not on this device yet";
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

namespace {
bool is_sep(char c) { return c == '/' || c == '\\'; }
}  // namespace

// Counts the prefix, the root and each named part, on either kind of separator. "C:\a\b" gives 4
// and "/a/./b" gives 3, since "." and repeated separators add nothing, while ".." counts as a
// part.
std::size_t path_component_count(std::string_view p) {
  std::size_t count = 0, i = 0;
  // A prefix: a drive letter ("C:") or a network share ("\\server\share").
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    ++count;
    i = 2;
  } else if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    std::size_t j = 2;
    int parts = 0;
    while (j < p.size() && parts < 2) {
      while (j < p.size() && !is_sep(p[j])) ++j;
      ++parts;
      // Steps over the separator after the server only. The one after the share is left for the
      // root test below, so "\\server\share\x" counts 3.
      if (parts < 2 && j < p.size()) ++j;
    }
    ++count;
    i = j;
  }
  if (i < p.size() && is_sep(p[i])) ++count;  // the root
  while (i < p.size()) {
    while (i < p.size() && is_sep(p[i])) ++i;
    std::size_t start = i;
    while (i < p.size() && !is_sep(p[i])) ++i;
    std::string_view part = p.substr(start, i - start);
    if (!part.empty() && part != ".") ++count;
  }
  return count;
}

std::string safe_file_name(std::string_view name, std::string_view fallback) {
  // An empty name stays empty; the fallback is for names that had text but end up unusable, such
  // as "dir/".
  if (name.empty()) return {};
  std::size_t cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  std::string out;
  out.reserve(last.size());
  for (std::size_t i = 0; i < last.size(); ++i) {
    auto c = static_cast<unsigned char>(last[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // U+0080-U+009F in UTF-8: C2 80 .. C2 9F.
    if (c == 0xc2 && i + 1 < last.size()) {
      auto d = static_cast<unsigned char>(last[i + 1]);
      if (d >= 0x80 && d <= 0x9f) {
        // Skips the second byte along with the first, so no half character is left behind. Other
        // characters that start with C2, such as U+00A0, are kept.
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  if (out.empty() || out == "." || out == "..") return std::string(fallback);
  return out;
}

// Puts shallower paths first, so "/a" (2) comes before "/a/b" (3).
void sort_paths_by_depth(std::vector<std::string>& paths) {
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return path_component_count(a) < path_component_count(b);
  });
}

namespace {

bool mailbox_less(std::string_view a, std::string_view b) {
  auto ra = mailbox_sort_rank(a), rb = mailbox_sort_rank(b);
  if (ra != rb) return ra < rb;
  // Byte-wise comparison of the case-folded copies, shorter first on a common beginning.
  std::string la = ascii_lower(a), lb = ascii_lower(b);
  // The unsigned comparison places bytes above 0x7F after ASCII even where char is signed.
  return std::lexicographical_compare(
      la.begin(), la.end(), lb.begin(), lb.end(),
      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

}  // namespace

// Matches the whole name, so "inbox/work" is not an inbox: it gets 10, the rank shared by all
// other names, which are then ordered by name.
std::uint8_t mailbox_sort_rank(std::string_view name) {
  const std::string n = ascii_lower(name);
  if (n == "inbox") return 0;
  if (n == "drafts") return 1;
  if (n == "sent" || n == "sent items" || n == "[gmail]/sent mail") return 2;
  if (n == "junk" || n == "spam") return 3;
  if (n == "archive") return 4;
  if (n == "trash" || n == "bin" || n == "deleted" || n == "deleted items" ||
      n == "deleted messages" || n == "[gmail]/trash" || n == "[gmail]/bin")
    return 5;
  return 10;
}

void sort_mailbox_names(std::vector<std::string_view>& names) {
  std::stable_sort(names.begin(), names.end(), mailbox_less);
}

// Only the pointers move, not the strings; each one is dereferenced, so none may be null.
void sort_mailbox_names(std::vector<const std::string*>& names) {
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string* a, const std::string* b) { return mailbox_less(*a, *b); });
}

}  // namespace quillmere::base
