// The bodies of the IMAP commands that bring an outside account's mail into the store and
// change its folders on the server.
//
//   std::uint64_t n = QM_TRY(imap_fetch(with_store, account_id));             // folders + inbox
//   std::uint64_t m = QM_TRY(imap_fetch_folder(with_store, account_id, folder)); // + prune
//   QM_TRY(imap_create_folder(with_store, account_id, "Entwürfe"));
//
// The store is locked only for short reads and for writing the results, never across a wait on
// the server. New messages come in pages (kEnvelopePage), each written in one transaction as it
// arrives, the account's folders with the first: a refresh that fails before its first page
// leaves the stored rows as they were, one that fails later keeps the pages before, and the
// next refresh goes on from the highest stored UID. A mailbox whose UIDVALIDITY changed since the last
// refresh is fetched again from UID 1 and its old rows are dropped first, so a stored id never
// comes to name another message. Blocking: run on a worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "mail/imap/commands.hpp"

namespace quillmere::mail::imap {

// The account's folders and the new inbox messages; the number of messages written.
Result<std::uint64_t> imap_fetch(const WithStore& with_store, const std::string& account_id,
                                 const StageLimits& limits = {});
// The folder's new messages, then the removal of those gone from the server; the number
// written (0 for a POP3 account).
Result<std::uint64_t> imap_fetch_folder(const WithStore& with_store, const std::string& account_id,
                                        const std::string& folder_id,
                                        const StageLimits& limits = {});

// Names with bytes outside ASCII are sent in modified UTF-7, as servers name mailboxes; ASCII
// names (a raw name as the server lists it) go as they are.
Result<void> imap_create_folder(const WithStore& with_store, const std::string& account_id,
                                const std::string& name, const StageLimits& limits = {});
Result<void> imap_rename_folder(const WithStore& with_store, const std::string& account_id,
                                const std::string& from, const std::string& to,
                                const StageLimits& limits = {});
Result<void> imap_delete_folder(const WithStore& with_store, const std::string& account_id,
                                const std::string& name, const StageLimits& limits = {});

// UTF-8 to modified UTF-7 (RFC 3501): "&" becomes "&-", other non-printable or non-ASCII runs
// "&...-".
std::string encode_mailbox_name(std::string_view utf8);

}  // namespace quillmere::mail::imap
