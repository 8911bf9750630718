// The local data commands: opening a user's store and the per-user files, device trust and the
// cached account key, closing an account, the outbox, store upkeep and settings, the hand-over
// slots and the desktop utilities. Each function is one command's body with its arguments
// already read; the glue in app/bodies/local_data_bodies.cpp calls them.
//
//   QM_TRY(local_data::store_open(app, crypto, store, spool, net, "ann"));
//   auto rows = QM_TRY(local_data::store_list_outbox(store));
//
// Thread rules: the synchronous commands run on the event-loop thread; every body takes the
// holders' locks itself, in the order key holder, store holder, spool holder, and holds none
// between calls. Bodies on the store answer "store not open" while no store is open; bodies
// that need the account key answer "locked" while none is unlocked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "commands/dispatcher.hpp"
#include "crypto/state.hpp"
#include "local_data/handoff.hpp"
#include "net/http_client.hpp"
#include "records/results.hpp"
#include "store/state.hpp"

namespace quillmere::local_data {

using commands::AppHandle;
using crypto::CryptoState;
using net::HttpClient;
using store::SpoolState;
using store::StoreState;

inline constexpr std::string_view kLocked = "locked";
inline constexpr std::string_view kLockStateEvent = "quillmere://lock-state";
inline constexpr std::string_view kReorganiseRefusal = "Only the iPhone reorganises its local copy.";
// The key/value entry that keeps the session cookies; the page may neither read nor write it.
inline constexpr std::string_view kSessionEntry = "session";

// ---- opening the store ----

// Reads (or creates) the store key file, opens the store, makes sure the own mailbox exists,
// restores saved cookies into an empty jar and puts the store in place. A key file this account
// key cannot open sets the user's store files aside (".set-aside-{}") before a new store is made.
Result<void> store_open(AppHandle& app, CryptoState& crypto, StoreState& store, SpoolState& spool,
                        HttpClient& net, std::string_view username);

// ---- device trust and the cached account key ----

Result<bool> is_trusted(AppHandle& app, std::string_view username);
Result<void> set_trusted(AppHandle& app, std::string_view username, bool trusted);
Result<bool> cached_key_present(AppHandle& app, std::string_view username);
Result<std::optional<std::string>> cached_key_blob(AppHandle& app, CryptoState& crypto,
                                                   std::string_view username);
Result<void> cache_key(AppHandle& app, std::string_view username, std::string_view blob);
Result<void> forget_cached_key(AppHandle& app, std::string_view username);
// The passphrase text is wiped whatever the outcome. Answers the key's fingerprint.
Result<std::string> crypto_unlock_cached(AppHandle& app, CryptoState& crypto,
                                         std::string_view username, std::string& passphrase);

// ---- closing an account ----

Result<void> sign_out(AppHandle& app, CryptoState& crypto, StoreState& store, SpoolState& spool,
                      HttpClient& net);
Result<void> wipe_account(AppHandle& app, CryptoState& crypto, StoreState& store,
                          SpoolState& spool, HttpClient& net, std::string_view username,
                          std::optional<bool> revoked);
Result<void> set_aside_account(AppHandle& app, CryptoState& crypto, StoreState& store,
                               SpoolState& spool, HttpClient& net, std::string_view username);

// ---- the outbox ----

Result<std::string> outbox_enqueue(StoreState& store, SpoolState& spool, std::string_view kind,
                                   std::string_view payload_json);
Result<void> outbox_remove(StoreState& store, SpoolState& spool, std::int64_t id);
Result<void> outbox_bump(StoreState& store, std::int64_t id);
Result<std::vector<records::OutboxRow>> store_list_outbox(StoreState& store);
bool sending_ready(StoreState& store, SpoolState& spool);
void sending_done(SpoolState& spool);
void app_foreground(SpoolState& spool, bool on);
// The kinds the interface delivers itself, which the sync push passes over.
bool is_skipped_outbox_kind(std::string_view kind);

// ---- upkeep, settings and the session ----

Result<records::IntegrityReport> store_check_integrity(StoreState& store);
Result<std::uint64_t> store_repair(StoreState& store);
Result<records::StorageUsage> store_usage(StoreState& store);
Result<std::vector<records::DeletionLogRow>> store_recent_deletions(
    StoreState& store, std::optional<std::int64_t> limit);
// Both refuse the session entry: "refusing a key kept by the application: session".
Result<std::optional<std::string>> store_kv_get(StoreState& store, std::string_view key);
Result<void> store_kv_set(StoreState& store, std::string_view key, std::string_view value);
Result<void> persist_session(StoreState& store, HttpClient& net);

// ---- hand-over slots and desktop utilities ----

void handoff_set(HandoffState& state, std::string key, std::string json);
std::optional<std::string> handoff_take(HandoffState& state, const std::string& key);
// "{name} (Linux)" from $COMPUTERNAME when set, else the host name; "A computer (Linux)".
std::string device_name();
// The three file commands work only on paths the user chose in this run (chosen_paths.hpp).
Result<void> write_file(std::string_view path, std::string_view contents_b64);
Result<void> write_text_file(std::string_view path, std::string_view contents);
Result<std::string> read_text_file(std::string_view path);
// Appends "{ms} {line}\n" to "chat-timing.log" in the log directory.
Result<void> diag_log(AppHandle& app, std::string_view line);

}  // namespace quillmere::local_data
