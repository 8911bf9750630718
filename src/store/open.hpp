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

// How much new search-index data is gathered in memory before it is written out. The initial
// sync writes tens of thousands of messages in one transaction; a larger buffer means fewer,
// larger index segments and much less merging.
inline constexpr std::int64_t kSearchIndexBuffer = 64 * 1024 * 1024;
// Records that size in the search index's own settings when it differs; best effort.
void tune_search_index(Connection& db);

// Pages kept decrypted in the connection's cache (in KiB). A first sync writes the whole
// mailbox in one transaction; with the library's small default, pages of the search index are
// evicted and read back many times over, and on a keyed store every such write and read pays
// for encryption and its check.
inline constexpr std::int64_t kPageCacheKiB = 64 * 1024;
// The connection settings every open applies after the schema is current: the page cache and
// the search index's buffer.
void tune_connection(Connection& db);

}  // namespace quillmere::store
