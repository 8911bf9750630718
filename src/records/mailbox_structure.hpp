// The mailbox structure the interface hands to store_replace_structure on every sync pass: each
// mailbox at the service with its state, its custom folders and the identity of its share key
// (AccountShare, records/mail.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/mail.hpp"
#include "records/record.hpp"

namespace quillmere::records {

struct StructureFolder {
  std::string id;
  std::string name;
  std::optional<std::string> parentId;  // none: at the top of the mailbox
};
QM_RECORD_KEYS(StructureFolder, id, name, parentId);

// The defaulted members take their default only when absent: null is refused for them. In the
// array form the defaulted and optional members 4 to 11 may be left off, so a short array is
// refused for the missing folders (length 11) once it has id, label and address.
struct StructureAccount {
  std::string id;
  std::string label;
  std::string address;
  bool locked = false;
  std::int64_t lockedUnread = 0;
  std::vector<std::string> sharedWith;
  std::optional<std::string> grantedBy;
  bool suspended = false;
  std::optional<AccountShare> share;
  bool listed = true;
  std::optional<std::string> holder;
  std::vector<StructureFolder> folders;
};
QM_RECORD_KEYS(StructureAccount, id, label, address, (locked, Default), (lockedUnread, Default),
               (sharedWith, Default), (grantedBy, Default), (suspended, Default), (share, Default),
               (listed, Default), (holder, Default), folders);

}  // namespace quillmere::records
