// The sender lease in the spool database's key/value table: which party sends the outbox and
// until when, so that two senders on one spool do not deliver the same operations at once.
//
//   if (!sync::spool::send_lease_active(spool)) sync::spool::claim_send_lease(spool, "app", 600);
//   ...
//   sync::spool::release_send_lease(spool, "app");
//
// Thread rules: the caller holds the spool holder's lock around each call (and around a check
// followed by a claim). None of the three reports an error: failed reads and writes are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.hpp"

namespace quillmere::sync::spool {

inline constexpr std::string_view kSendingByKey = "sending_by";
inline constexpr std::string_view kSendingUntilKey = "sending_until";

// The spool's value of a key; none when there is no row or it cannot be read.
std::optional<std::string> kv_get(store::Connection& spool, std::string_view key);

// Whole seconds since 1970 by the system clock; 0 before 1970.
std::uint64_t now_seconds();

// Writes sending_by = holder, then sending_until = now + seconds (saturating), each attempted.
void claim_send_lease(store::Connection& spool, std::string_view holder, std::uint64_t seconds,
                      std::uint64_t now = now_seconds());
// True when sending_until reads as an unsigned decimal later than now.
bool send_lease_active(store::Connection& spool, std::uint64_t now = now_seconds());
// Ends the holder's lease (sending_until = "0"); another holder's lease is left alone.
void release_send_lease(store::Connection& spool, std::string_view holder);

}  // namespace quillmere::sync::spool
