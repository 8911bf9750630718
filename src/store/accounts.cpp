#include "records/mail.hpp"
#include "store/accounts.hpp"

#include <array>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "store/kv.hpp"

namespace quillmere::store {

namespace {

constexpr std::array<SystemFolder, 7> kOwnFolders{{
    {"inbox", "Inbox", "inbox"},
    {"unread", "Unread", "unread"},
    {"flagged", "Flagged", "flag"},
    {"sent", "Sent", "sent"},
    {"junk", "Junk", "junk"},
    {"blocked", "Blocked", "blocked"},
    {"trash", "Trash", "trash"},
}};

constexpr std::array<SystemFolder, 8> kServiceFolders{{
    {"inbox", "Inbox", "inbox"},
    {"unread", "Unread", "unread"},
    {"flagged", "Flagged", "flag"},
    {"sent", "Sent", "sent"},
    {"drafts", "Drafts", "draft"},
    {"junk", "Junk", "junk"},
    {"blocked", "Blocked", "blocked"},
    {"trash", "Trash", "trash"},
}};


}  // namespace

std::span<const SystemFolder> service_system_folders() { return kServiceFolders; }

Result<void> upsert_account(Connection& db, std::string_view id, std::string_view label,
                            std::string_view address, std::string_view kind) {
  QM_TRY(db.execute(
      "INSERT INTO accounts(id,label,address,kind) VALUES(?1,?2,?3,?4) ON CONFLICT(id) DO UPDATE"
      " SET label=?2, address=?3, kind=?4",
      id, label, address, kind));
  return {};
}

Result<void> upsert_folder(Connection& db, std::string_view id, std::string_view account_id,
                           std::string_view name, std::string_view glyph, std::string_view kind,
                           const std::optional<std::string>& parent_id, std::int64_t position) {
  QM_TRY(db.execute(
      "INSERT INTO folders(id,account_id,name,glyph,kind,parent_id,position,unread)"
      " VALUES(?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(id) DO UPDATE SET name=?3, glyph=?4, kind=?5,"
      " parent_id=?6, position=?7, unread=?8",
      id, account_id, name, glyph, kind, parent_id, position, std::int64_t{0}));
  return {};
}

Result<void> ensure_own_mailbox(Connection& db) {
  QM_TRY(upsert_account(db, kOwnMailboxId, "Quillmere", "", kQuillmereKind));
  std::int64_t i = 0;
  for (const auto& f : kOwnFolders)
    QM_TRY(upsert_folder(db, f.id_or_suffix, kOwnMailboxId, f.name, f.glyph, "system",
                         std::nullopt, i++));
  return {};
}

// A folder's unread count: for glyph "unread" every unread, not deleted message of the account;
// for "trash" and "flag" 0; otherwise the unread, not deleted messages filed in it. The counts
// come from one grouped read of the account's unread messages instead of one scan of the
// account per folder. The read names the partial index that holds exactly those rows: left to
// itself the planner takes the much larger listing index (it covers the same columns), which at
// 100,000 messages read the whole account's listing, 40x slower.
Result<std::vector<MailFolderRow>> list_folders(Connection& db, std::string_view account_id) {
  std::unordered_map<std::string, std::int64_t> per_folder;
  std::int64_t all_unread = 0;
  {
    auto st = QM_TRY(db.prepare(
        "SELECT folder_id, count(*) FROM messages INDEXED BY idx_messages_unread"
        " WHERE account_id=?1 AND is_read = 0 AND deleted_at IS NULL GROUP BY folder_id"));
    QM_TRY(st.bind(1, account_id));
    while (QM_TRY(st.step())) {
      // folder_id is NOT NULL TEXT; take whatever the row holds as the key, as the comparison
      // in SQL would.
      auto n = QM_TRY(st.int64(1));
      all_unread += n;
      if (st.column_type(0) == ValueType::Text) per_folder[QM_TRY(st.text(0))] += n;
    }
  }
  auto rows = QM_TRY(
      db.query_all("SELECT f.id, f.name, f.glyph, f.kind, f.parent_id AS parentId FROM folders f"
                   " WHERE f.account_id=?1 ORDER BY f.position, f.name",
                   as_row<MailFolderRow, &MailFolderRow::unread>, account_id));
  for (auto& r : rows) {
    if (r.glyph == "unread") {
      r.unread = all_unread;
    } else if (r.glyph == "trash" || r.glyph == "flag") {
      r.unread = 0;
    } else {
      auto it = per_folder.find(r.id);
      r.unread = it == per_folder.end() ? 0 : it->second;
    }
  }
  return rows;
}

Result<std::vector<MailAccountRow>> list_accounts(Connection& db) {
  auto rows = QM_TRY(
      db.query_all("SELECT id,label,address,kind,locked,locked_unread AS lockedUnread,shared_with,"
                   "granted_by AS grantedBy,share_json,listed,holder,suspended FROM accounts"
                   " ORDER BY (kind = 'quillmere') DESC, rowid",
                   [](Statement& s) -> Result<MailAccountRow> {
                     using R = MailAccountRow;
                     auto r = QM_TRY((s.read<R, &R::sharedWith, &R::share, &R::folders>()));
                     // Stored as texts of their own forms: a comma-separated list and JSON.
                     r.sharedWith = records::split_shared_with(QM_TRY(s.text(6)));
                     r.share = records::account_share_or_none(QM_TRY(s.opt_text(8)));
                     return r;
                   }));
  for (auto& a : rows) a.folders = QM_TRY(list_folders(db, a.id));
  return rows;
}

Result<void> forget_folder(Connection& db, std::string_view folder_id, DeletionReason reason) {
  auto tx = QM_TRY(Transaction::begin(db));
  auto n = QM_TRY(db.execute("DELETE FROM messages WHERE folder_id=?1", folder_id));
  QM_TRY(db.execute("DELETE FROM folders WHERE id=?1", folder_id));
  log_deletion(db, "message", static_cast<std::uint64_t>(n), reason,
               std::string("in folder ") + std::string(folder_id));
  log_deletion(db, "folder", 1, reason, folder_id);
  return tx.commit();
}

std::optional<std::uint32_t> message_uid(std::string_view message_id) {
  auto colon = message_id.rfind(':');
  auto part = colon == std::string_view::npos ? message_id : message_id.substr(colon + 1);
  if (!part.empty() && part[0] == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (char c : part)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
  return v;
}

Result<std::uint64_t> prune_folder_messages(Connection& db, std::string_view folder_id,
                                            std::span<const std::uint32_t> server_uids) {
  std::unordered_set<std::uint32_t> keep(server_uids.begin(), server_uids.end());
  auto ids = QM_TRY(db.query_all("SELECT id FROM messages WHERE folder_id=?1 AND deleted_at IS NULL",
                                 [](Statement& s) { return s.text(0); }, folder_id));
  std::uint64_t deleted = 0;
  for (const auto& id : ids) {
    auto uid = message_uid(id);
    if (!uid || keep.contains(*uid)) continue;
    auto n = QM_TRY(db.execute("DELETE FROM messages WHERE id=?1", id));
    log_deletion(db, "message", static_cast<std::uint64_t>(n), DeletionReason::AuthoritativePrune,
                 id);
    ++deleted;
  }
  return deleted;
}

Result<std::optional<std::uint32_t>> highest_folder_uid(Connection& db, std::string_view folder_id) {
  auto st = QM_TRY(db.prepare("SELECT id FROM messages WHERE folder_id = ?1"));
  QM_TRY(st.bind(1, folder_id));
  std::optional<std::uint32_t> best;
  while (QM_TRY(st.step())) {
    auto uid = message_uid(QM_TRY(st.text(0)));
    if (uid && (!best || *uid > *best)) best = uid;
  }
  return best;
}

Result<std::uint64_t> mark_trashed_server_purged(Connection& db,
                                                 const std::optional<std::string>& account_id) {
  const auto now = rfc3339_now();
  std::int64_t n = 0;
  if (!account_id)
    n = QM_TRY(db.execute(
        "UPDATE messages SET server_purged_at = ?1 WHERE deleted_at IS NOT NULL AND"
        " server_purged_at IS NULL AND id NOT LIKE 'ext:%'",
        now));
  else
    n = QM_TRY(db.execute(
        "UPDATE messages SET server_purged_at = ?1 WHERE deleted_at IS NOT NULL AND"
        " server_purged_at IS NULL AND id NOT LIKE 'ext:%' AND account_id = ?2",
        now, *account_id));
  return static_cast<std::uint64_t>(n);
}

Result<std::vector<UnreadMessageRow>> list_unread_inbox(Connection& db) {
  return db.query_all(
      "SELECT m.id, m.account_id AS accountId, a.label AS accountLabel, a.address AS"
      " accountAddress, m.folder_id AS folderId, m.received_at AS receivedAt, m.from_name AS"
      " fromName, m.from_email AS fromEmail, m.subject FROM messages m JOIN folders f ON f.id ="
      " m.folder_id JOIN accounts a ON a.id = m.account_id WHERE m.is_read = 0 AND m.deleted_at"
      " IS NULL AND f.glyph = 'inbox' ORDER BY (a.kind = 'quillmere') DESC, a.rowid ASC,"
      " m.received_at DESC",
      as_row<UnreadMessageRow>);
}

}  // namespace quillmere::store
