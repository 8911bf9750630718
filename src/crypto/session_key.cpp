// Session keys: the Curve25519 ECDH key derivation with the AES key wrap, and RSA PKCS#1, both
// ways, on OpenSSL.
#include "crypto/detail/session_key.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/openssl.hpp"
#include "base/random.hpp"
#include "crypto/detail/packets.hpp"

namespace quillmere::crypto::detail {

namespace {

using base::SecretBytes;

// The bare identifier, without the length byte that stands before it in a key packet.
constexpr std::array<std::uint8_t, 10> kCurve25519Oid = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                                         0x97, 0x55, 0x01, 0x05, 0x01};

const EVP_CIPHER* wrap_cipher(std::uint8_t algo) {
  static const CiphersById ciphers{{7, "AES-128-WRAP"}, {8, "AES-192-WRAP"}, {9, "AES-256-WRAP"}};
  return ciphers[algo];
}

// Returns a view into d, not a copy, and moves pos past the number only on success, so calls can
// be chained over consecutive fields. A bit count of 263 means (263 + 7) / 8 = 33 bytes.
std::optional<ByteView> mpi_at(ByteView d, std::size_t& pos) {
  if (pos + 2 > d.size()) return std::nullopt;
  std::size_t bits = (static_cast<std::size_t>(d[pos]) << 8) | d[pos + 1];
  std::size_t len = (bits + 7) / 8;
  if (pos + 2 + len > d.size()) return std::nullopt;
  ByteView v = d.subspan(pos + 2, len);
  pos += 2 + len;
  return v;
}

// "algorithm, key, two-byte sum" as a session key packet carries it, checked.
std::optional<SessionKey> session_key_of(ByteView m) {
  // The smallest block is 19 bytes: the algorithm, a 16-byte key and the two-byte sum.
  if (m.size() < 1 + 16 + 2 || !cfb_cipher(m[0])) return std::nullopt;
  std::size_t key_len = m.size() - 3;
  // The key must be exactly as long as its cipher needs: for AES-256 the block is 35 bytes and the
  // key 32.
  if (static_cast<int>(key_len) != EVP_CIPHER_get_key_length(cfb_cipher(m[0]))) return std::nullopt;
  unsigned sum = 0;
  for (std::size_t i = 1; i <= key_len; ++i) sum += m[i];
  // The sum covers the key bytes but not the algorithm, modulo 65536. A key of 32 bytes 0xFF sums
  // to 8160, carried as 1F E0.
  if ((sum & 0xFFFF) != ((static_cast<unsigned>(m[key_len + 1]) << 8) | m[key_len + 2]))
    return std::nullopt;
  return SessionKey{m[0], SecretBytes(m.subspan(1, key_len))};
}

// The secret key packet body of keyid in an unprotected transferable secret key.
std::optional<ByteView> secret_body_of(ByteView material, ByteView keyid) {
  auto packets = split_packets(material);
  if (!packets) return std::nullopt;
  for (const auto& p : *packets) {
    // A partial body lies in pieces, so it cannot be handed out as one view into material.
    if ((p.tag != tag::secret_key && p.tag != tag::secret_subkey) || p.partial) continue;
    ByteView body = material.subspan(p.first_body, p.body_len);
    auto pub_len = public_body_length(body);
    // A key of an unsupported kind is passed over, so that it does not hide a usable one later in
    // the same material.
    if (!pub_len) continue;
    Bytes fpr = v4_fingerprint(body.first(*pub_len));
    // The key id is the last 8 of the fingerprint's 20 bytes. The comparison runs over the whole
    // of keyid, so that must not be longer than 8 bytes.
    if (fpr.size() == 20 && std::equal(keyid.begin(), keyid.end(), fpr.end() - 8)) return body;
  }
  return std::nullopt;
}

// The public part of a Curve25519 ECDH key packet body: version, time, algorithm, OID, point,
// KDF parameters.
struct EcdhPublic {
  // The views point into the key packet body, which must outlive this struct.
  ByteView oid;
  ByteView point;  // 0x40 then the 32-byte native point
  // Both ids use OpenPGP numbering: this one goes to pgp_digest, the next to wrap_cipher.
  std::uint8_t kdf_hash = 0;
  std::uint8_t kek_algo = 0;
};

std::optional<EcdhPublic> ecdh_public(ByteView body, std::size_t pub_len) {
  // At least 7 bytes, so that the identifier's length byte at offset 6 can be read.
  if (pub_len < 7 || body[5] != 18) return std::nullopt;
  EcdhPublic e;
  std::size_t pos = 6;
  std::size_t oid_len = body[pos];
  if (pos + 1 + oid_len > pub_len) return std::nullopt;
  e.oid = body.subspan(pos + 1, oid_len);
  if (!std::equal(e.oid.begin(), e.oid.end(), kCurve25519Oid.begin(), kCurve25519Oid.end()))
    return std::nullopt;
  pos += 1 + oid_len;
  auto point = mpi_at(body, pos);
  if (!point || point->size() != 33 || (*point)[0] != 0x40) return std::nullopt;
  e.point = *point;
  // The KDF parameters are four bytes: a length of 3, a reserved 1, then the hash and cipher ids.
  if (pos + 4 > pub_len || body[pos] != 3 || body[pos + 1] != 1) return std::nullopt;
  e.kdf_hash = body[pos + 2];
  e.kek_algo = body[pos + 3];
  return e;
}

// Our X25519 key from its private scalar (native byte order) and, when known, its public point:
// given both, the library takes the pair as it is instead of working the public point out of
// the scalar again (as costly as the exchange itself).
base::EvpPkey x25519_key(const std::uint8_t* priv, const std::uint8_t* own_pub) {
  if (!own_pub) return base::EvpPkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32));
  base::CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<std::uint8_t*>(priv), 32),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(own_pub), 32),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params) != 1)
    return base::EvpPkey(nullptr);
  return base::EvpPkey(key);
}

