// UTF-8 checks. Internal to the crypto module.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quillmere::crypto::detail {

// Length of the well-formed sequence at pos, or 0 when it is not one.
std::size_t utf8_sequence(std::span<const std::uint8_t> s, std::size_t pos);
bool is_utf8(std::span<const std::uint8_t> s);
// Invalid sequences become U+FFFD, by the records' one repair rule (records::lossy_utf8).
std::string utf8_lossy(std::span<const std::uint8_t> s);

}  // namespace quillmere::crypto::detail
