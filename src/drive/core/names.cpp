/*
 * Shapes server names into names the disk can hold and judges names that arrive from disk. On the
 * way in, clean_name trims, sanitises and shortens a name, and unique_name then numbers it against
 * its siblings; both shorten through fit, which spares the extension where it can. On the way out,
 * refused_on_disk first lets ignored names pass and leaves the rest to disk_name_refusal. Lengths
 * are counted in bytes, and cuts fall between UTF-8 characters.
 */
#include "drive/core/names.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdio>

#include "base/helpers.hpp"
#include "records/json.hpp"

namespace quillmere::drive {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.starts_with(p); }

// The byte length of the longest prefix of s that ends on a character boundary and is at
// most max bytes long (s is valid UTF-8).
std::size_t utf8_prefix(std::string_view s, std::size_t max) {
  // Steps back over continuation bytes until the cut stands before the start of a character. For
  // "aé" with max 2, byte 2 is a continuation byte, so the cut moves to 1 and only "a" is kept.
  if (s.size() <= max) return s.size();
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Fits "stem + suffix" into the name limit by shortening the stem.
std::string fit(std::string_view stem, std::string_view suffix) {
  // With a limit of 255, a 300-byte stem and ".txt" keep 251 bytes of the stem. A suffix that
  // fills the limit alone can't be spared, so the joined text is cut at its end instead.
  if (stem.size() + suffix.size() <= kMaxNameBytes) return std::string(stem) + std::string(suffix);
  if (suffix.size() >= kMaxNameBytes) {
    std::string all = std::string(stem) + std::string(suffix);
    all.resize(utf8_prefix(all, kMaxNameBytes));
    return all;
  }
  return std::string(stem.substr(0, utf8_prefix(stem, kMaxNameBytes - suffix.size()))) +
         std::string(suffix);
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  if (!records::valid_utf8(s)) return base::ascii_lower(s);
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result, and with it the sort order, independent of the computer's
  // language settings.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string sanitize_name_chars(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '\0' || c == '/') c = '_';
  return out;
}

// Trimming comes before the other steps, so a name of nothing but white space ends up as
// "unnamed". A malformed byte sequence stops the trimming at that end.
std::string clean_name(std::string_view server_name) {
  // Trim Unicode white space at both ends (code point by code point).
  const auto* p = reinterpret_cast<const std::uint8_t*>(server_name.data());
  const auto n = static_cast<std::int32_t>(server_name.size());
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  std::int32_t end = n;
  while (end > begin) {
    std::int32_t i = end;
    UChar32 c;
    // Stepping back is bounded by begin, so it never re-enters what the first loop trimmed.
    U8_PREV(p, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  std::string name = sanitize_name_chars(server_name.substr(begin, end - begin));
  if (name.empty()) return "unnamed";
  if (name == "." || name == "..") return "_" + name;
  if (name.size() > kMaxNameBytes) {
    auto [stem, ext] = split_extension(name);
    // stem and ext point into name; fit builds a new string before the assignment replaces it.
    name = fit(stem, ext);
  }
  return name;
}

// The number is part of the suffix, so shortening takes bytes from the stem and candidates stay
// distinct. A second "Report.txt" becomes "Report (2).txt", a third "Report (3).txt".
std::string unique_name(std::string name, std::unordered_set<std::string>& used) {
  if (used.insert(name).second) return name;
  auto [stem, ext] = split_extension(name);
  for (std::uint64_t i = 2;; ++i) {
    std::string candidate = fit(stem, " (" + std::to_string(i) + ")" + std::string(ext));
    if (used.insert(candidate).second) return candidate;
  }
}

std::string conflicted_name(std::string_view document, const std::tm& local) {
  auto [stem, ext] = split_extension(document);
  char when[32];
  // tm_mon counts from 0 and tm_year from 1900, hence the additions: 1 and 124 print as 02 and
  // 2024.
  std::snprintf(when, sizeof when, "%02d%02d_%02d%02d%04d", local.tm_hour, local.tm_min,
                local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
  return std::string(stem) + "_conflicted_" + when + std::string(ext);
}

bool is_ignored_name(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kStarts = {"~$", ".~lock.", ".goutputstream-",
                                                              "._", ".#",      ".fuse_hidden"};
  static constexpr std::array<std::string_view, 7> kEnds = {"~",    ".tmp", ".temp",   ".swp",
                                                            ".swx", ".swo", ".osl-tmp"};
  static constexpr std::array<std::string_view, 2> kContains = {".kdbx.", ".qdoc."};
  static constexpr std::array<std::string_view, 4> kEquals = {"desktop.ini", ".directory",
                                                              ".ds_store", "thumbs.db"};
  // The tables are compared with the lower-cased name, so their entries must be lower-case;
  // "Thumbs.db" matches "thumbs.db".
  const std::string lower = unicode_lower(name);
  const std::string_view l = lower;
  for (auto s : kStarts)
    if (l.starts_with(s)) return true;
  for (auto s : kEnds)
    if (l.ends_with(s)) return true;
  for (auto s : kContains)
    if (l.find(s) != std::string_view::npos) return true;
  for (auto s : kEquals)
    if (l == s) return true;
  return false;
}

bool is_lock_file_of(std::string_view candidate, std::string_view document) {
  if (is_ignored_name(document)) return false;
  if (candidate.size() > 6 && starts_with(candidate, ".~lock."))
    return candidate == ".~lock." + std::string(document) + "#";
  if (candidate.size() >= 3 && starts_with(candidate, "~$")) {
    // The "~$" form may replace up to two leading characters of the document's name: "~$dget.xlsx"
    // belongs to "Budget.xlsx", as 11 code points are at most 9 + 2. Requiring three bytes keeps
    // the tail from being empty, which would match any ending.
    const auto tail = candidate.substr(2);
    return document.ends_with(tail) && code_points(document) <= code_points(tail) + 2;
  }
  return false;
}

bool is_valid_windows_name(std::string_view name) {
  if (name.empty() || name.back() == ' ' || name.back() == '.') return false;
  // The bytes are read as unsigned so that those of non-ASCII characters don't compare as negative
  // and fail the control-character test.
  for (unsigned char c : name) {
    if (c < 0x20) return false;
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
        return false;
      default:
        break;
    }
  }
  // Device names are reserved with any extension, so only the part before the first dot counts:
  // "con.txt" is refused, "COM10" is not.
  std::string stem(name.substr(0, name.find('.')));
  for (auto& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (auto r : kPlain)
    if (stem == r) return false;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
      stem[3] <= '9')
    return false;
  return true;
}

bool is_trash_name(std::string_view name) {
  return name == ".Trash" || (name.size() > 6 && name.starts_with(".Trash-"));
}

// The first failing test supplies the reason, so a name both too long and unfit for Windows is
// reported as too long.
std::optional<std::string_view> disk_name_refusal(std::string_view name) {
  if (!records::valid_utf8(name)) return kNotUtf8Refused;
  if (name.size() > kMaxNameBytes) return kTooLongRefused;
  if (!is_valid_windows_name(name)) return kWindowsNameRefused;
  return std::nullopt;
}

bool refused_on_disk(std::string_view name) {
  return !is_ignored_name(name) && disk_name_refusal(name).has_value();
}

}  // namespace quillmere::drive
