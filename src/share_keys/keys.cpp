// Share certificates: opening, generation, wrapping and the comparison with the service's key.
#include <algorithm>

#include "crypto/crypto.hpp"
#include "records/sharing.hpp"
#include "share_keys/share_keys.hpp"

namespace quillmere::share_keys {

namespace {

const crypto::ShareKey* find_held(const crypto::UnlockedKey& key, std::string_view share_id,
                                  std::uint32_t version) {
  auto match = [&](const crypto::ShareKey& k) {
    return k.share_id == share_id && k.version == version;
  };
  for (const auto* list : {&key.opened_share_keys, &key.generated_share_keys}) {
    auto it = std::find_if(list->begin(), list->end(), match);
    if (it != list->end()) return &*it;
  }
  return nullptr;
}

}  // namespace

Result<crypto::ShareKey> open_share_key(std::span<const std::uint8_t> certificate,
                                        std::string_view share_id, std::uint32_t version) {
  auto cert = QM_TRY_CTX(crypto::Cert::parse(certificate), "parse share key");
  if (!cert.has_any_secret()) return fail("not a private key");

  // Revocation and expiry are not looked at: what was sent to a since revoked subkey still opens.
  auto keys = QM_TRY(crypto::unprotected_keys(cert, certificate));
  if (keys.decryption_keys.empty()) return fail("share key has no usable decryption key");

  crypto::ShareKey out;
  out.decryption_keys = std::move(keys.decryption_keys);
  out.secret_key = std::move(keys.secret_key);
  out.share_id = std::string(share_id);
  out.fingerprint = crypto::fingerprint_hex(cert);
  out.version = version;
  return out;
}

Result<ShareKeyPublic> generate_share_key(crypto::UnlockedKey& key, std::string_view share_id,
                                          std::uint32_t version) {
  auto secret = QM_TRY_CTX(crypto::generate_unprotected_cert(kShareUserId), "generate share key");
  auto share = QM_TRY(open_share_key(secret.view(), share_id, version));

  ShareKeyPublic result;
  result.publicKeyArmored = QM_TRY_CTX(
      crypto::armored_public_keys(secret.view(), share.fingerprint), "export share key");
  result.fingerprint = share.fingerprint;

  auto& generated = key.generated_share_keys;
  std::erase_if(generated, [&](const crypto::ShareKey& k) { return k.share_id == share_id; });
  generated.push_back(std::move(share));
  return result;
}

Result<std::string> wrap_for_member(const crypto::UnlockedKey& key, std::string_view share_id,
                                    std::uint32_t version, std::string_view kind,
                                    std::string_view member,
                                    std::string_view member_public_key_armored,
                                    std::string_view signer) {
  const crypto::ShareKey* held = find_held(key, share_id, version);
  if (!held) return fail("share key not held");
  auto member_cert = QM_TRY_CTX(crypto::Cert::parse(member_public_key_armored), "parse member key");

  records::WrapBody body;
  body.v = 1;
  body.share = std::string(share_id);
  body.version = version;
  body.kind = std::string(kind);
  body.member = std::string(member);
  body.signer = std::string(signer);
  body.memberFingerprint = crypto::fingerprint_hex(member_cert);
  body.shareFingerprint = held->fingerprint;
  body.privateKey =
      QM_TRY_CTX(crypto::armored_secret_key(held->secret_key.view()), "armour share key");
  base::SecretString text = records::write_wrap_body(body);
  return crypto::encrypt_for_recipients(&key, base::as_bytes(text.view()), false,
                                        {std::string(member_public_key_armored)}, true, false);
}

ServerKeyMatch matches_server_key(const crypto::UnlockedKey& key, std::string_view share_id,
                                  std::string_view server_public_key_armored) {
  std::vector<const crypto::ShareKey*> held;
  for (const auto& k : key.opened_share_keys)
    if (k.share_id == share_id) held.push_back(&k);
  if (held.empty()) return ServerKeyMatch::NotHeld;
  auto cert = crypto::Cert::parse(server_public_key_armored);
  if (!cert) return ServerKeyMatch::Mismatch;
  const std::string fpr = crypto::fingerprint_hex(*cert);
  for (const auto* k : held)
    if (k->fingerprint == fpr) return ServerKeyMatch::Match;
  return ServerKeyMatch::Mismatch;
}

std::vector<ShareFingerprint> fingerprints(const crypto::UnlockedKey& key) {
  std::vector<ShareFingerprint> out;
  out.reserve(key.opened_share_keys.size());
  for (const auto& k : key.opened_share_keys) out.push_back({k.share_id, k.version, k.fingerprint});
  return out;
}

}  // namespace quillmere::share_keys