// The X25519 shared secret of our key and a public point.
std::optional<SecretBytes> x25519(const base::EvpPkey& ours, const std::uint8_t* pub) {
  base::EvpPkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub, 32));
  // A null key of ours is caught here, so callers may pass the result of x25519_key without
  // checking it.
  if (!ours || !theirs) return std::nullopt;
  base::CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> derive(EVP_PKEY_CTX_new(ours.get(), nullptr));
  SecretBytes shared(32);
  std::size_t shared_len = shared.size();
  if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
      EVP_PKEY_derive_set_peer(derive.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(derive.get(), shared.data(), &shared_len) != 1 || shared_len != 32)
    return std::nullopt;
  return shared;
}

// The key-encryption key from the shared secret: the KDF over the recipient's parameters and
// fingerprint.
std::optional<SecretBytes> ecdh_kek(const EcdhPublic& e, ByteView public_body,
                                    const SecretBytes& shared, const EVP_CIPHER*& wrap) {
  // The order and content of these bytes are fixed by OpenPGP, and sender and recipient must build
  // the same ones or they get different keys. For Curve25519 they come to 1 + 10 + 5 + 20 + 20 =
  // 56 bytes.
  Bytes param;
  param.push_back(static_cast<std::uint8_t>(e.oid.size()));
  param.insert(param.end(), e.oid.begin(), e.oid.end());
  param.insert(param.end(), {18, 3, 1, e.kdf_hash, e.kek_algo});
  // The four spaces at the end count: the text is 20 bytes long.
  static constexpr std::string_view kSender = "Anonymous Sender    ";
  param.insert(param.end(), kSender.begin(), kSender.end());
  // public_body must end where the public part ends; any secret bytes after it would change the
  // fingerprint and with it the derived key.
  Bytes fpr = v4_fingerprint(public_body);
  param.insert(param.end(), fpr.begin(), fpr.end());
  // The counter of the first and only hash round, so the key cannot be longer than one digest.
  static constexpr std::array<std::uint8_t, 4> kCounter = {0, 0, 0, 1};
  std::array<ByteView, 3> parts = {ByteView(kCounter), shared.view(), ByteView(param)};
  auto digest = pgp_digest(e.kdf_hash, parts);
  wrap = wrap_cipher(e.kek_algo);
  if (!digest || !wrap) return std::nullopt;
  auto kek_len = static_cast<std::size_t>(EVP_CIPHER_get_key_length(wrap));
  std::optional<SecretBytes> kek;
  // The key is the front of the digest: 16 of 32 bytes for SHA-256 with AES-128. A digest that is
  // too short gives nothing instead of a short key.
  if (digest->size() >= kek_len) kek = SecretBytes(ByteView(*digest).first(kek_len));
  // The digest contains the key-encryption key, so it is cleared on this path whether or not a key
  // was taken from it.
  std::fill(digest->begin(), digest->end(), std::uint8_t{0});
  return kek;
}

