// The checks a wrap passes before its share key is held, and the load that holds the keys.
#include <algorithm>
#include <set>

#include "crypto/crypto.hpp"
#include "records/sharing.hpp"
#include "share_keys/share_keys.hpp"
#include "store/share_wraps.hpp"

namespace quillmere::share_keys {

namespace {

using Reason = WrapCheckReason;

struct Outcome {
  std::optional<Reason> failure;
  std::optional<crypto::ShareKey> key;
};

Outcome failed(Reason r) { return {r, std::nullopt}; }

// Whether the user name may use this signer key: no pin, or a pin with the same fingerprint. A
// pin that cannot be read or parsed answers false.
bool pin_allows(store::Connection& db, const std::string& username, const std::string& fpr) {
  auto pinned = store::pinned_key_armored(db, username);
  if (!pinned) return false;
  if (!*pinned) return true;
  auto cert = crypto::Cert::parse(**pinned);
  return cert && crypto::fingerprint_hex(*cert) == fpr;
}

Outcome check_one(const crypto::UnlockedKey& key, const WrapIn& w, store::Connection* lookup,
                  store::Connection* pin) {
  // The owner signs the wraps of a share; any member may sign those of a chat board.
  if (w.kind != "chat" && w.signerUsername != w.ownerUsername) return failed(Reason::SignerNotOwner);

  std::optional<std::string> signer_text = w.signerPublicKeyArmored;
  if (!signer_text && lookup) {
    auto pinned = store::pinned_key_armored(*lookup, w.signerUsername);
    if (pinned && *pinned) signer_text = std::move(**pinned);
  }
  if (!signer_text) return failed(Reason::SignerKeyUnknown);
  auto signer = crypto::Cert::parse(*signer_text);
  if (!signer) return failed(Reason::SignerKeyUnknown);
  const std::string signer_fpr = crypto::fingerprint_hex(*signer);

  auto opened = crypto::decrypt_and_verify(key, crypto::own_decryption_keys(key),
                                           base::as_bytes(w.wrapped), {*signer_text});
  if (!opened) return failed(Reason::UnwrapFailed);
  if (opened->verdict != crypto::Verdict::Good) return failed(Reason::BadSignature);

  // A key that differs from the one pinned for this user name is refused here; a first key is
  // pinned only once the whole wrap has passed, so a wrap that fails cannot pin anything.
  if (pin && !pin_allows(*pin, w.signerUsername, signer_fpr)) return failed(Reason::SignerKeyChanged);

  const std::string_view plain(reinterpret_cast<const char*>(opened->plaintext.data()),
                               opened->plaintext.size());
  auto body = records::parse_wrap_body(plain);
  std::fill(opened->plaintext.begin(), opened->plaintext.end(), 0);
  if (!body) return failed(Reason::BadWrap);
  if (body->v != 1 || body->signer != w.signerUsername || body->kind != w.kind)
    return failed(Reason::BadWrap);
  if (body->share != w.shareId || body->version != w.version) return failed(Reason::WrongShare);
  if (body->memberFingerprint != crypto::fingerprint_hex(key.cert))
    return failed(Reason::NotForThisKey);

  auto share = open_share_key(base::as_bytes(body->privateKey.view()), w.shareId, body->version);
  if (!share) return failed(Reason::BadWrap);
  if (share->fingerprint != body->shareFingerprint || share->fingerprint != w.shareFingerprint)
    return failed(Reason::FingerprintMismatch);

  if (pin) {
    auto pinned = store::pin_signer_key(*pin, w.signerUsername, signer_fpr, *signer_text);
    if (!pinned || !*pinned) return failed(Reason::SignerKeyChanged);
  }
  return {std::nullopt, std::move(*share)};
}

}  // namespace

std::vector<ShareLoadResult> check_wraps(crypto::UnlockedKey& key, const std::vector<WrapIn>& wraps,
                                         store::Connection* lookup, store::Connection* pin) {
  std::vector<ShareLoadResult> results;
  std::vector<crypto::ShareKey> kept;
  results.reserve(wraps.size());
  for (const auto& w : wraps) {
    Outcome o = check_one(key, w, lookup, pin);
    ShareLoadResult r;
    r.shareId = w.shareId;
    r.version = w.version;
    r.owner = w.ownerUsername;
    r.ok = !o.failure;
    r.reason = o.failure;
    results.push_back(std::move(r));
    if (o.key) kept.push_back(std::move(*o.key));
  }

  std::set<std::string> opened;
  for (const auto& k : kept) opened.insert(k.fingerprint);
  std::erase_if(key.generated_share_keys,
                [&](const crypto::ShareKey& k) { return opened.count(k.fingerprint) > 0; });
  key.opened_share_keys = std::move(kept);
  return results;
}

}  // namespace quillmere::share_keys
