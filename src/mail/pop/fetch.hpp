// A POP3 account's maildrop into the store: the account and its one folder, the Inbox, then
// every downloaded message that has no stored body yet, rendered and decrypted.
//
//   std::uint64_t n = QM_TRY(pop3_fetch_account(crypto_state, with_store, id, account));
//
// Nothing is written until the server has listed its maildrop; then each message is stored as
// soon as it has arrived, so a download holds one message at a time and a download that breaks
// off keeps what was stored before. A message refused before parsing (mime/bounds.hpp: nested
// too deeply, a header too large) is skipped with the log line "POP3 fetch: message {uid}
// skipped: {reason}", and the others are stored. Nothing is deleted on the server or in the
// store. The store is locked only for short spans, never across a wait on the server or a
// rendering; the user's key holder is taken only while the store is not held. Blocking.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "crypto/state.hpp"
#include "mail/pop/client.hpp"
#include "store/db.hpp"
#include "store/external_accounts.hpp"
#include "store/state.hpp"

namespace quillmere::mail::pop {

using store::WithStore;

// The number of messages downloaded, those already stored included.
Result<std::uint64_t> pop3_fetch_account(crypto::CryptoState& crypto_state,
                                         const WithStore& with_store, const std::string& account_id,
                                         const store::ExternalAccountInput& account,
                                         std::chrono::milliseconds stage = kStageLimit);

}  // namespace quillmere::mail::pop
