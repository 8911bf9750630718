/*
 * Converts bytes to padded Base64 text and back, with one alphabet serving both directions: the
 * encoder indexes it, and the decoder uses a reverse table built from it at compile time. The
 * strict decoder accepts a single spelling for a given byte sequence and reports where the text
 * breaks the rules. The lenient decoder strips whitespace, hands the rest to the strict one and
 * reduces its failures to one message.
 */
#include "base/base64.hpp"

#include <fmt/format.h>
#include <array>

namespace quillmere::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = '=';

// Covers all 256 byte values, so a lookup needs no range check. '=' maps to kInvalid too, so code
// that accepts padding must test for it before the lookup.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

Error invalid_symbol(std::size_t offset, std::uint8_t b) {
  return Error(fmt::format("Invalid symbol {}, offset {}.", b, offset));
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> in) {
  std::string out;
  // Rounds up to whole groups, so 4 bytes give (4 + 2) / 3 * 4 = 8 symbols; the indexed writes
  // below fill exactly this length.
  out.resize((in.size() + 2) / 3 * 4);
  std::size_t o = 0, i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // One leftover byte gives two symbols and "==", two give three and "=". The byte 0x4D becomes
  // 0x4D0000, hence indexes 19 and 16: "TQ==".
  if (std::size_t rem = in.size() - i; rem) {
    std::uint32_t v = in[i] << 16;
    if (rem == 2) v |= in[i + 1] << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rem == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

// Canonical decoding: padding required and only at the end, no trailing bits in the last
// symbol. The whole input but its final group of one to four symbols is plain data; the final
// group carries the padding rules.
Result<Bytes> base64_decode_strict(std::string_view text) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  Bytes out;
  if (n == 0) return out;

  // A stray last byte (a trailing line feed, say) is named as such, before anything else.
  if (n % 4 == 1) {
    std::uint8_t last = in[n - 1];
    if (last != kPad && kTable[last] == kInvalid) return fail(invalid_symbol(n - 1, last));
  }

  std::size_t rem = n % 4;
  // A full last group is held back because it alone may hold padding: length 8 leaves a body of 4,
  // and so does length 6.
  std::size_t body = rem == 0 ? n - 4 : n - rem;
  out.reserve(body / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t m = kTable[in[i + k]];
      if (m == kInvalid) return fail(invalid_symbol(i + k, in[i + k]));
      v = (v << 6) | m;
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }

  // The final group.
  std::size_t morsels = 0, pads = 0, first_pad = 0;
  std::uint8_t last_symbol = 0;
  std::uint8_t m[4] = {0, 0, 0, 0};
  for (std::size_t k = 0; body + k < n; ++k) {
    std::uint8_t b = in[body + k];
    if (b == kPad) {
      // A byte needs at least two symbols, so padding cannot start earlier.
      if (k < 2) return fail(invalid_symbol(body + k, b));
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // Data after padding is blamed on the first '=', not on the symbol that follows it.
    if (pads > 0) return fail(invalid_symbol(body + first_pad, kPad));
    std::uint8_t v = kTable[b];
    if (v == kInvalid) return fail(invalid_symbol(body + k, b));
    last_symbol = b;
    m[morsels++] = v;
  }
  // A lone symbol carries 6 bits, too few for a byte.
  if (morsels < 2) return fail(fmt::format("Invalid input length: {}", body + morsels));
  if ((pads + morsels) % 4 != 0) return fail("Invalid padding");

  std::uint32_t v = (m[0] << 18) | (m[1] << 12) | (m[2] << 6) | m[3];
  std::size_t bytes = morsels * 6 / 8;
  // Selects the bits below the decoded bytes, which must be zero. "TR==" yields one byte and the
  // mask 0xFFFF, but leaves 0x1000 set, so it is refused where "TQ==" passes.
  std::uint32_t mask = 0xFFFFFFu >> (bytes * 8);
  if ((v & mask) != 0)
    return fail(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + morsels - 1));
  for (std::size_t k = 0; k < bytes; ++k)
    out.push_back(static_cast<std::uint8_t>(v >> (16 - 8 * k)));
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    auto b = static_cast<std::uint8_t>(c);
    // '=' passes here wherever it stands; the strict decoder judges its position.
    if (b != kPad && kTable[b] == kInvalid) return fail("bad base64");
    compact.push_back(c);
  }
  auto r = base64_decode_strict(compact);
  if (!r) return fail("bad base64");
  return r;
}

}  // namespace quillmere::base