// AES key wrap one way or the other.
std::optional<SecretBytes> key_wrap(bool wrap_it, const EVP_CIPHER* wrap, const SecretBytes& kek,
                                    ByteView in) {
  base::EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  // Wrapping makes the data 8 bytes longer and unwrapping 8 bytes shorter; the spare room covers
  // both, and the result is cut to the true size at the end.
  SecretBytes out(in.size() + 16);
  int n = 0, tail = 0;
  if (!ctx) return std::nullopt;
  // OpenSSL refuses wrap ciphers through this interface unless the flag is set, so it has to come
  // before the init call.
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // No IV is given, so the standard one is used. Unwrapping checks it, which makes a wrong
  // key-encryption key fail here instead of yielding garbage.
  if (EVP_CipherInit_ex(ctx.get(), wrap, nullptr, kek.data(), nullptr, wrap_it ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
    return std::nullopt;
  return SecretBytes(out.view().first(static_cast<std::size_t>(n + tail)));
}

// "algorithm, key, two-byte sum" as a session key packet carries it.
SecretBytes session_key_block(const SessionKey& key, std::size_t pad_to) {
  std::size_t len = 1 + key.key.size() + 2;
  // A length that is already a multiple still gets a full extra block, so there is always padding
  // to read back. An AES-256 block of 35 bytes grows to (35 / 8 + 1) * 8 = 40, with five bytes of
  // value 5. With pad_to 0 nothing is added.
  std::size_t padded = pad_to ? (len / pad_to + 1) * pad_to : len;
  SecretBytes m(padded);
  m.data()[0] = key.algo;
  unsigned sum = 0;
  for (std::size_t i = 0; i < key.key.size(); ++i) {
    m.data()[1 + i] = key.key.data()[i];
    sum += key.key.data()[i];
  }
  m.data()[len - 2] = static_cast<std::uint8_t>(sum >> 8);
  m.data()[len - 1] = static_cast<std::uint8_t>(sum);
  // PKCS#5 padding: as many bytes as are added, each of that value.
  for (std::size_t i = len; i < padded; ++i) m.data()[i] = static_cast<std::uint8_t>(padded - len);
  return m;
}

// Curve25519 ECDH: the shared point, the key derivation and the AES key unwrap.
std::optional<SessionKey> open_ecdh(ByteView secret_body, std::size_t pub_len, ByteView esk) {
  auto pub = ecdh_public(secret_body, pub_len);
  if (!pub) return std::nullopt;
  // Secret part: an unprotected scalar, stored most significant byte first.
  std::size_t at = pub_len;
  // The byte after the public part says how the secret part is protected; anything but 0 means it
  // is not plain and cannot be used here.
  if (at >= secret_body.size() || secret_body[at] != 0) return std::nullopt;
  ++at;
  auto scalar = mpi_at(secret_body, at);
  // An MPI drops leading zero bytes, so the scalar may be shorter than 32 bytes but not longer.
  if (!scalar || scalar->size() > 32) return std::nullopt;
  SecretBytes native(32);
  // Reverses the order: the last byte of the MPI becomes native byte 0, as X25519 expects the
  // least significant byte first.
  for (std::size_t i = 0; i < scalar->size(); ++i) native.data()[i] = (*scalar)[scalar->size() - 1 - i];

  // The session key packet: ephemeral point (0x40 prefix), then the wrapped key.
  std::size_t e = 0;
  auto point = mpi_at(esk, e);
  if (!point || point->size() != 33 || (*point)[0] != 0x40 || e >= esk.size()) return std::nullopt;
  std::size_t wrapped_len = esk[e];
  // The wrapped key must fill the rest of the packet exactly. 24 bytes is the least that AES key
  // wrap produces: two 8-byte blocks and 8 bytes of check value.
  if (e + 1 + wrapped_len != esk.size() || wrapped_len < 24) return std::nullopt;
  ByteView wrapped = esk.subspan(e + 1, wrapped_len);

  // The + 1 steps over the 0x40 prefix of each point, leaving the 32 native bytes.
  auto shared = x25519(x25519_key(native.data(), pub->point.data() + 1), point->data() + 1);
  if (!shared) return std::nullopt;
  const EVP_CIPHER* wrap = nullptr;
  // Only the public part is passed on, because the key derivation takes the fingerprint of exactly
  // those bytes.
  auto kek = ecdh_kek(*pub, secret_body.first(pub_len), *shared, wrap);
  if (!kek) return std::nullopt;
  auto unwrapped = key_wrap(false, wrap, *kek, wrapped);
  if (!unwrapped) return std::nullopt;
  std::size_t len = unwrapped->size();
  // PKCS#5 padding up to a multiple of eight.
  if (len == 0) return std::nullopt;
  std::size_t pad = unwrapped->data()[len - 1];
  // Padding is 1 to 8 bytes. For 40 unwrapped bytes ending in 5, the first 35 go on to
  // session_key_of.
  if (pad == 0 || pad > 8 || pad > len) return std::nullopt;
  return session_key_of(unwrapped->view().first(len - pad));
}

// The counterpart of open_ecdh. It returns what follows the algorithm byte in the packet: the
// ephemeral point, then the wrapped key behind its length byte.
std::optional<Bytes> seal_ecdh(ByteView public_body, std::size_t pub_len, const SessionKey& key) {
  auto pub = ecdh_public(public_body, pub_len);
  if (!pub) return std::nullopt;
  // A fresh key pair for each call, so sealing the same session key twice gives different fields.
  SecretBytes eph(32);
  base::random_fill(std::span<std::uint8_t>(eph.data(), eph.size()));
  base::EvpPkey eph_key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, eph.data(), eph.size()));
  std::array<std::uint8_t, 32> eph_pub{};
  std::size_t eph_pub_len = eph_pub.size();
  if (!eph_key || EVP_PKEY_get_raw_public_key(eph_key.get(), eph_pub.data(), &eph_pub_len) != 1 ||
      eph_pub_len != 32)
    return std::nullopt;
  // The ephemeral key as made above, its public point already worked out.
  auto shared = x25519(eph_key, pub->point.data() + 1);
  if (!shared) return std::nullopt;
  const EVP_CIPHER* wrap = nullptr;
  auto kek = ecdh_kek(*pub, public_body.first(pub_len), *shared, wrap);
  if (!kek) return std::nullopt;
  auto wrapped = key_wrap(true, wrap, *kek, session_key_block(key, 8).view());
  // The size is stored in a single byte. An AES-256 session key is padded to 40 bytes and wraps to
  // 48.
  if (!wrapped || wrapped->size() > 255) return std::nullopt;
  Bytes fields;
  // The count is the same every time because the prefix 0x40 has its highest set bit at place 7: 7
  // + 32 * 8 = 263, or 0x0107.
  fields.push_back(0x01);  // 263 bits: the 0x40 prefix and the point
  fields.push_back(0x07);
  fields.push_back(0x40);
  fields.insert(fields.end(), eph_pub.begin(), eph_pub.end());
  fields.push_back(static_cast<std::uint8_t>(wrapped->size()));
  fields.insert(fields.end(), wrapped->view().begin(), wrapped->view().end());
  return fields;
}

