// SQL fragments shared by the mail tables' statements (internal to the store).
#pragma once

#include <string_view>

namespace quillmere::store::sql {

// The inbox of a message's mailbox, as an expression over the messages row: a service
// mailbox's "<account>:inbox"; for the user's own mailbox, whose system folders have bare ids,
// its "inbox" when it has no "quillmere:inbox" row.
#define QM_INBOX_OF_MESSAGE                                                                   \
  "(CASE WHEN messages.account_id || ':inbox' IN (SELECT id FROM folders)"                   \
  " THEN messages.account_id || ':inbox'"                                                     \
  " WHEN messages.account_id = 'quillmere' THEN 'inbox'"                                      \
  " ELSE messages.account_id || ':inbox' END)"

// Moves every message whose folder no longer exists into its mailbox's inbox, when that inbox
// exists.
inline constexpr std::string_view kRefileOrphans =
    "UPDATE messages SET folder_id = " QM_INBOX_OF_MESSAGE
    " WHERE folder_id NOT IN (SELECT id FROM folders) AND " QM_INBOX_OF_MESSAGE
    " IN (SELECT id FROM folders)";

}  // namespace quillmere::store::sql
