// The saved inode table in the store's key/value table (key "drive_inodes").
//
//   auto table = load_saved_inodes(db);          // a fresh table when none or unreadable
//   must(save_saved_inodes(db, core_snapshot));
//
// Runs on the caller's connection; the caller holds the store's lock.
#pragma once

#include <string>

#include "base/error.hpp"
#include "records/drive.hpp"
#include "store/db.hpp"

namespace quillmere::drive {

// The table as stored: compact JSON with the members "next", "map", "disk", "uploading".
std::string serialize_saved_inodes(const records::SavedInodes& table);

// The stored table; a missing or unreadable one gives a fresh table whose next number is a
// random multiple of 1048576 (at least 1048576), so numbers of a lost table are not met again.
// Fails only on a store error (its display text).
Result<records::SavedInodes> load_saved_inodes(store::Connection& db);
Result<void> save_saved_inodes(store::Connection& db, const records::SavedInodes& table);

}  // namespace quillmere::drive
