// Standard Base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace quillmere::base {


std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view s) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Strict, canonical decoding. Failures carry one of the texts "Invalid symbol {}, offset {}.",
// "Invalid input length: {}", "Invalid last symbol {}, offset {}." or "Invalid padding" (a
// symbol is given as its byte value in decimal).
Result<Bytes> base64_decode_strict(std::string_view text);

// Decoding of what the interface sends: blanks, tabs, line feeds and carriage returns are
// skipped; anything else that is wrong fails with "bad base64".
Result<Bytes> base64_decode(std::string_view text);

}  // namespace quillmere::base
