// Share certificates: opening, generation, wrapping and the comparison with the service's key.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "crypto/cert_data.hpp"
#include "crypto/crypto.hpp"
#include "crypto/packets.hpp"
#include "records/sharing.hpp"
#include "share_keys/detail/rnp_bits.hpp"
#include "share_keys/share_keys.hpp"

namespace quillmere::share_keys {

namespace detail {

std::string output_text(rnp_output_t out) {
  auto bytes = memory_output_bytes(out);
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

Result<Key> locate(rnp_ffi_t ffi, const std::string& fingerprint) {
  rnp_key_handle_t h = nullptr;
  if (rnp_locate_key(ffi, "fingerprint", fingerprint.c_str(), &h) != RNP_SUCCESS || !h)
    return fail("key not found");
  return Key(h);
}

std::vector<Key> subkeys_of(rnp_key_handle_t primary) {
  std::vector<Key> out;
  size_t count = 0;
  rnp_key_get_subkey_count(primary, &count);
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    rnp_key_handle_t sub = nullptr;
    if (rnp_key_get_subkey_at(primary, i, &sub) == RNP_SUCCESS && sub) out.emplace_back(sub);
  }
  return out;
}

}  // namespace detail

using namespace detail;

namespace {

// The encryption flag for communications or for storage (either suffices).
bool may_encrypt(const crypto::Cert& cert, rnp_key_handle_t key) {
  return cert.data().flags_of(key) &
         (crypto::detail::kKeyFlagTransport | crypto::detail::kKeyFlagStorage);
}

crypto::Bytes keyid_bytes(rnp_key_handle_t key) {
  char* raw = nullptr;
  rnp_key_get_keyid(key, &raw);
  std::string hex = take_string(raw);
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return 0;
  };
  crypto::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

// The share's certificate with all its secrets, armoured.
Result<base::SecretString> armored_secret(const crypto::ShareKey& share) {
  auto in = QM_TRY(input_from(share.secret_key.view()));
  auto out = QM_TRY(output_to_memory());
  if (rnp_enarmor(in.get(), out.get(), "secret key") != RNP_SUCCESS)
    return fail("armour share key");
  auto bytes = QM_TRY(output_secret(out.get()));
  return base::SecretString(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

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

  auto ffi = QM_TRY(new_ffi());
  QM_TRY(import_keys(ffi.get(), certificate));
  const std::string fpr = crypto::fingerprint_hex(cert);
  auto primary = QM_TRY(locate(ffi.get(), fpr));

  crypto::ShareKey out;
  // Bound by a verified self-signature and flagged for encryption; revocation and expiry are
  // not looked at, so what was sent to a since revoked subkey still opens.
  auto consider = [&](rnp_key_handle_t k) {
    if (key_has_secret(k) && !key_is_protected(k) && may_encrypt(cert, k))
      out.decryption_keys.push_back({fingerprint_of(k), keyid_bytes(k)});
  };
  consider(primary.get());
  for (const auto& sub : subkeys_of(primary.get())) consider(sub.get());
  if (out.decryption_keys.empty()) return fail("share key has no usable decryption key");

  auto material = export_secret(primary.get());
  if (material) {
    out.secret_key = std::move(*material);
  } else {
    // A primary key without its secret cannot be exported as a secret key: keep the text given.
    out.secret_key = base::SecretBytes(certificate.data(), certificate.size());
  }
  out.share_id = std::string(share_id);
  out.fingerprint = fpr;
  out.version = version;
  return out;
}

Result<ShareKeyPublic> generate_share_key(crypto::UnlockedKey& key, std::string_view share_id,
                                          std::uint32_t version) {
  auto secret = QM_TRY_CTX(crypto::generate_unprotected_cert(kShareUserId), "generate share key");
  auto share = QM_TRY(open_share_key(secret.view(), share_id, version));

  auto ffi = QM_TRY(new_ffi());
  QM_TRY(import_keys(ffi.get(), secret.view()));
  auto primary = QM_TRY(locate(ffi.get(), share.fingerprint));
  auto pub_out = QM_TRY(output_to_memory());
  if (rnp_key_export(primary.get(), pub_out.get(),
                     RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS) !=
      RNP_SUCCESS)
    return fail("export share key");
  ShareKeyPublic result;
  result.publicKeyArmored = output_text(pub_out.get());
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
  body.privateKey = QM_TRY(armored_secret(*held));
  base::SecretString text = records::write_wrap_body(body);
  return crypto::encrypt_for_recipients(&key, as_bytes(text.view()), false,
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
