// The byte buffer and byte view every module passes around.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillmere::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace quillmere::base
