// Bodies of the share_ commands: each takes the key holder's lock for its whole run and answers
// "locked" while no key is unlocked.
#include "share_keys/share_keys.hpp"

namespace quillmere::share_keys {

Result<ShareKeyPublic> share_generate_key(crypto::CryptoState& state, std::string_view share_id,
                                          std::uint32_t version) {
  auto guard = state.lock();
  auto* key = guard.get();
  if (!key) return fail("locked");
  return generate_share_key(*key, share_id, version);
}

Result<std::string> share_wrap(crypto::CryptoState& state, std::string_view share_id,
                               std::uint32_t version, std::string_view kind,
                               std::string_view member, std::string_view member_public_key_armored,
                               std::string_view signer) {
  auto guard = state.lock();
  auto* key = guard.get();
  if (!key) return fail("locked");
  return wrap_for_member(*key, share_id, version, kind, member, member_public_key_armored, signer);
}

Result<std::vector<ShareFingerprint>> share_fingerprints(crypto::CryptoState& state) {
  auto guard = state.lock();
  auto* key = guard.get();
  if (!key) return fail("locked");
  return fingerprints(*key);
}

Result<std::vector<ShareLoadResult>> share_load(crypto::CryptoState& state,
                                                const WithStore& store_state,
                                                const std::vector<WrapIn>& wraps) {
  auto guard = state.lock();
  auto* key = guard.get();
  if (!key) return fail("locked");
  std::vector<ShareLoadResult> results;
  store::with_store_or_none(
      store_state, [&](store::Connection* db) { results = check_wraps(*key, wraps, db, db); });
  return results;
}

Result<std::vector<ShareLoadResult>> share_refresh(crypto::CryptoState& crypto_state,
                                                   const WithStore& store_state,
                                                   net::HttpClient& net) {
  const std::string base = net.base_url();
  return refresh(base, net, crypto_state, store_state);
}

}  // namespace quillmere::share_keys