std::optional<Bytes> seal_rsa(ByteView public_body, std::size_t pub_len, const SessionKey& key) {
  // The modulus and the exponent follow the version, the 4-byte time and the algorithm; mpi_at
  // moves pos from one to the next.
  std::size_t pos = 6;
  auto n = mpi_at(public_body.first(pub_len), pos);
  auto e = n ? mpi_at(public_body.first(pub_len), pos) : std::nullopt;
  if (!n || !e) return std::nullopt;
  base::CHandle<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to these numbers until OSSL_PARAM_BLD_to_param runs, so they must
  // stay alive up to that call.
  base::CHandle<BIGNUM, BN_free> bn_n(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr));
  base::CHandle<BIGNUM, BN_free> bn_e(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr));
  if (!bld || !bn_n || !bn_e ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1)
    return std::nullopt;
  base::CHandle<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
  base::CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> from(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return std::nullopt;
  base::EvpPkey rsa(raw);
  base::CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(rsa.get(), nullptr));
  // No padding of our own: the PKCS#1 padding is added by the encryption.
  SecretBytes m = session_key_block(key, 0);
  std::size_t len = 0;
  // The call without an output buffer only asks how much room is needed; the one below encrypts.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, m.data(), m.size()) != 1)
    return std::nullopt;
  Bytes c(len);
  if (EVP_PKEY_encrypt(ctx.get(), c.data(), &len, m.data(), m.size()) != 1) return std::nullopt;
  c.resize(len);
  // An MPI: leading zero bytes dropped, the bit count of what is left.
  std::size_t skip = 0;
  while (skip < c.size() && c[skip] == 0) ++skip;
  ByteView v = ByteView(c).subspan(skip);
  // Whole bytes after the first count 8 bits each, and the loop adds the bits of the first. With
  // 256 bytes starting with 0x05 that is 255 * 8 + 3 = 2043.
  std::size_t bits = v.empty() ? 0 : (v.size() - 1) * 8;
  if (!v.empty())
    for (unsigned b = v[0]; b; b >>= 1) ++bits;
  Bytes fields{static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
  fields.insert(fields.end(), v.begin(), v.end());
  return fields;
}

