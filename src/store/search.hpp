// Whole-store services: full-text search of mail, the integrity check, repair and usage figures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/results.hpp"
#include "store/db.hpp"
#include "store/messages.hpp"

namespace quillmere::store {

// The longest query searched: the index's work grows with the square of the words, all of it
// while the store is held.
inline constexpr std::size_t kSearchMaxBytes = 2048;
inline constexpr std::size_t kSearchMaxWords = 64;
// "search query too long: at most {} words and {} bytes".
std::string search_too_long_text();

// The FTS5 match expression for a user's query: every word holding a letter or number, quoted,
// the last one as a prefix. Empty when no word is left. A query of more bytes or words (those
// holding a letter or number) than the bounds above is refused.
Result<std::string> build_match_expression(std::string_view query);

// Best matches first (bm25 with subject 10, sender name 4, sender address 4, preview 2, body 1),
// then newest. Trashed messages only once the service purged them.
Result<std::vector<MessageRow>> search_messages(Connection& db, std::string_view query,
                                                std::int64_t limit);

using IntegrityReport = records::IntegrityReport;
Result<IntegrityReport> check_integrity(Connection& db);
// Whether the search index matches the messages table.
bool search_index_ok(Connection& db);

// Refiles orphaned messages, rebuilds a damaged search index and resets the sync cursor;
// returns the number of messages refiled.
Result<std::uint64_t> repair(Connection& db);

// What the store holds, in bytes and counts (the records' StorageUsage).
Result<records::StorageUsage> usage(Connection& db);

}  // namespace quillmere::store
