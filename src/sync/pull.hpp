// The pull of the service's change feed into the local store, and the step that applies one
// page of it:
//
//   sync::Holders h{crypto_state, with_store, with_spool};
//   auto summary = sync::sync_pull(h, http_client);   // {"changes": n, "tombstones": n}
//
// Thread rules: sync_pull blocks its (worker) thread for the whole pull. It holds no lock while
// a request is in flight; a page is applied under the key holder, then the store, then the
// spool, taken in that order. apply_delta runs on a connection the caller has locked, with the
// caller's unlocked key, and writes the page in one transaction: all of it or nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "crypto/state.hpp"
#include "net/http_client.hpp"
#include "records/sync.hpp"
#include "store/batch.hpp"
#include "store/db.hpp"

namespace quillmere::sync {

// Runs fn with a holder's open connection, or with nullptr while none is open, under that
// holder's lock (held for the call only).
using WithConnection = std::function<void(const std::function<void(store::Connection*)>&)>;

inline constexpr std::string_view kStoreNotOpen = "store not open";

// Runs fn(Connection&) -> Result<void> under the holder's lock; "store not open" while none is
// open.
template <class F>
Result<void> with_open(const WithConnection& with, F&& fn) {
  Result<void> out = fail(std::string(kStoreNotOpen));
  with([&](store::Connection* db) {
    if (db) out = fn(*db);
  });
  return out;
}

// The shared holders a pull takes.
struct Holders {
  crypto::CryptoState& crypto;
  WithConnection store;
  WithConnection spool;  // this client never opens a spool: usually always nullptr
};

// Where a pull spent its time (summed over pages), for the benchmark and diagnostics.
struct PullStats {
  std::chrono::nanoseconds network{0};  // request and body
  std::chrono::nanoseconds parse{0};    // reading the pages
  std::chrono::nanoseconds decrypt{0};  // header decryption and reading
  std::chrono::nanoseconds store{0};    // the transactions
  std::uint64_t pages = 0;
  std::size_t largest_page_bytes = 0;
};

// "sync cursor did not advance ({})": a non-empty page whose nextSeq is the cursor it was asked
// for would be fetched again for ever.
std::string stalled_cursor_text(std::int64_t cursor);

// Strict decimal integers of key/value text: an optional single sign ("+" or "-" for signed,
// "+" only for unsigned), then ASCII digits only, within range. Anything else: none.
std::optional<std::int64_t> parse_i64_strict(std::string_view text);
std::optional<std::uint64_t> parse_u64_strict(std::string_view text);

// kv sync_cursor: 0 when absent or not a strict signed 64-bit decimal; a store error fails.
Result<std::int64_t> read_sync_cursor(store::Connection& db);

// The folder id of a change: its parentId, else "{mailboxId}:{folder lower-cased}".
std::string folder_id_of(const records::DeltaMessage& m);

// The message upsert the sync and the external mail import share: 14 parameters (id,
// account_id, folder_id, received_at, is_read, has_attachments, deleted_at, from_name,
// from_email, subject, headers_json, flag, answered, forwarded); a second write keeps id,
// account_id and received_at. Written many rows to a statement (store::insert_rows).
extern const store::RowsInsert kMessageUpsert;

// Writes one page: its messages (those of locked accounts, without a mailbox or whose headers
// do not open are left out, each with a line on standard error), its tombstones and its nextSeq
// as the new cursor, in one transaction. On error nothing of the page is stored. Decryption and
// storing time are added to stats when given.
Result<void> apply_delta(store::Connection& db, const crypto::UnlockedKey& key,
                         const records::DeltaResponse& page, PullStats* stats = nullptr);

// The pull: heals the cursor, then fetches and applies page after page from the stored cursor
// until a page brings nothing. Failures answer their text ("store not open", "locked",
// "sync delta returned {}", the reader's or the store's text, stalled_cursor_text()); pages
// applied before a failure stay applied.
Result<records::PullSummary> sync_pull(const Holders& holders, net::HttpClient& net,
                                       PullStats* stats = nullptr);

}  // namespace quillmere::sync
