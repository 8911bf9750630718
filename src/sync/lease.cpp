/*
 * Keeps an advisory send lease as two key/value rows, one for the holder and one for the end time.
 * Claiming does not look at an existing lease, so callers check send_lease_active first.
 */
#include "sync/lease.hpp"

#include <chrono>
#include <limits>

#include "store/kv.hpp"
#include "sync/pull.hpp"

namespace quillmere::sync::spool {
namespace {

void upsert(store::Connection& spool, std::string_view key, std::string_view value) {
  auto r = store::kv_set(spool, key, value);
  (void)r;  // dropped by design: the lease is advisory
}

}  // namespace

std::optional<std::string> kv_get(store::Connection& spool, std::string_view key) {
  auto v = store::kv_get(spool, key);
  if (!v) return std::nullopt;
  return *v;
}

std::uint64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

void claim_send_lease(store::Connection& spool, std::string_view holder, std::uint64_t seconds,
                      std::uint64_t now) {
  upsert(spool, kSendingByKey, holder);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Comparing with max - now avoids wrap-around: now 1000 and 600 seconds give 1600, while a sum
  // that would overflow becomes the maximum.
  const std::uint64_t until = seconds > max - now ? max : now + seconds;
  upsert(spool, kSendingUntilKey, std::to_string(until));
}

bool send_lease_active(store::Connection& spool, std::uint64_t now) {
  auto v = spool::kv_get(spool, kSendingUntilKey);
  if (!v) return false;
  auto until = parse_u64_strict(*v);
  // The end time itself is outside the lease: 1600 is active at 1599 but not at 1600. Unreadable
  // text counts as no lease.
  return until && *until > now;
}

void release_send_lease(store::Connection& spool, std::string_view holder) {
  auto by = spool::kv_get(spool, kSendingByKey);
  if (by && *by == holder) upsert(spool, kSendingUntilKey, "0");
}

}  // namespace quillmere::sync::spool
