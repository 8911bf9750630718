// Opening a user's store: key it, prove the key, set the connection up, bring an old store to
// the current schema, and run the repairs every open performs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "store/db.hpp"

namespace quillmere::store {

inline constexpr std::size_t kStoreKeySize = 32;

// `key` is the raw 32-byte store key (no key derivation is applied).
Result<Connection> open(const std::string& path, std::span<const std::uint8_t> key);

}  // namespace quillmere::store
