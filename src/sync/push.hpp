// Draining the outbox: each queued operation goes to the service's API or, for messages of
// external accounts, to their IMAP servers, and ends delivered, refused for good or retried:
//
//   auto summary = sync::sync_push(with_store, http_client, imap_push);
//   // {"pushed": n, "dropped": n, "failed": n, "lastError": text or null}
//
// Thread rules: sync_push blocks its (worker) thread, delivering one row at a time. The store
// lock is held only to read the rows and to apply one outcome, never during a request. Runs in
// one process do not overlap: a second push waits for the first to end and then reads the
// outbox afresh, so no row is delivered twice by two runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http_client.hpp"
#include "net/request.hpp"
#include "records/sync.hpp"
#include "store/outbox.hpp"
#include "sync/pull.hpp"

namespace quillmere::sync {

enum class PushOutcome : std::uint8_t { Delivered, Permanent, Transient };

// The run's anti-forgery tokens.
struct CsrfTokens {
  std::string mailboxMutate;
  std::string filesMutate;
};

// Delivers one operation on an external account's message ("ext:" target) to its IMAP server:
// an outcome, or an error text (which counts as Transient). The external mail subsystem
// provides it; the application wires it in. While it is empty those rows stay queued as they
// are: not sent, not counted as attempts, counted as failed, and later rows on the same message
// wait behind them.
using ImapPush =
    std::function<Result<PushOutcome>(const store::OutboxRow& row, std::string_view target)>;

// The kinds that go to the IMAP server when their target is an external message.
bool is_imap_kind(std::string_view kind);

// 2xx Delivered; 401, 408, 425, 429 Transient; other 4xx Permanent; anything else Transient.
PushOutcome classify_status(int status);

// Puts an id into a request path as one segment: unreserved characters, ":" and "@" stay,
// every other byte is percent-encoded (so "/", "?", "#" and "." segments cannot retarget it).
std::string path_segment(std::string_view id);

// The request of one outbox row, or none for a kind the service does not know. A payload that
// does not read as the kind's record is an error (the reader's message).
Result<std::optional<net::HttpRequest>> api_request_for(std::string_view base,
                                                        const CsrfTokens& tokens,
                                                        const store::OutboxRow& row);

// One row to the service's API. Unknown kinds and payloads that can never be read are refused
// for good without a request. `resumed` marks a row an earlier attempt may have delivered (a run
// stopped while delivering it, or its answer was lost): a 404 or 410 to it means that attempt
// already did the work, so it counts as Delivered.
Result<PushOutcome> push_api_op(net::HttpClient& net, std::string_view base,
                                const CsrfTokens& tokens, const store::OutboxRow& row,
                                bool resumed = false);

// GET "{}/api/auth/csrf-token": both members must be strings ("no csrf token"); the status is
// not looked at.
Result<CsrfTokens> fetch_csrf_tokens(net::HttpClient& net, std::string_view base);

// kv key naming the operation id a run is delivering (kept until its outcome is stored).
inline constexpr std::string_view kInFlightKey = "outbox_in_flight";
// kv keys "{prefix}{op_id}" of the rows whose request went out but whose answer was lost: the
// service may have applied them, so a later 404 or 410 counts as Delivered, as for a resumed
// row. A mark goes with its row.
inline constexpr std::string_view kUnansweredPrefix = "outbox_unanswered:";

Result<records::PushSummary> sync_push(const store::WithStore& store, net::HttpClient& net,
                                       const ImapPush& imap);

}  // namespace quillmere::sync
