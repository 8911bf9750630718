// The bodies of the external-mail commands that check an account's incoming server.
//
//   // the glue passes how to reach the open store (its holder's lock held for the call):
//   WithStore with_store = [&](auto fn) { ... lock; if (!open) return fail("store not open");
//                                         return fn(connection); };
//   QM_TRY(imap_test_connection(with_store, "6f1c..."));
//   Bytes der = QM_TRY(imap_probe_certificate("imap.example.org", 993, "tls"));
//
// The store is used only for the short read of the account, never across a wait on the
// server. Blocking: run on a worker thread (the commands are tasks).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mail/imap/session.hpp"
#include "store/db.hpp"
#include "store/external_accounts.hpp"
#include "store/state.hpp"

namespace quillmere::mail::imap {

using store::WithStore;

// The account with its secrets ("account not found" for an unknown id).
Result<store::ExternalAccountInput> load_external_account(const WithStore& with_store,
                                                          const std::string& id);

// Connects to the account's incoming server, logs in and logs out; IMAP whatever the protocol.
Result<void> imap_test_connection(const WithStore& with_store, const std::string& id,
                                  const StageLimits& limits = {});

// The end-entity certificate the server presents, as DER. "none" is refused without
// connecting; "starttls" runs the IMAP upgrade first; any other value means TLS at once. The
// connection, dialogue and handshake run under the connect stage's limit.
Result<std::vector<std::uint8_t>> imap_probe_certificate(const std::string& host,
                                                         std::uint16_t port,
                                                         std::string_view security,
                                                         const StageLimits& limits = {});

}  // namespace quillmere::mail::imap
