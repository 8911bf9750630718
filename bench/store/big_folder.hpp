// A store of 100,000 corpus messages over 10 mailboxes, 50,000 of them in one folder of the
// first mailbox: the large-folder benchmarks' common store.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/db.hpp"

namespace quillmere::store::bench {

inline constexpr int kBigStoreMessages = 100000;
inline constexpr int kBigFolderMessages = 50000;
inline constexpr std::string_view kBigFolderAccount = "box0";
inline constexpr std::string_view kBigFolderId = "box0:big";

// The benchmarks' store key (not a secret: benchmark data only).
std::vector<std::uint8_t> big_store_key();

// Writes the mailboxes, their folders and the first `messages` messages (all of them by
// default; 0 gives the same mailboxes and folders, empty) into an open, empty store; true when
// every step succeeded (a failure is printed).
bool populate_big_folder_store(Connection& db, int messages = kBigStoreMessages);

}  // namespace quillmere::store::bench
