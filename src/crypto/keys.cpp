// The key holder, unlocking, re-protection, generation and inspection of keys.
#include <algorithm>
#include <chrono>

#include "crypto/crypto.hpp"
#include "crypto/detail/cert_data.hpp"
#include "crypto/detail/packets.hpp"
#include "records/sharing.hpp"

namespace quillmere::crypto {

using namespace detail;

namespace {

// Parses, unlocks, re-protects, generates and describes OpenPGP keys through the RNP library.
// Cert::parse fills a CertData with its own keyring, the key handles and the flags from verified
// self-signatures; the choice of keys to encrypt to, decrypt with or sign with then goes through
// CertData::flags_of. Work that alters secret keys happens in a separate keyring, so the parsed
// certificate keeps its protection. CryptoState holds at most one unlocked key, behind a mutex.
Bytes keyid_bytes(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool can_encrypt_alg(const std::string& alg) {
  return alg == "RSA" || alg == "ECDH" || alg == "ELGAMAL" || alg == "SM2";
}

// A second keyring holding the same certificate, for work that changes its secret keys.
struct Scratch {
  // Declared first so that it is destroyed last, after the key handles that belong to this
  // keyring.
  Ffi ffi;
  Key primary;
  std::vector<Key> keys;
};

// Imports the bytes the certificate was parsed from, so secrets arrive here protected just as they
// were given, and unprotecting them leaves the handles in cert untouched.
Result<Scratch> scratch_copy(const CertData& cert) {
  Scratch s;
  s.ffi = QM_TRY(new_ffi());
  QM_TRY(import_trusted(s.ffi.get(), cert.binary.view()));
  rnp_key_handle_t h = nullptr;
  if (rnp_locate_key(s.ffi.get(), "fingerprint", cert.fingerprint.c_str(), &h) != RNP_SUCCESS ||
      h == nullptr)
    return fail("copy key");
  s.primary = Key(h);
  s.keys = keys_of(s.ffi.get(), h);
  return s;
}

}  // namespace

std::uint8_t CertData::flags_of(rnp_key_handle_t key) const {
  // A key without verified flags yields 0, which fails each bit test: it is not picked for
  // encryption, decryption or signing.
  auto it = flags.find(keyid_of(key));
  return it == flags.end() ? 0 : it->second;
}

// Defaulted here, where CertData is a complete type, as destroying a std::unique_ptr to it
// requires.
Cert::Cert() = default;
Cert::Cert(Cert&&) noexcept = default;
Cert& Cert::operator=(Cert&&) noexcept = default;
Cert::~Cert() = default;

Result<Cert> Cert::parse(std::span<const std::uint8_t> data) {
  auto d = std::make_unique<CertData>();
  d->ffi = QM_TRY(new_ffi());
  d->primary = QM_TRY(import_single(d->ffi.get(), data));
  d->keys = keys_of(d->ffi.get(), d->primary.get());
  d->fingerprint = fingerprint_of(d->primary.get());
  d->public_binary =
      QM_TRY(export_key(d->primary.get(), RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS));
  // The flags are read from the exported public form because the input may be armoured text, which
  // cannot be split into packets.
  d->flags = key_flags_by_keyid(d->public_binary, verified_self_signatures(d->keys));
  // Holds the input as given, so it is armoured text whenever parse was handed armoured text.
  d->binary = base::SecretBytes(data.data(), data.size());
  Cert c;
  c.d_ = std::move(d);
  return c;
}

Result<Cert> Cert::parse(std::string_view text) { return parse(as_bytes(text)); }

const std::string& Cert::fingerprint() const { return d_->fingerprint; }

bool Cert::has_any_secret() const {
  for (const auto& k : d_->keys)
    if (key_has_secret(k.get())) return true;
  return false;
}

void CryptoState::replace(UnlockedKey key) {
  std::lock_guard lock(mutex_);
  // Destroys the old key before the new one moves in; the lock covers both steps, so is_unlocked
  // cannot see the gap between them.
  key_.reset();
  key_.emplace(std::move(key));
}

void CryptoState::wipe() {
  std::lock_guard lock(mutex_);
  key_.reset();
}

bool CryptoState::is_unlocked() {
  std::lock_guard lock(mutex_);
  return key_.has_value();
}

std::string fingerprint_hex(const Cert& cert) { return cert.fingerprint(); }

// Checks the passphrase on the primary key, then opens the encryption keys in a scratch copy. The
// result carries the certificate still protected, the passphrase, and an export in which the
// opened keys are in the clear. A certificate with no key to open still succeeds, with an empty
// decryption_keys.
Result<UnlockedKey> unlock_private_key(std::string_view armored,
                                       const base::SecretString& passphrase) {
  auto parsed = Cert::parse(armored);
  if (!parsed) return fail("parse private key");
  Cert cert = std::move(*parsed);
  CertData& d = cert.data();
  if (!cert.has_any_secret()) return fail("not a private key");
  if (!key_has_secret(d.primary.get())) return fail("primary key has no secret material");
  // Proves the passphrase on the primary key; its decrypted form is dropped at once.
  if (!key_is_protected(d.primary.get()) ||
      rnp_key_unlock(d.primary.get(), passphrase.c_str()) != RNP_SUCCESS)
    return fail("wrong passphrase");
  rnp_key_lock(d.primary.get());

  auto scratch = QM_TRY(scratch_copy(d));
  UnlockedKey out;
  for (std::size_t i = 0; i < scratch.keys.size(); ++i) {
    rnp_key_handle_t k = scratch.keys[i].get();
    if (!key_has_secret(k)) continue;
    // Bound by a self-signature that verifies and flagged for encryption: revoked and expired
    // keys included, so that what was sent to them before stays readable.
    bool wanted = d.flags_of(k) & (kKeyFlagTransport | kKeyFlagStorage);
    // A key that this passphrase does not open stays protected and unlisted; it does not fail the
    // whole unlock.
    if (wanted && key_is_protected(k) && rnp_key_unprotect(k, passphrase.c_str()) == RNP_SUCCESS) {
      out.decryption_keys.push_back({fingerprint_of(k), keyid_bytes(keyid_of(k))});
      // Needed for more than speed: the key just opened no longer counts as protected, so falling
      // through would remove its secret below.
      continue;
    }
    // A secret stored in the clear is not one of ours to use: take it out of the copy.
    if (!key_is_protected(k) && i > 0) rnp_key_remove(k, RNP_KEY_REMOVE_SECRET);
  }
  // Has to follow the loop, so that the export holds the opened keys in the clear and no longer
  // holds the secrets taken out.
  out.decryption_material = QM_TRY(export_secret(scratch.primary.get(), RNP_KEY_EXPORT_SUBKEYS));
  out.cert = std::move(cert);
  out.passphrase = passphrase;
  return out;
}

// All or nothing: each secret key must be protected and open with the old passphrase, and the
// export comes after the loop, so a failure halfway returns no partly changed key. Keys without a
// secret are passed over.
Result<std::string> rewrap_private_key(std::string_view armored,
                                       const base::SecretString& old_passphrase,
                                       const base::SecretString& new_passphrase) {
  auto parsed = Cert::parse(armored);
  if (!parsed) return fail("parse private key");
  if (!parsed->has_any_secret()) return fail("not a private key");
  auto scratch = QM_TRY(scratch_copy(parsed->data()));
  for (const auto& key : scratch.keys) {
    rnp_key_handle_t k = key.get();
    if (!key_has_secret(k)) continue;
    if (!key_is_protected(k) || rnp_key_unprotect(k, old_passphrase.c_str()) != RNP_SUCCESS)
      return fail("wrong passphrase");
    rnp_result_t rc =
        rnp_key_protect(k, new_passphrase.c_str(), "AES256", "CFB", "SHA256", kS2kIterations);
    if (rc != RNP_SUCCESS) return fail(rnp_error(rc, "protect key"));
  }
  return export_armored(scratch.primary.get(), true);
}

namespace {

// Makes a primary key when primary is null, otherwise a subkey of it. A null curve or user id
// leaves that setting alone.
Result<Key> generate_one(rnp_ffi_t ffi, rnp_key_handle_t primary, const char* alg,
                         const char* curve, const char* usage, const std::string* user_id) {
  rnp_op_generate_t raw = nullptr;
  rnp_result_t rc = primary ? rnp_op_generate_subkey_create(&raw, ffi, primary, alg)
                            : rnp_op_generate_create(&raw, ffi, alg);
  if (rc != RNP_SUCCESS) return fail(rnp_error(rc, primary ? "generate subkey" : "generate key"));
  // Owns the operation from here on, so the early returns below release it; raw is merely
  // borrowed.
  GenerateOp op(raw);
  if (curve && (rc = rnp_op_generate_set_curve(raw, curve)) != RNP_SUCCESS)
    return fail(rnp_error(rc, "generate key (curve)"));
  // Clears the default usages first, so that the key states just those added below.
  rnp_op_generate_clear_usage(raw);
  if ((rc = rnp_op_generate_add_usage(raw, usage)) != RNP_SUCCESS)
    return fail(rnp_error(rc, "generate key (usage)"));
  // A primary key must be able to sign before the library adds subkeys to it. generate_user_key
  // takes this flag away again through restate_flags.
  if (!primary && (rc = rnp_op_generate_add_usage(raw, "sign")) != RNP_SUCCESS)
    return fail(rnp_error(rc, "generate key (usage)"));
  if (user_id && (rc = rnp_op_generate_set_userid(raw, user_id->c_str())) != RNP_SUCCESS)
    return fail(rnp_error(rc, "generate key (user id)"));
  // Zero means that the key does not expire.
  if ((rc = rnp_op_generate_set_expiration(raw, 0)) != RNP_SUCCESS)
    return fail(rnp_error(rc, "generate key (expiry)"));
  if ((rc = rnp_op_generate_execute(raw)) != RNP_SUCCESS)
    return fail(rnp_error(rc, "generate key (execute)"));
  rnp_key_handle_t h = nullptr;
  if ((rc = rnp_op_generate_get_key(raw, &h)) != RNP_SUCCESS)
    return fail(rnp_error(rc, "generate key"));
  return Key(h);
}

}  // namespace

// Uses two keyrings. Keys are generated without protection in the first, because restate_flags
// needs the primary secret in the clear; the rewritten packets go into the second, where they are
// protected and then exported.
Result<GeneratedKey> generate_user_key(std::string_view user_id,
                                       const base::SecretString& passphrase) {
  // The user id reaches the library as a C string, which would end at the first NUL: "ab\0cd"
  // would become "ab".
  if (user_id.find('\0') != std::string_view::npos) return fail("user id holds a NUL byte");
  std::string uid(user_id);
  auto ffi = QM_TRY(new_ffi());
  // Dates the keys a minute back, so a reader whose clock lags by less than that does not see them
  // as made in the future.
  rnp_set_timestamp(ffi.get(), static_cast<std::uint64_t>(now_seconds() - 60));
  auto primary = QM_TRY(generate_one(ffi.get(), nullptr, "EDDSA", nullptr, "certify", &uid));
  QM_TRY(generate_one(ffi.get(), primary.get(), "EDDSA", nullptr, "sign", nullptr));
  QM_TRY(generate_one(ffi.get(), primary.get(), "ECDH", "Curve25519", "encrypt", nullptr));

  // The library flags an encryption subkey for both transport and storage, and adds subkeys
  // only to a primary key that may sign. Ours certify only and encrypt for transport only, so
  // those self-signatures are made again with the flags we state.
  auto plain = QM_TRY(export_secret(primary.get(), RNP_KEY_EXPORT_SUBKEYS));
  // Each pair is the flags to find and the flags to put in their place. The signing subkey states
  // sign alone, which is not the pair's first value, so its binding is copied unchanged.
  auto restated =
      QM_TRY(restate_flags(plain.view(), {kKeyFlagCertify | kKeyFlagSign, kKeyFlagCertify},
                           {kKeyFlagTransport | kKeyFlagStorage, kKeyFlagTransport}));

  auto final_ffi = QM_TRY(new_ffi());
  QM_TRY(import_trusted(final_ffi.get(), restated.view()));
  // The fingerprint covers the public key and not its signatures, so the value from the first
  // keyring finds the key in the second.
  std::string fpr = fingerprint_of(primary.get());
  rnp_key_handle_t h = nullptr;
  if (rnp_locate_key(final_ffi.get(), "fingerprint", fpr.c_str(), &h) != RNP_SUCCESS || !h)
    return fail("generate key: key lost");
  Key fresh(h);
  for (const auto& k : keys_of(final_ffi.get(), fresh.get())) {
    rnp_result_t rc =
        rnp_key_protect(k.get(), passphrase.c_str(), "AES256", "CFB", "SHA256", kS2kIterations);
    if (rc != RNP_SUCCESS) return fail(rnp_error(rc, "protect key"));
  }
  GeneratedKey out;
  out.publicKeyArmored = QM_TRY(export_armored(fresh.get(), false));
  out.privateKeyArmored = QM_TRY(export_armored(fresh.get(), true));
  out.fingerprint = fpr;
  return out;
}

Result<base::SecretBytes> generate_unprotected_cert(std::string_view user_id) {
  if (user_id.find('\0') != std::string_view::npos) return fail("user id holds a NUL byte");
  std::string uid(user_id);
  auto ffi = QM_TRY(new_ffi());
  rnp_set_timestamp(ffi.get(), static_cast<std::uint64_t>(now_seconds() - 60));
  auto primary = QM_TRY(generate_one(ffi.get(), nullptr, "EDDSA", nullptr, "certify", &uid));
  QM_TRY(generate_one(ffi.get(), primary.get(), "ECDH", "Curve25519", "encrypt", nullptr));
  // As for user keys: the library flags the encryption subkey for storage too.
  auto plain = QM_TRY(export_secret(primary.get(), RNP_KEY_EXPORT_SUBKEYS));
  // Equal values in the first pair leave the primary key's certification as it is. It keeps the
  // sign flag, since no signing subkey is made here.
  return restate_flags(plain.view(),
                       {kKeyFlagCertify | kKeyFlagSign, kKeyFlagCertify | kKeyFlagSign},
                       {kKeyFlagTransport | kKeyFlagStorage, kKeyFlagTransport});
}

// Secrets come from certificate, flags from cert, matched by key id across the two keyrings. A
// subkey that cert does not know has flags 0 and is not listed.
Result<UnprotectedKeys> unprotected_keys(const Cert& cert, ByteView certificate) {
  auto ffi = QM_TRY(new_ffi());
  QM_TRY(import_trusted(ffi.get(), certificate));
  auto primary = QM_TRY(locate(ffi.get(), cert.fingerprint()));
  UnprotectedKeys out;
  for (const auto& key : keys_of(ffi.get(), primary.get())) {
    rnp_key_handle_t k = key.get();
    if (key_has_secret(k) && !key_is_protected(k) &&
        (cert.data().flags_of(k) & (kKeyFlagTransport | kKeyFlagStorage)))
      out.decryption_keys.push_back({fingerprint_of(k), keyid_bytes(keyid_of(k))});
  }
  if (auto material = export_secret(primary.get(), RNP_KEY_EXPORT_SUBKEYS)) {
    out.secret_key = std::move(*material);
  } else {
    // A primary key without its secret cannot be exported as a secret key: keep the text given.
    out.secret_key = base::SecretBytes(certificate.data(), certificate.size());
  }
  return out;
}

Result<std::string> armored_public_keys(ByteView secret_key, const std::string& fingerprint) {
  auto ffi = QM_TRY(new_ffi());
  QM_TRY(import_trusted(ffi.get(), secret_key));
  auto primary = QM_TRY(locate(ffi.get(), fingerprint));
  return export_armored(primary.get(), false);
}

Result<base::SecretString> armored_secret_key(ByteView secret_key) {
  // The bytes are wrapped as they stand; no keyring is opened to check that they form a key.
  auto in = QM_TRY(input_from(secret_key));
  auto out = QM_TRY(output_to_memory());
  if (rnp_result_t rc = rnp_enarmor(in.get(), out.get(), "secret key"); rc != RNP_SUCCESS)
    return fail(rnp_error(rc, "write armour"));
  auto bytes = QM_TRY(memory_output_secret(out.get()));
  return base::SecretString(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace detail {

// The handles are borrowed from d.keys and must not outlive d. A key flagged for storage alone is
// no recipient here, though unlock_private_key does open it for reading.
std::vector<rnp_key_handle_t> recipient_handles(const CertData& d) {
  std::vector<rnp_key_handle_t> out;
  for (const auto& key : d.keys) {
    rnp_key_handle_t k = key.get();
    if (!key_is_valid_now(k) || !can_encrypt_alg(key_alg(k))) continue;
    if (!(d.flags_of(k) & kKeyFlagTransport)) continue;
    out.push_back(k);
  }
  return out;
}

// The first match in the order of d.keys wins, and null means none. For a key from
// generate_user_key this is the signing subkey, as its primary states certify alone. The handle is
// borrowed from d.
rnp_key_handle_t signing_handle(const CertData& d) {
  for (const auto& key : d.keys) {
    rnp_key_handle_t k = key.get();
    // Flags come from verified self-signatures only; revocation and expiry are not looked at.
    if (key_has_secret(k) && (d.flags_of(k) & kKeyFlagSign)) return k;
  }
  return nullptr;
}

Result<Key> locate(rnp_ffi_t ffi, const std::string& fingerprint) {
  rnp_key_handle_t h = nullptr;
  // The library reports success with a null handle when it finds no such key, so both have to be
  // tested.
  if (rnp_locate_key(ffi, "fingerprint", fingerprint.c_str(), &h) != RNP_SUCCESS || !h)
    return fail("key not found");
  return Key(h);
}

}  // namespace detail

std::vector<std::string> recipient_keys(const Cert& cert) {
  std::vector<std::string> out;
  for (rnp_key_handle_t k : recipient_handles(cert.data())) out.push_back(fingerprint_of(k));
  return out;
}

Result<std::string> armored_public_key(const Cert& cert) {
  return export_armored(cert.data().primary.get(), false);
}

// Takes public and private keys alike. canEncrypt holds for the moment of the call, since
// recipients must be valid now.
Result<KeyInfo> crypto_parse_public_key(std::string_view armored) {
  auto cert = Cert::parse(armored);
  if (!cert) return fail("parse key");
  const CertData& d = cert->data();
  KeyInfo info;
  std::vector<std::string> seen;
  size_t count = 0;
  rnp_key_get_uid_count(d.primary.get(), &count);
  for (size_t i = 0; i < count; ++i) {
    rnp_uid_handle_t raw = nullptr;
    if (rnp_key_get_uid_handle_at(d.primary.get(), i, &raw) != RNP_SUCCESS || !raw) continue;
    Uid uid(raw);
    std::uint32_t type = 0;
    // User attributes, such as photos, share this list with user ids and are skipped.
    if (rnp_uid_get_type(raw, &type) != RNP_SUCCESS || type != RNP_USER_ID) continue;
    void* data = nullptr;
    size_t size = 0;
    if (rnp_uid_get_data(raw, &data, &size) != RNP_SUCCESS) continue;
    // Copied by size, since the data is not a terminated string, and before the library's buffer
    // is freed.
    std::string raw_text(static_cast<const char*>(data), size);
    rnp_buffer_destroy(data);
    // Each user id of the certificate once: told apart by its bytes, before the repair.
    if (std::find(seen.begin(), seen.end(), raw_text) != seen.end()) continue;
    // Two ids that differ in malformed bytes may look the same once repaired, and both are listed.
    // This must run before raw_text is moved away.
    info.userIds.push_back(records::lossy_utf8(raw_text));
    seen.push_back(std::move(raw_text));
  }
  info.fingerprint = d.fingerprint;
  info.isPrivate = cert->has_any_secret();
  info.canEncrypt = !recipient_handles(d).empty();
  return info;
}

Result<bool> public_key_matches(const UnlockedKey& held, std::string_view armored) {
  auto info = QM_TRY(crypto_parse_public_key(armored));
  // Compares primary key fingerprints alone, so other user ids or subkeys still match. Text that
  // does not parse gives an error, not false.
  return info.fingerprint == held.cert.fingerprint();
}

}  // namespace quillmere::crypto
