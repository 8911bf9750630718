/*
 * Moves the inode table between its record type and one key of the store. Loading falls back to a
 * fresh table when no readable one exists, but passes a store error on to the caller.
 */
#include "drive/core/saved_table.hpp"

#include <array>
#include <cstring>

#include "base/random.hpp"
#include "records/record.hpp"
#include "store/kv.hpp"

namespace quillmere::drive {

std::string serialize_saved_inodes(const records::SavedInodes& table) {
  return records::write(table);
}

Result<records::SavedInodes> load_saved_inodes(store::Connection& db) {
  auto stored = store::kv_get(db, records::kDriveInodes);
  if (!stored) return fail(std::move(stored).error());
  if (*stored) {
    if (auto table = records::parse_saved_inodes(**stored)) return std::move(*table);
  }
  std::array<std::uint8_t, 4> r{};
  base::random_fill(r);
  std::uint32_t v = 0;
  std::memcpy(&v, r.data(), r.size());
  records::SavedInodes fresh;
  // Widening before the addition keeps the largest 32-bit value from wrapping to 0; v = 2 gives
  // 3145728. The fresh table isn't written here.
  fresh.next = (static_cast<std::uint64_t>(v) + 1) * 1048576;
  return fresh;
}

Result<void> save_saved_inodes(store::Connection& db, const records::SavedInodes& table) {
  const auto text = serialize_saved_inodes(table);
  auto r = store::kv_set(db, records::kDriveInodes, text);
  if (!r) return fail(std::move(r).error());
  return {};
}

}  // namespace quillmere::drive
