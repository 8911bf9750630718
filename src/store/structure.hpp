// Applying the mailbox structure the service reports: accounts, their system and custom
// folders, lock transitions and, for a complete list, what the service no longer lists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "records/mailbox_structure.hpp"
#include "store/accounts.hpp"
#include "store/db.hpp"

namespace quillmere::store {

// The structure's records as the interface passes them.
using StructureFolder = records::StructureFolder;
using StructureAccount = records::StructureAccount;

// One transaction: on any failure nothing of the call remains. The user's own mailbox is never
// treated as vanished, even by a complete list that omits it.
Result<void> replace_structure(Connection& db, std::span<const StructureAccount> accounts,
                               bool authoritative);

}  // namespace quillmere::store
