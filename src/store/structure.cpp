/*
 * Brings the accounts, folders and messages tables in line with a reported list of accounts, all
 * inside one transaction. For an authoritative list, accounts that are no longer listed are dealt
 * with first. Each listed account is then upserted with its system folders and state columns, and,
 * unless it is locked, its custom folders. The lock flag left by the previous call decides whether
 * messages are deleted or the sync cursor is reset, so it is read before the row is overwritten.
 */
#include "store/structure.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "store/kv.hpp"

namespace quillmere::store {

namespace {

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ',';
    out += names[i];
  }
  return out;
}

// Accounts of kind 'external' are left out by the query, so an empty authoritative list still
// touches neither them nor the own mailbox.
Result<void> remove_vanished_accounts(Connection& db, std::span<const StructureAccount> accounts) {
  auto ids = QM_TRY(db.query_all("SELECT id FROM accounts WHERE kind <> 'external'",
                                 [](Statement& s) { return s.text(0); }));
  for (const auto& id : ids) {
    // The own mailbox holds the user's own mail and is not the service's to withdraw.
    if (id == kOwnMailboxId) continue;
    bool listed = std::any_of(accounts.begin(), accounts.end(),
                              [&](const StructureAccount& a) { return a.id == id; });
    if (listed) continue;
    // One message already marked as purged by the server is enough to keep the account row: the
    // account is then marked instead of deleted, and its remaining messages are marked with it.
    auto retained = QM_TRY(db.query_int64(
        "SELECT count(*) FROM messages WHERE account_id=?1 AND server_purged_at IS NOT NULL", id));
    if (retained == 0) {
      QM_TRY(db.execute("DELETE FROM accounts WHERE id=?1", id));
      log_deletion(db, "account", 1, DeletionReason::AuthoritativePrune, id);
    } else {
      const auto now = rfc3339_now();
      QM_TRY(db.execute("UPDATE accounts SET server_purged_at=?2 WHERE id=?1", id, now));
      // COALESCE keeps an earlier deletion time: a message deleted at T1 keeps T1 and only gains
      // server_purged_at, while an undeleted one gets the same time in both columns.
      QM_TRY(db.execute(
          "UPDATE messages SET deleted_at = COALESCE(deleted_at, ?2), server_purged_at = ?2"
          " WHERE account_id = ?1 AND server_purged_at IS NULL",
          id, now));
    }
  }
  return {};
}

Result<void> remove_vanished_folders(Connection& db, const StructureAccount& a) {
  auto ids = QM_TRY(db.query_all("SELECT id FROM folders WHERE account_id=?1 AND kind='custom'",
                                 [](Statement& s) { return s.text(0); }, a.id));
  for (const auto& id : ids) {
    bool listed = std::any_of(a.folders.begin(), a.folders.end(),
                              [&](const StructureFolder& f) { return f.id == id; });
    if (listed) continue;
    // Messages move out before their folder row goes. For account "a1" the target is "a1:inbox";
    // if no such folder exists the update matches nothing and the log line reports 0.
    auto refiled = QM_TRY(db.execute(
        "UPDATE messages SET folder_id = account_id || ':inbox' WHERE folder_id=?1 AND"
        " account_id || ':inbox' IN (SELECT id FROM folders)",
        id));
    QM_TRY(db.execute("DELETE FROM folders WHERE id=?1", id));
    log_deletion(db, "folder", 1, DeletionReason::AuthoritativePrune,
                 fmt::format("{} ({} message(s) re-filed to inbox)", id, refiled));
  }
  return {};
}

Result<void> apply_account(Connection& db, const StructureAccount& a, bool authoritative) {
  // Must run before the UPDATE below replaces the flag. An account without a row yet counts as
  // unlocked.
  auto previous = QM_TRY(db.query_optional(
      "SELECT locked FROM accounts WHERE id=?1", [](Statement& s) { return s.boolean(0); }, a.id));
  const bool was_locked = previous.value_or(false);

  QM_TRY(upsert_account(db, a.id, a.label, a.address, kQuillmereKind));
  std::int64_t i = 0;
  // Ids such as "a1:inbox" have the form that folder_id_of builds for a message without a
  // parentId, so the two must stay in step.
  for (const auto& f : service_system_folders())
    QM_TRY(upsert_folder(db, fmt::format("{}:{}", a.id, f.id_or_suffix), a.id, f.name, f.glyph,
                         "system", std::nullopt, i++));

  std::optional<std::string> share_json;
  if (a.share) share_json = account_share_json(*a.share);
  QM_TRY(db.execute(
      "UPDATE accounts SET locked=?2, locked_unread=?3, shared_with=?4, granted_by=?5,"
      " share_json=?6, listed=?7, holder=?8, suspended=?9 WHERE id=?1",
      a.id, a.locked, a.lockedUnread, join_names(a.sharedWith), a.grantedBy, share_json,
      a.listed, a.holder, a.suspended));

  // Messages are deleted only on the change from unlocked to locked. Custom folders of a locked
  // account are neither pruned nor updated.
  if (a.locked) {
    if (!was_locked) {
      auto n = QM_TRY(db.execute("DELETE FROM messages WHERE account_id=?1", a.id));
      log_deletion(db, "message", static_cast<std::uint64_t>(n), DeletionReason::MailboxLocked,
                   a.id);
    }
    return {};
  }

  // While the account was locked, applied pages skipped its changes yet still moved the cursor on,
  // so the cursor goes back to 0. It is one key for the whole store, not one per account.
  if (was_locked) QM_TRY(kv_set(db, kSyncCursorKey, "0"));
  if (authoritative) QM_TRY(remove_vanished_folders(db, a));
  std::int64_t j = 0;
  // Numbering starts at 1000 (1000, 1001, ...), apart from the system folders, which count from 0.
  for (const auto& f : a.folders)
    QM_TRY(upsert_folder(db, f.id, a.id, f.name, "folder", "custom", f.parentId, 1000 + j++));
  return {};
}

}  // namespace

Result<void> replace_structure(Connection& db, std::span<const StructureAccount> accounts,
                               bool authoritative) {
  auto tx = QM_TRY(Transaction::begin(db));
  if (authoritative) QM_TRY(remove_vanished_accounts(db, accounts));
  for (const auto& a : accounts) QM_TRY(apply_account(db, a, authoritative));
  return tx.commit();
}

}  // namespace quillmere::store
