// Queued actions on messages of external IMAP accounts, carried out on the account's server for
// the sync push, one outbox row at a time:
//
//   ActionOutcome o = QM_TRY(push_imap_op(with_store, row, "ext:6f1c...:INBOX:42"));
//   // Delivered: done; Permanent: can never succeed (drop the row); Transient: try again later
//
// Kinds: "move" (payload {id, parentId}: the destination folder id, "{account}:{mailbox}", or a
// mailbox name), "trash" (to the account's Trash mailbox), "unread", "mark_read",
// "delete_forever" and "empty_folder". Each opens its own session, logs in, acts and logs out;
// any failure on the way gives Transient (its text is not passed on). An unusable id, an
// unknown account or kind, an account that is not IMAP ("imap" in any letter case) and a move
// without a destination give Permanent without connecting.
//
// Only the messages the user acted on are ever removed:
// - "delete_forever" flags the one message \Deleted and removes it with UID EXPUNGE; a server
//   without UIDPLUS gets a plain EXPUNGE only when no other message of the mailbox is flagged
//   \Deleted, otherwise the message stays flagged for the server's next expunge.
// - "empty_folder" takes the UID of its id as the highest UID the user had in the folder when
//   emptying it (the interface queues "ext:{account}:{mailbox}:{highest uid}"): only UIDs 1 to
//   that one are flagged and expunged, so mail that arrived later survives; 0 removes nothing.
// - "move" without the server's MOVE extension copies, flags the source \Deleted and expunges
//   it as delete_forever does.
// - A mailbox whose UIDVALIDITY differs from the one stored at the last refresh holds other
//   messages under the stored UIDs now: the row is dropped (Permanent) instead of acting on them.
// The store is read (account, stored UIDVALIDITY) under its lock before connecting, never
// during the exchange. Blocking: run on the push's worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "mail/imap/commands.hpp"
#include "mail/imap/session.hpp"
#include "store/external_accounts.hpp"
#include "store/outbox.hpp"

namespace quillmere::mail::actions {

enum class ActionOutcome : std::uint8_t { Delivered, Permanent, Transient };

struct ExternalMessageId {
  std::string account_id;
  std::string mailbox;
  std::uint32_t uid = 0;
};

// "ext:{account}:{mailbox}:{uid}": the account ends at the first colon after "ext:", the UID
// begins after the last one (decimal, 0 to 4294967295, one leading "+" allowed); the mailbox
// is what lies between (it may hold colons or be empty).
std::optional<ExternalMessageId> parse_external_message_id(std::string_view id);

struct ActionLimits {
  imap::StageLimits stages;
  // The commands after login, together: a server that goes silent gives Transient.
  std::chrono::milliseconds exchange{120000};
};

// SELECT the mailbox, then UID STORE {uid} +FLAGS (\Seen) or -FLAGS (\Seen); LOGOUT.
Result<void> imap_set_seen(const store::ExternalAccountInput& account, const std::string& mailbox,
                           std::uint32_t uid, bool seen, const ActionLimits& limits = {});

Result<ActionOutcome> push_imap_op(const imap::WithStore& with_store, const store::OutboxRow& row,
                                   std::string_view target, const ActionLimits& limits = {});

}  // namespace quillmere::mail::actions
