/*
 * Validates UTF-8 by stepping from sequence to sequence: utf8_sequence judges the bytes at one
 * position, and is_utf8 advances by the length it returns until the input ends or a zero stops it.
 */
#include "crypto/utf8.hpp"

#include "records/sharing.hpp"

namespace quillmere::crypto::detail {

// pos must be below s.size(), as is_utf8's loop ensures: s[pos] is read unchecked, and n would
// wrap for a larger pos.
std::size_t utf8_sequence(std::span<const std::uint8_t> s, std::size_t pos) {
  const std::size_t n = s.size() - pos;
  std::uint8_t b0 = s[pos];
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t i) { return i < n && (s[pos + i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 2) return 0;
    std::uint8_t b1 = s[pos + 1];
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogates
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 2) return 0;
    std::uint8_t b1 = s[pos + 1];
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    // F4 90 80 80 would be U+110000, one past the last code point.
    if (b0 == 0xF4 && b1 > 0x8F) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

bool is_utf8(std::span<const std::uint8_t> s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t len = utf8_sequence(s, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string utf8_lossy(std::span<const std::uint8_t> s) {
  return records::lossy_utf8({reinterpret_cast<const char*>(s.data()), s.size()});
}

}  // namespace quillmere::crypto::detail
