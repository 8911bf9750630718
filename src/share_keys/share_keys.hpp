// Share keys: the keys of shared folders, mailboxes and boards, held with the unlocked user key.
// A member receives a share key only inside a wrap (the share's secret certificate encrypted to
// the member and signed by the user who hands it on); every wrap passes a fixed sequence of
// checks before its key is held, and signer keys are pinned on first use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "crypto/state.hpp"
#include "net/http_client.hpp"
#include "records/record.hpp"
#include "records/sharing.hpp"
#include "store/db.hpp"
#include "store/state.hpp"

namespace quillmere::share_keys {

using records::ShareFingerprint;
using records::ShareKeyPublic;
using records::ShareLoadResult;
using records::WrapCheckReason;

// The envelope of one wrap is the records' own type.
using records::WrapIn;

// The user id of every share certificate made here.
inline constexpr std::string_view kShareUserId = "Quillmere share";

// Opens a share certificate (exactly one, armoured or binary) into a held key: "not a private
// key" without any secret, "share key has no usable decryption key" when no valid key with an
// unprotected secret may encrypt (for communications or storage).
Result<crypto::ShareKey> open_share_key(std::span<const std::uint8_t> certificate,
                                        std::string_view share_id, std::uint32_t version);

// Makes a new share certificate (Ed25519 primary, Curve25519 encryption subkey, no passphrase)
// and keeps it in generated_share_keys in place of any earlier one of the share.
Result<ShareKeyPublic> generate_share_key(crypto::UnlockedKey& key, std::string_view share_id,
                                          std::uint32_t version);

// The held share key wrapped for a member: encrypted to the member's key, signed with ours.
Result<std::string> wrap_for_member(const crypto::UnlockedKey& key, std::string_view share_id,
                                    std::uint32_t version, std::string_view kind,
                                    std::string_view member,
                                    std::string_view member_public_key_armored,
                                    std::string_view signer);

enum class ServerKeyMatch { Match, Mismatch, NotHeld };
// Compares the key the service publishes for a share with the opened keys of that share.
ServerKeyMatch matches_server_key(const crypto::UnlockedKey& key, std::string_view share_id,
                                  std::string_view server_public_key_armored);

// The opened share keys, in list order.
std::vector<ShareFingerprint> fingerprints(const crypto::UnlockedKey& key);

// Checks every wrap, then holds exactly the keys of the wraps that passed (opened_share_keys
// is replaced, their generated copies dropped). lookup reads pinned signer keys, pin records
// them; either may be absent. The caller holds the key holder's lock and, when it passes
// connections, the store's.
std::vector<ShareLoadResult> check_wraps(crypto::UnlockedKey& key, const std::vector<WrapIn>& wraps,
                                         store::Connection* lookup, store::Connection* pin);

using store::WithStore;

// Brings the held share keys up to date with the wraps the service holds for the user, falling
// back to the wraps stored at the last successful refresh. Takes the locks itself and holds
// none across a request.
Result<std::vector<ShareLoadResult>> refresh(std::string_view base, net::HttpClient& client,
                                             crypto::CryptoState& crypto,
                                             const WithStore& with_store);

// ---- command bodies ----

Result<ShareKeyPublic> share_generate_key(crypto::CryptoState& state, std::string_view share_id,
                                          std::uint32_t version);
Result<std::string> share_wrap(crypto::CryptoState& state, std::string_view share_id,
                               std::uint32_t version, std::string_view kind,
                               std::string_view member, std::string_view member_public_key_armored,
                               std::string_view signer);
Result<std::vector<ShareFingerprint>> share_fingerprints(crypto::CryptoState& state);
Result<std::vector<ShareLoadResult>> share_load(crypto::CryptoState& state,
                                                const WithStore& store_state,
                                                const std::vector<WrapIn>& wraps);
// Takes the base URL once from the client, then refreshes.
Result<std::vector<ShareLoadResult>> share_refresh(crypto::CryptoState& crypto_state,
                                                   const WithStore& store_state,
                                                   net::HttpClient& net);

}  // namespace quillmere::share_keys
