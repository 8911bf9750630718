// Random bytes from the system's source (getrandom).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillmere::base {

// Fills the buffer; a failure of the system source is a broken invariant (panic).
void random_fill(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t n);
// 32 lower-case hexadecimal digits from 16 random bytes.
std::string random_hex_id();

}  // namespace quillmere::base