std::optional<SessionKey> open_rsa(ByteView secret_body, ByteView esk) {
  auto secret = parse_unprotected_rsa(secret_body);
  if (!secret) return std::nullopt;
  std::size_t pos = 0;
  auto c = mpi_at(esk, pos);
  // The number must be the last thing in the packet; bytes after it make the packet invalid.
  if (!c || pos != esk.size()) return std::nullopt;
  auto key = rsa_key(*secret);
  if (!key) return std::nullopt;
  base::CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
  // The cipher text is as long as the modulus, its leading zeros restored.
  Bytes in(secret->n.size() > c->size() ? secret->n.size() - c->size() : 0, 0);
  // With a 256-byte modulus, a 254-byte number is placed after two zero bytes.
  in.insert(in.end(), c->begin(), c->end());
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in.data(), in.size()) != 1)
    return std::nullopt;
  // The first call gave an upper bound, the second sets len to the true size, so only that much is
  // looked at below.
  SecretBytes m(len);
  if (EVP_PKEY_decrypt(ctx.get(), m.data(), &len, in.data(), in.size()) != 1) return std::nullopt;
  // Decryption succeeding is not enough: the length and the sum must fit as well before the result
  // counts as a session key.
  return session_key_of(m.view().first(len));
}

}  // namespace

// Finds the secret key for keyid, then lets the algorithm decide how the packet is opened. The
// packet's own key id is not compared, so one with a zeroed key id can be tried against a chosen
// key. Each failure looks the same to the caller: nothing.
std::optional<SessionKey> recover_session_key(ByteView material, ByteView keyid,
                                              ByteView esk_body) {
  // Version 3 session key packet: version, key id, algorithm, then the algorithm's fields.
  if (esk_body.size() < 10 || esk_body[0] != 3) return std::nullopt;
  auto secret_body = secret_body_of(material, keyid);
  if (!secret_body) return std::nullopt;
  auto pub_len = public_body_length(*secret_body);
  if (!pub_len) return std::nullopt;
  std::uint8_t algo = esk_body[9];
  // Index 5 is in range because public_body_length has already required six bytes. A packet made
  // for another algorithm cannot be opened with this key.
  if (algo != (*secret_body)[5]) return std::nullopt;
  ByteView fields = esk_body.subspan(10);
  if (algo == 18) return open_ecdh(*secret_body, *pub_len, fields);
  if (algo == 1) return open_rsa(*secret_body, fields);
  return std::nullopt;
}

// Returns the whole packet with its header, whereas recover_session_key takes only the body. With
// wildcard set, the key id is written as eight zero bytes, so the packet does not name its
// recipient.
std::optional<Bytes> seal_session_key(ByteView public_body, const SessionKey& key,
                                       bool wildcard) {
  auto pub_len = public_body_length(public_body);
  if (!pub_len || *pub_len > public_body.size() || *pub_len < 6 || public_body[0] != 4)
    return std::nullopt;
  std::uint8_t algo = public_body[5];
  std::optional<Bytes> fields;
  if (algo == 18) fields = seal_ecdh(public_body, *pub_len, key);
  else if (algo == 1 || algo == 2) fields = seal_rsa(public_body, *pub_len, key);
  // Also reached for algorithms with no sealing branch above, which leave fields empty.
  if (!fields) return std::nullopt;
  Bytes body{3};
  // Taken over the public part alone, so the key id is right even if public_body has further bytes
  // after it.
  Bytes fpr = v4_fingerprint(public_body.first(*pub_len));
  if (fpr.size() != 20) return std::nullopt;
  if (wildcard) body.insert(body.end(), 8, 0);
  else body.insert(body.end(), fpr.end() - 8, fpr.end());
  body.push_back(algo);
  body.insert(body.end(), fields->begin(), fields->end());
  Bytes packet;
  append_packet(packet, tag::pkesk, body);
  return packet;
}
}  // namespace quillmere::crypto::detail
