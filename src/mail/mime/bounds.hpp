// What a message may be before GMime parses it: one pass over the bytes, no parse, no copy
// unless something had to be flattened.
//
//   Checked c = check_before_parse(raw);
//   if (c.refusal != Refusal::None) return notice_for(c.refusal);
//   parse(c.bytes(raw));                      // same length as raw, same offsets
//
// Refused: more than kMaxNesting multipart or message levels, a header field over
// kMaxHeaderField bytes or a header block over kMaxHeaderBlock. An address field with groups
// inside groups (RFC 5322 has none) or more than kMaxGroups groups is flattened: each group's
// name and colon, and its closing semicolon, become blanks, so GMime's recursive address
// parser does not descend (groups nested 45,000 deep overflowed its stack, and many groups side
// by side cost it more than linear time); the addresses are the same ones, since everything
// here reads groups flattened anyway. This is
// done in every header block and, since a boundary that only GMime would recognise must not
// hide one, in the lines after every line that starts with "--" up to the next blank line; an
// address field keeps at most kMaxGroupColons colons inside quotes, comments or brackets, so
// even a reading of those that differs from GMime's leaves it nothing deep to recurse into.
// Safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere::mail::mime {

// Multipart and message levels a message may have.
inline constexpr int kMaxNesting = 64;
// Limits no real mail reaches: one header field (folded lines together) and one header block.
inline constexpr std::size_t kMaxHeaderField = 256 * 1024;
inline constexpr std::size_t kMaxHeaderBlock = 1024 * 1024;
inline constexpr std::size_t kMaxGroupColons = 1000;
inline constexpr std::size_t kMaxGroups = 100;

enum class Refusal { None, TooDeep, HeaderTooLarge };

struct Checked {
  Refusal refusal = Refusal::None;
  // The bytes with nested groups flattened; empty when nothing needed it.
  std::string flattened;
  // Where the top header block ends (after its blank line), or the size when it does not.
  std::size_t header_end = 0;
  // The top Content-Type is multipart/signed.
  bool top_signed = false;

  std::string_view bytes(std::string_view raw) const {
    return flattened.empty() ? raw : std::string_view(flattened);
  }
};

Checked check_before_parse(std::string_view raw);

}  // namespace quillmere::mail::mime
