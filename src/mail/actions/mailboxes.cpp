/*
 * Picks an account's Sent and Trash mailboxes out of a server listing and stores a message in a
 * mailbox as already read. The choosers work on the listing alone, without touching the session;
 * only the append talks to the server.
 */
#include "mail/actions/mailboxes.hpp"

#include "base/helpers.hpp"

namespace quillmere::mail::actions {
namespace {

bool name_is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (base::ascii_iequals(name, n)) return true;
  return false;
}

}  // namespace

bool is_sent_folder_name(std::string_view name) {
  return name_is_one_of(name, {"sent", "sent mail", "sent items", "[gmail]/sent mail"});
}

bool is_trash_folder_name(std::string_view name) {
  return name_is_one_of(name, {"bin", "trash", "deleted", "[gmail]/bin", "deleted items",
                               "[gmail]/trash", "deleted messages"});
}

// One pass gathers both candidates, since a marked mailbox may come after a matching name: "Sent"
// followed by "Archive" with \Sent gives "Archive". No candidate gives an empty result.
std::optional<std::string> choose_sent_mailbox(const std::vector<ListedMailbox>& listed) {
  std::optional<std::string> by_attribute, by_name;
  for (const auto& m : listed) {
    if (m.has_attribute("\\Sent")) by_attribute = m.name;
    if (!by_name && is_sent_folder_name(m.name)) by_name = m.name;
  }
  return by_attribute ? by_attribute : by_name;
}

std::optional<std::string> choose_trash_mailbox(const std::vector<ListedMailbox>& listed) {
  std::optional<std::string> by_attribute, by_name;
  for (const auto& m : listed) {
    if (m.has_attribute("\\Trash")) by_attribute = m.name;
    if (!by_name && is_trash_folder_name(m.name)) by_name = m.name;
  }
  return by_attribute ? by_attribute : by_name;
}

// A mailbox name with CR, LF or NUL makes the command invalid, and run() then fails before sending
// anything.
Result<void> append_seen(imap::ImapSession& session, const std::string& mailbox,
                         std::string_view message) {
  imap::Command append("APPEND");
  append.string(mailbox).raw("(\\Seen)");
  append.literal(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  QM_TRY(session.client.run(append));
  return {};
}

}  // namespace quillmere::mail::actions
