// Mailbox accounts and their folders: the user's own mailbox, the account listing with unread
// counts, and the operations on a whole folder or on the trash.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/mail.hpp"
#include "store/db.hpp"
#include "store/kv.hpp"

namespace quillmere::store {

inline constexpr std::string_view kOwnMailboxId = "quillmere";
inline constexpr std::string_view kQuillmereKind = "quillmere";

struct SystemFolder {
  std::string_view id_or_suffix;
  std::string_view name;
  std::string_view glyph;
};
// A service mailbox's eight (id suffixes).
std::span<const SystemFolder> service_system_folders();

// The listing's rows and a mailbox's share key are the records the interface receives.
using AccountShare = records::AccountShare;
using MailFolderRow = records::MailFolderRow;
using MailAccountRow = records::MailAccountRow;

using UnreadMessageRow = records::UnreadMessageRow;

// The share_json column: the share record's compact JSON; a text that does not read as one
// gives none.
std::string account_share_json(const AccountShare& share);

Result<void> ensure_own_mailbox(Connection& db);
Result<std::vector<MailAccountRow>> list_accounts(Connection& db);
Result<std::vector<MailFolderRow>> list_folders(Connection& db, std::string_view account_id);
Result<void> forget_folder(Connection& db, std::string_view folder_id, DeletionReason reason);
Result<std::uint64_t> prune_folder_messages(Connection& db, std::string_view folder_id,
                                            std::span<const std::uint32_t> server_uids);
Result<std::optional<std::uint32_t>> highest_folder_uid(Connection& db, std::string_view folder_id);
Result<std::uint64_t> mark_trashed_server_purged(Connection& db,
                                                 const std::optional<std::string>& account_id);
Result<std::vector<UnreadMessageRow>> list_unread_inbox(Connection& db);

// The UID of an external message: the part of its id after the last ':' as an unsigned 32-bit
// decimal (one optional '+'), none otherwise.
std::optional<std::uint32_t> message_uid(std::string_view message_id);

// The folder upsert shared with the structure replacement.
Result<void> upsert_folder(Connection& db, std::string_view id, std::string_view account_id,
                           std::string_view name, std::string_view glyph, std::string_view kind,
                           const std::optional<std::string>& parent_id, std::int64_t position);
Result<void> upsert_account(Connection& db, std::string_view id, std::string_view label,
                            std::string_view address, std::string_view kind);

}  // namespace quillmere::store
