// The special mailboxes of an account's IMAP server: where the Sent copy goes and where trashed
// mail goes, from one LIST of every mailbox.
//
//   auto listed = QM_TRY(list_mailboxes(session));            // LIST "" * (mail/imap/envelope)
//   std::optional<std::string> sent = choose_sent_mailbox(listed);
//   QM_TRY(append_seen(session, *sent, message_bytes));       // APPEND "Sent" (\Seen) {n}
//
// A mailbox carrying the special-use attribute (\Sent, \Trash) wins over one chosen by its name
// alone; names are compared whole, ASCII letters without regard to case, so a mailbox below
// another (with a hierarchy prefix) never matches by name. Blocking: the session's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mail/imap/envelope.hpp"
#include "mail/imap/session.hpp"

namespace quillmere::mail::actions {

using imap::ListedMailbox;
using imap::list_mailboxes;

// "sent", "sent mail", "sent items", "[gmail]/sent mail".
bool is_sent_folder_name(std::string_view name);
// "bin", "trash", "deleted", "[gmail]/bin", "deleted items", "[gmail]/trash", "deleted messages".
bool is_trash_folder_name(std::string_view name);

// The last mailbox with \Sent, else the first whose name passes is_sent_folder_name.
std::optional<std::string> choose_sent_mailbox(const std::vector<ListedMailbox>& listed);
// The last mailbox with \Trash, else the first whose name passes is_trash_folder_name.
std::optional<std::string> choose_trash_mailbox(const std::vector<ListedMailbox>& listed);

// APPEND of the bytes with the flag \Seen and no internal date, as a synchronising literal.
Result<void> append_seen(imap::ImapSession& session, const std::string& mailbox,
                         std::string_view message);

}  // namespace quillmere::mail::actions
