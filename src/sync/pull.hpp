// The pull of the service's change feed into the local store, and the step that applies one
// page of it:
//
//   sync::Holders h{crypto_state, with_store, with_spool};
//   auto summary = sync::sync_pull(h, http_client);   // {"changes": n, "tombstones": n}
//
// Thread rules: sync_pull blocks its (worker) thread for the whole pull. It holds no lock while
// a request is in flight. A page's headers are opened under the key holder on a pool of threads
// sized to the cores, while the page before it is written on a thread of its own under the
// store holder, then the spool (a step that needs both takes the key holder, then the store,
// then the spool). apply_delta runs on a connection the caller has locked, with the
// caller's unlocked key, and writes the page in one transaction: all of it or nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "crypto/state.hpp"
#include "net/http_client.hpp"
#include "records/sync.hpp"
#include "store/batch.hpp"
#include "store/db.hpp"
#include "store/state.hpp"

namespace quillmere::sync {

// Runs fn with the spool's open connection, or with nullptr while none is open, under its
// holder's lock (held for the call only).
using WithConnection = std::function<void(const std::function<void(store::Connection*)>&)>;

// The shared holders a pull takes.
struct Holders {
  crypto::CryptoState& crypto;
  store::WithStore store;
  WithConnection spool;  // this client never opens a spool: usually always nullptr
};

// Where a pull spent its time (summed over pages), for the benchmark and diagnostics.
struct PullStats {
  std::chrono::nanoseconds network{0};  // request and body
  std::chrono::nanoseconds parse{0};    // reading the pages
  std::chrono::nanoseconds decrypt{0};  // header decryption and reading
  std::chrono::nanoseconds store{0};    // the transactions
  std::chrono::nanoseconds store_cpu{0};  // of which the writing thread ran on a core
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

// One change's headers, opened: the columns to write, or the line saying why it is left out.
struct OpenedMessage {
  std::string skip_line;  // not empty: left out, this line goes to standard error
  std::string folder_id;
  std::optional<std::string> from_name;
  std::string from_email;
  std::string subject;
  std::string headers_json;
};

// A page's headers opened ahead of its transaction (opening needs the key, writing does not),
// for the locked accounts given. One entry per change of the page, in its order; changes
// without a mailbox or of a locked account are not opened.
struct OpenedPage {
  std::vector<std::string> locked;
  std::vector<OpenedMessage> messages;
};

// Opens the headers of the page's changes with the key, spread over pool's threads when given.
// The time is added to stats->decrypt.
OpenedPage open_headers(const crypto::UnlockedKey& key, const records::DeltaResponse& page,
                        std::vector<std::string> locked, base::Parallel* pool = nullptr,
                        PullStats* stats = nullptr);

// What becomes of the pages a page's rows free in the store: overwritten with zeros (the
// store's own setting), or left as they are (store::FastSecureDelete) while a pull fills a
// store that held no messages when it began: then what the rows free is the search index's
// merged-away segments and rows of the same pull written again, nothing the user deleted.
enum class FreedPages { Zeroed, AsTheyAre };

// Writes a page opened by open_headers in one transaction, exactly as apply_delta would have.
// false, with nothing written, when the store's locked accounts are no longer those the page
// was opened for; on error nothing of the page is stored. Only the rows go in with `freed`; the
// tombstones are deleted with the store's own setting.
Result<bool> store_opened(store::Connection& db, const records::DeltaResponse& page,
                          const OpenedPage& opened, PullStats* stats = nullptr,
                          FreedPages freed = FreedPages::Zeroed);

// Writes one page: its messages (those of locked accounts, without a mailbox or whose headers
// do not open are left out, each with a line on standard error), its tombstones and its nextSeq
// as the new cursor, in one transaction. On error nothing of the page is stored. Decryption and
// storing time are added to stats when given.
Result<void> apply_delta(store::Connection& db, const crypto::UnlockedKey& key,
                         const records::DeltaResponse& page, PullStats* stats = nullptr);

// How much of the feed one pull takes at most. A service that keeps sending non-empty pages
// (each cursor one higher) would otherwise hold the pull, and the sync pass behind it, for
// ever. Past either bound the pull ends after the page it is writing, answers what it applied
// and logs pull_budget_line(); the next pull goes on from the stored cursor, so nothing is lost.
// A first sync of a million messages is a few thousand pages and well under a minute.
struct PullBudget {
  std::uint64_t pages = 5000;
  std::chrono::steady_clock::duration time = std::chrono::minutes(2);
};

// "sync: pull ended after {} pages, the next pull goes on from cursor {}"
std::string pull_budget_line(std::uint64_t pages, std::int64_t cursor);

// The pull: heals the cursor, then fetches and applies page after page from the stored cursor
// until a page brings nothing or the budget is spent. Failures answer their text ("store not
// open", "locked", "sync delta returned {}", the reader's or the store's text,
// stalled_cursor_text()); pages applied before a failure stay applied.
Result<records::PullSummary> sync_pull(const Holders& holders, net::HttpClient& net,
                                       PullStats* stats = nullptr, PullBudget budget = {});

}  // namespace quillmere::sync
