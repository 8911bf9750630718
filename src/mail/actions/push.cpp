/*
 * Carries out one queued mailbox action on the account's IMAP server and sorts the result into
 * delivered, permanent or transient. The target id is parsed first, then the account and the
 * stored UIDVALIDITY are read from the store, and only after that is a session opened. Within the
 * session the mailbox must be selected and its UIDVALIDITY compared before any message is touched,
 * because UIDs mean nothing without it. Moves and deletions choose their commands by the server's
 * capabilities, so these are asked for after login.
 */
#include "mail/actions/push.hpp"

#include <set>
#include <vector>

#include "base/helpers.hpp"
#include "mail/actions/mailboxes.hpp"
#include "mail/imap/envelope.hpp"
#include "records/outbox.hpp"

namespace quillmere::mail::actions {
namespace {

using imap::Command;
using imap::ImapSession;
using imap::Response;

Result<ImapSession> open_session(const store::ExternalAccountInput& a, const ActionLimits& limits) {
  // The range is checked before the cast to 16 bits, which would otherwise turn 66529 into port
  // 993.
  if (a.inPort < 0 || a.inPort > 65535) return fail("invalid port: " + std::to_string(a.inPort));
  imap::ImapClient client = QM_TRY(imap::imap_open(a.inHost, static_cast<std::uint16_t>(a.inPort),
                                                   a.inSecurity, a.tlsPinnedCert, limits.stages));
  ImapSession s =
      QM_TRY(imap::imap_authenticate(std::move(client), a.inUsername, a.inPassword, limits.stages));
  // One absolute deadline, set once login is done, covers the commands that follow together; it
  // does not start anew for each.
  s.client.stream().set_deadline(Clock::now() + limits.exchange);
  return s;
}

std::optional<std::uint32_t> number_u32(std::string_view t) {
  // Ten digits are enough for the largest 32-bit value and cannot overflow the 64-bit sum;
  // 4294967295 passes and 4294967296 is refused at the end.
  if (t.empty() || t.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// SELECT; the mailbox's UIDVALIDITY when the server gives one.
Result<std::optional<std::uint32_t>> select(ImapSession& s, const std::string& mailbox) {
  Command c("SELECT");
  c.string(mailbox);
  std::optional<std::uint32_t> validity;
  QM_TRY(s.client.run(c, [&](Response& r) -> Result<void> {
    // The prefix with its space is 12 characters, so a longer code has at least one character of
    // value: "UIDVALIDITY 7" gives 7. A value that is not a 32-bit number counts as not given.
    if (r.code && r.code->size() > 12 && base::ascii_iequals(r.code->substr(0, 12), "UIDVALIDITY "))
      validity = number_u32(r.code->substr(12));
    return {};
  }));
  return validity;
}

// A STORE over a range is answered with a FETCH for each message in it.
Result<void> store_flags(ImapSession& s, const std::string& set, std::string_view change) {
  Command c("UID STORE");
  c.raw(set).raw(change);
  // The larger answer cap is needed because a range such as 1:5000 can bring thousands of FETCH
  // lines.
  QM_TRY(s.client.run(c, {}, imap::kMaxPerMessageAnswer));
  return {};
}

// Always succeeds. When nothing was announced at all, has_capability answers false and the callers
// take the way without the extension.
Result<void> capabilities(ImapSession& s) {
  (void)s.client.run(Command("CAPABILITY"));  // a failure leaves the ones announced before
  return {};
}

// The UIDs the server holds flagged \Deleted in the selected mailbox.
Result<std::vector<std::uint32_t>> deleted_uids(ImapSession& s) {
  std::vector<std::uint32_t> out;
  Command c("UID SEARCH");
  c.raw("DELETED");
  QM_TRY(s.client.run(
      c, [&](Response& r) -> Result<void> { return imap::search_uids(r, out); },
      imap::kMaxPerMessageAnswer));
  return out;
}

// Removes the flagged messages with UIDs lo..hi and no other: UID EXPUNGE with UIDPLUS; without
// it a plain EXPUNGE, and only when no message outside the range is flagged \Deleted.
Result<void> expunge_range(ImapSession& s, std::uint32_t lo, std::uint32_t hi) {
  // A single message gives "42", a range "1:42".
  const std::string set = lo == hi ? std::to_string(lo) : std::to_string(lo) + ":" + std::to_string(hi);
  if (s.client.has_capability("UIDPLUS")) {
    Command c("UID EXPUNGE");
    c.raw(set);
    QM_TRY(s.client.run(c, {}, imap::kMaxPerMessageAnswer));
    return {};
  }
  // A plain EXPUNGE removes whatever is flagged in the mailbox, so the flagged UIDs are looked at
  // first; a single one outside lo..hi rules it out.
  for (std::uint32_t uid : QM_TRY(deleted_uids(s)))
    if (uid < lo || uid > hi) return {};  // someone else's deletion: left for the server
  QM_TRY(s.client.run(Command("EXPUNGE"), {}, imap::kMaxPerMessageAnswer));
  return {};
}

Result<void> move_message(ImapSession& s, const ExternalMessageId& id,
                          const std::string& destination) {
  // This command is never sent. It only runs the destination through string(), so that a name with
  // CR, LF or NUL fails before the server is asked to do anything.
  Command dest_check("X");
  dest_check.string(destination);
  if (dest_check.invalid()) return fail(*dest_check.invalid());
  const std::string uid = std::to_string(id.uid);
  // Without MOVE the order matters: the source is flagged only after the copy has succeeded, so a
  // refused copy leaves the message where it was.
  if (!s.client.has_capability("MOVE")) {
    Command copy("UID COPY");
    copy.raw(uid).string(destination);
    QM_TRY(s.client.run(copy));
    QM_TRY(store_flags(s, uid, "+FLAGS (\\Deleted)"));
    return expunge_range(s, id.uid, id.uid);
  }
  Command move("UID MOVE");
  move.raw(uid).string(destination);
  QM_TRY(s.client.run(move));
  return {};
}

// The stored UIDVALIDITY, when any, must still hold.
Result<bool> same_mailbox(ImapSession& s, const std::string& mailbox,
                          std::optional<std::uint32_t> stored) {
  auto validity = QM_TRY(select(s, mailbox));
  // Only two known and different values count as a mismatch; when either side is missing, the
  // mailbox is taken as the same one.
  return !stored || !validity || *stored == *validity;
}

// What the exchange needs from the store, copied out so that the store is not held while the
// server is being talked to.
struct Prepared {
  store::ExternalAccountInput account;
  std::optional<std::uint32_t> uidvalidity;
};

}  // namespace

std::optional<ExternalMessageId> parse_external_message_id(std::string_view id) {
  if (!id.starts_with("ext:")) return std::nullopt;
  std::string_view rest = id.substr(4);
  // Splitting at the outer colons leaves the inner ones to the mailbox: "ext:acc:a:b:+7" gives
  // account "acc", mailbox "a:b" and UID 7. "ext:acc:42" has no second colon after the prefix and
  // is refused.
  std::size_t last = rest.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view head = rest.substr(0, last), uid_text = rest.substr(last + 1);
  std::size_t first = head.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  if (uid_text.starts_with('+')) uid_text.remove_prefix(1);
  auto uid = number_u32(uid_text);
  if (!uid) return std::nullopt;
  return ExternalMessageId{std::string(head.substr(0, first)), std::string(head.substr(first + 1)),
                           *uid};
}

Result<void> imap_set_seen(const store::ExternalAccountInput& account, const std::string& mailbox,
                           std::uint32_t uid, bool seen, const ActionLimits& limits) {
  // Checks the mailbox name before connecting; this command itself is not sent.
  Command check("X");
  check.string(mailbox);
  if (check.invalid()) return fail(*check.invalid());
  ImapSession s = QM_TRY(open_session(account, limits));
  QM_TRY(select(s, mailbox));
  QM_TRY(store_flags(s, std::to_string(uid), seen ? "+FLAGS (\\Seen)" : "-FLAGS (\\Seen)"));
  imap::imap_logout(s, limits.stages);
  return {};
}

Result<ActionOutcome> push_imap_op(const imap::WithStore& with_store, const store::OutboxRow& row,
                                   std::string_view target, const ActionLimits& limits) {
  auto id = parse_external_message_id(target);
  if (!id) return ActionOutcome::Permanent;

  std::optional<Prepared> prepared;
  // A store failure is returned as an error, not as an outcome. An unknown account is no failure:
  // it leaves prepared empty.
  QM_TRY(with_store([&](store::Connection& db) -> Result<void> {
    auto account = QM_TRY(store::external_account(db, id->account_id));
    if (!account) return {};
    auto validity = QM_TRY(imap::stored_uidvalidity(
        db, imap::folder_id(id->account_id, imap::canonical_mailbox(id->mailbox))));
    prepared = Prepared{std::move(*account), validity};
    return {};
  }));
  if (!prepared) return ActionOutcome::Permanent;
  // The letter case of the stored protocol does not matter here any more than elsewhere.
  if (!base::ascii_iequals(prepared->account.protocol, "imap")) return ActionOutcome::Permanent;

  const std::string& kind = row.kind;
  std::string destination;
  if (kind == "move") {
    auto payload = records::parse_move_payload(row.payloadJson);
    if (!payload || !payload->parentId) return ActionOutcome::Permanent;
    // With account "acc", both "acc:Work" and "Work" lead to the mailbox "Work".
    const std::string prefix = id->account_id + ":";
    destination = payload->parentId->starts_with(prefix) ? payload->parentId->substr(prefix.size())
                                                         : *payload->parentId;
  } else if (kind != "trash" && kind != "unread" && kind != "mark_read" &&
             kind != "empty_folder" && kind != "delete_forever") {
    return ActionOutcome::Permanent;
  }

  const store::ExternalAccountInput& account = prepared->account;
  const std::string& source = id->mailbox;
  // A changed UIDVALIDITY ends the exchange without an error, so this flag is what tells it apart
  // from a delivered action.
  bool stale = false;
  auto exchange = [&]() -> Result<void> {
    Command check("X");
    check.string(source);
    if (check.invalid()) return fail(*check.invalid());
    ImapSession s = QM_TRY(open_session(account, limits));
    // The destination of "trash" is known only to the server, so it is looked up here; for "move"
    // it was set before connecting.
    if (kind == "trash") {
      auto listed = QM_TRY(list_mailboxes(s));
      auto trash = choose_trash_mailbox(listed);
      if (!trash) {
        imap::imap_logout(s, limits.stages);
        return fail("no Trash folder found");
      }
      destination = *trash;
    }
    if (kind == "move" || kind == "trash" || kind == "delete_forever" || kind == "empty_folder")
      QM_TRY(capabilities(s));
    // This also selects the source mailbox, which the UID commands below work on.
    if (!QM_TRY(same_mailbox(s, source, prepared->uidvalidity))) {
      stale = true;
      imap::imap_logout(s, limits.stages);
      return {};
    }
    const std::string uid = std::to_string(id->uid);
    if (kind == "move" || kind == "trash") {
      QM_TRY(move_message(s, *id, destination));
    } else if (kind == "unread" || kind == "mark_read") {
      QM_TRY(store_flags(s, uid, kind == "mark_read" ? "+FLAGS (\\Seen)" : "-FLAGS (\\Seen)"));
    } else if (kind == "delete_forever") {
      QM_TRY(store_flags(s, uid, "+FLAGS (\\Deleted)"));
      QM_TRY(expunge_range(s, id->uid, id->uid));
    } else if (id->uid > 0) {  // empty_folder: what the user had, 1 to the highest UID
      QM_TRY(store_flags(s, "1:" + uid, "+FLAGS (\\Deleted)"));
      QM_TRY(expunge_range(s, 1, id->uid));
    }
    imap::imap_logout(s, limits.stages);
    return {};
  };
  // Any error of the exchange becomes a retry, a missing Trash folder or a refused login included.
  if (!exchange()) return ActionOutcome::Transient;
  if (stale) return ActionOutcome::Permanent;
  return ActionOutcome::Delivered;
}

}  // namespace quillmere::mail::actions
