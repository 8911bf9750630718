// Applying the mailbox structure the service reports: accounts, their system and custom
// folders, lock transitions and, for a complete list, what the service no longer lists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/accounts.hpp"
#include "store/db.hpp"

namespace quillmere::store {

struct StructureFolder {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
};

struct StructureAccount {
  std::string id;
  std::string label;
  std::string address;
  bool locked = false;
  std::int64_t locked_unread = 0;
  std::vector<std::string> shared_with;
  std::optional<std::string> granted_by;
  bool suspended = false;
  std::optional<AccountShare> share;
  bool listed = true;
  std::optional<std::string> holder;
  std::vector<StructureFolder> folders;
};

// One transaction: on any failure nothing of the call remains. The user's own mailbox is never
// treated as vanished, even by a complete list that omits it.
Result<void> replace_structure(Connection& db, std::span<const StructureAccount> accounts,
                               bool authoritative);

}  // namespace quillmere::store
