// Opening a user's store: key it, prove the key, set the connection up, bring an old store to
// the current schema, and run the repairs every open performs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "store/db.hpp"

namespace quillmere::store {

inline constexpr std::size_t kStoreKeySize = 32;

// `key` is the raw 32-byte store key (no key derivation is applied).
Result<Connection> open(const std::string& path, std::span<const std::uint8_t> key);

// How much new search-index data is gathered in memory before it is written out. The initial
// sync writes tens of thousands of messages in one transaction; a larger buffer means fewer,
// larger index segments and much less merging.
inline constexpr std::int64_t kSearchIndexBuffer = 64 * 1024 * 1024;
// The size of the search index's leaves, whose lists a search reads: one leaf to a page of the
// keyed store. The index's own default (4050 bytes) fits a page without the 80 bytes a keyed
// page keeps for its IV and check, so each leaf of it also took a page of its own for its last
// bytes, a second page to read and decrypt; a leaf is one row of the index's data table, and a
// 4096-byte keyed page holds a row of at most 3981 bytes. New leaves are written at this size,
// those of an older store as the index merges them.
inline constexpr std::int64_t kSearchIndexLeafBytes = 3900;
// Records these sizes in the search index's own settings when they differ; best effort.
void tune_search_index(Connection& db);

// Pages kept decrypted in the connection's cache (in KiB). A first sync writes the whole
// mailbox in one transaction; with the library's small default, pages of the search index are
// evicted and read back many times over, and on a keyed store every such write and read pays
// for encryption and its check.
inline constexpr std::int64_t kPageCacheKiB = 64 * 1024;
// The page cache of each further connection a read split over threads uses
// (Connection::readers): a search walks long lists once, so little of what it reads is read
// again soon.
inline constexpr std::int64_t kReaderPageCacheKiB = 8 * 1024;
// The connection settings every open applies after the schema is current: the page cache and
// the search index's buffer.
void tune_connection(Connection& db);

// A bulk write (the pages of a first sync, one transaction each) runs with settings of its
// own, from begin_bulk_writes until end_bulk_writes puts the usual ones back:
// - a smaller page cache: each transaction comes back only to the upper levels of the tables
//   and indexes, so a cache filling up to its whole bound costs the process that memory and
//   the first touch of each of its pages without saving any reads;
// - a longer write-ahead log between the copies of its pages into the database: every copy
//   ends with two flushes to disk, and at the library's spacing a first sync paid for them
//   dozens of times over.
inline constexpr std::int64_t kBulkPageCacheKiB = 16 * 1024;
inline constexpr int kCheckpointPages = 1000;  // the library's own spacing
inline constexpr int kBulkCheckpointPages = 8192;
Result<void> begin_bulk_writes(Connection& db);
// The usual settings again; the log is copied into the database (without waiting for readers).
Result<void> end_bulk_writes(Connection& db);

// While it lives, the pages the connection frees go to the free list as they are instead of
// first being overwritten with zeros and written out; deleted content on the pages that stay
// in use is still overwritten (the library's "fast" secure delete). The rows of a first sync
// into a store without messages go in with it: what they free is the search index's segments
// as it merges them into new ones, whose entries live on there, and the zeros cost a page write
// each (about one in seven of the page writes of a 100,000-message first sync). When it ends
// the connection's setting is what it was, so that every other deletion (a tombstone, the
// user's own) is overwritten as before.
class FastSecureDelete {
 public:
  static Result<FastSecureDelete> begin(Connection& db);
  FastSecureDelete(FastSecureDelete&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), before_(o.before_) {}
  FastSecureDelete& operator=(FastSecureDelete&&) = delete;
  FastSecureDelete(const FastSecureDelete&) = delete;
  FastSecureDelete& operator=(const FastSecureDelete&) = delete;
  ~FastSecureDelete();

 private:
  FastSecureDelete(Connection& db, std::int64_t before) : db_(&db), before_(before) {}
  Connection* db_ = nullptr;
  std::int64_t before_ = 1;  // the library's reading: 0 off, 1 on, 2 fast
};

}  // namespace quillmere::store
