// The shape of what an encrypted message holds. The OpenPGP library hands out the first literal
// it meets and reads past the rest, so a stray literal before a signed part, or two literals,
// would pass as a message. Here the encrypted data is opened a second time with the session
// key recovered from our own secret key, and its packets are held to the grammar of one message.
#include "crypto/message_shape.hpp"

#include <bzlib.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/openssl.hpp"
#include "crypto/packets.hpp"

namespace quillmere::crypto::detail {

namespace {

using base::SecretBytes;

constexpr std::uint8_t kCompressed = 8;
constexpr std::uint8_t kMdc = 19;
constexpr std::array<std::uint8_t, 10> kCurve25519Oid = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                                         0x97, 0x55, 0x01, 0x05, 0x01};

const EVP_CIPHER* cfb_cipher(std::uint8_t algo) {
  switch (algo) {
    case 7: return EVP_aes_128_cfb128();
    case 8: return EVP_aes_192_cfb128();
    case 9: return EVP_aes_256_cfb128();
    case 11: return EVP_camellia_128_cfb128();
    case 12: return EVP_camellia_192_cfb128();
    case 13: return EVP_camellia_256_cfb128();
    default: return nullptr;
  }
}

const EVP_CIPHER* wrap_cipher(std::uint8_t algo) {
  switch (algo) {
    case 7: return EVP_aes_128_wrap();
    case 8: return EVP_aes_192_wrap();
    case 9: return EVP_aes_256_wrap();
    default: return nullptr;
  }
}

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
  if (m.size() < 1 + 16 + 2 || !cfb_cipher(m[0])) return std::nullopt;
  std::size_t key_len = m.size() - 3;
  if (static_cast<int>(key_len) != EVP_CIPHER_get_key_length(cfb_cipher(m[0]))) return std::nullopt;
  unsigned sum = 0;
  for (std::size_t i = 1; i <= key_len; ++i) sum += m[i];
  if ((sum & 0xFFFF) != ((static_cast<unsigned>(m[key_len + 1]) << 8) | m[key_len + 2]))
    return std::nullopt;
  return SessionKey{m[0], SecretBytes(m.subspan(1, key_len))};
}

// The secret key packet body of keyid in an unprotected transferable secret key.
std::optional<ByteView> secret_body_of(ByteView material, ByteView keyid) {
  auto packets = split_packets(material);
  if (!packets) return std::nullopt;
  for (const auto& p : *packets) {
    if ((p.tag != tag::secret_key && p.tag != tag::secret_subkey) || p.partial) continue;
    ByteView body = material.subspan(p.first_body, p.body_len);
    auto pub_len = public_body_length(body);
    if (!pub_len) continue;
    Bytes fpr = v4_fingerprint(body.first(*pub_len));
    if (fpr.size() == 20 && std::equal(keyid.begin(), keyid.end(), fpr.end() - 8)) return body;
  }
  return std::nullopt;
}

// Curve25519 ECDH: the shared point, the key derivation and the AES key unwrap.
std::optional<SessionKey> open_ecdh(ByteView secret_body, std::size_t pub_len, ByteView esk) {
  // Public part: version, time, algorithm, OID, point, KDF parameters.
  std::size_t pos = 6;
  std::size_t oid_len = secret_body[pos];
  if (pos + 1 + oid_len > pub_len) return std::nullopt;
  ByteView oid = secret_body.subspan(pos + 1, oid_len);
  if (!std::equal(oid.begin(), oid.end(), kCurve25519Oid.begin(), kCurve25519Oid.end()))
    return std::nullopt;
  pos += 1 + oid_len;
  if (!mpi_at(secret_body, pos)) return std::nullopt;
  if (pos + 4 > pub_len || secret_body[pos] != 3 || secret_body[pos + 1] != 1) return std::nullopt;
  std::uint8_t kdf_hash = secret_body[pos + 2];
  std::uint8_t kek_algo = secret_body[pos + 3];
  // Secret part: an unprotected scalar, stored most significant byte first.
  std::size_t at = pub_len;
  if (at >= secret_body.size() || secret_body[at] != 0) return std::nullopt;
  ++at;
  auto scalar = mpi_at(secret_body, at);
  if (!scalar || scalar->size() > 32) return std::nullopt;
  SecretBytes native(32);
  for (std::size_t i = 0; i < scalar->size(); ++i) native.data()[i] = (*scalar)[scalar->size() - 1 - i];

  // The session key packet: ephemeral point (0x40 prefix), then the wrapped key.
  std::size_t e = 0;
  auto point = mpi_at(esk, e);
  if (!point || point->size() != 33 || (*point)[0] != 0x40 || e >= esk.size()) return std::nullopt;
  std::size_t wrapped_len = esk[e];
  if (e + 1 + wrapped_len != esk.size() || wrapped_len < 24) return std::nullopt;
  ByteView wrapped = esk.subspan(e + 1, wrapped_len);

  base::EvpPkey ours(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, native.data(), native.size()));
  base::EvpPkey theirs(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point->data() + 1, 32));
  if (!ours || !theirs) return std::nullopt;
  base::CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> derive(EVP_PKEY_CTX_new(ours.get(), nullptr));
  SecretBytes shared(32);
  std::size_t shared_len = shared.size();
  if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
      EVP_PKEY_derive_set_peer(derive.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(derive.get(), shared.data(), &shared_len) != 1 || shared_len != 32)
    return std::nullopt;

  Bytes param;
  param.push_back(static_cast<std::uint8_t>(oid_len));
  param.insert(param.end(), oid.begin(), oid.end());
  param.insert(param.end(), {18, 3, 1, kdf_hash, kek_algo});
  static constexpr std::string_view kSender = "Anonymous Sender    ";
  param.insert(param.end(), kSender.begin(), kSender.end());
  Bytes fpr = v4_fingerprint(secret_body.first(pub_len));
  param.insert(param.end(), fpr.begin(), fpr.end());
  static constexpr std::array<std::uint8_t, 4> kCounter = {0, 0, 0, 1};
  std::array<ByteView, 3> parts = {ByteView(kCounter), shared.view(), ByteView(param)};
  auto digest = pgp_digest(kdf_hash, parts);
  const EVP_CIPHER* wrap = wrap_cipher(kek_algo);
  if (!digest || !wrap) return std::nullopt;
  auto kek_len = static_cast<std::size_t>(EVP_CIPHER_get_key_length(wrap));
  if (digest->size() < kek_len) return std::nullopt;
  SecretBytes kek(ByteView(*digest).first(kek_len));
  std::fill(digest->begin(), digest->end(), std::uint8_t{0});

  base::EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  SecretBytes unwrapped(wrapped.size());
  int n = 0, tail = 0;
  if (!ctx) return std::nullopt;
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (EVP_DecryptInit_ex(ctx.get(), wrap, nullptr, kek.data(), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), unwrapped.data(), &n, wrapped.data(),
                        static_cast<int>(wrapped.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), unwrapped.data() + n, &tail) != 1)
    return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n + tail);
  // PKCS#5 padding up to a multiple of eight.
  if (len == 0) return std::nullopt;
  std::size_t pad = unwrapped.data()[len - 1];
  if (pad == 0 || pad > 8 || pad > len) return std::nullopt;
  return session_key_of(unwrapped.view().first(len - pad));
}

std::optional<SessionKey> open_rsa(ByteView secret_body, ByteView esk) {
  auto secret = parse_unprotected_rsa(secret_body);
  if (!secret) return std::nullopt;
  std::size_t pos = 0;
  auto c = mpi_at(esk, pos);
  if (!c || pos != esk.size()) return std::nullopt;
  auto key = rsa_key(*secret);
  if (!key) return std::nullopt;
  base::CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
  // The cipher text is as long as the modulus, its leading zeros restored.
  Bytes in(secret->n.size() > c->size() ? secret->n.size() - c->size() : 0, 0);
  in.insert(in.end(), c->begin(), c->end());
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in.data(), in.size()) != 1)
    return std::nullopt;
  SecretBytes m(len);
  if (EVP_PKEY_decrypt(ctx.get(), m.data(), &len, in.data(), in.size()) != 1) return std::nullopt;
  return session_key_of(m.view().first(len));
}

// Inflates a compressed data packet's body, refusing more than cap bytes.
std::optional<SecretBytes> decompress(ByteView body, std::size_t cap) {
  if (body.empty()) return std::nullopt;
  std::uint8_t algo = body[0];
  ByteView data = body.subspan(1);
  if (algo == 0) return SecretBytes(data);
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 64 * 1024> buf;
  auto grow = [&](std::size_t n) {
    if (out.size() + n > cap) return false;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
  };
  auto result = [&](bool ok) -> std::optional<SecretBytes> {
    std::optional<SecretBytes> r;
    if (ok) r = SecretBytes(ByteView(out));
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return r;
  };
  if (algo == 1 || algo == 2) {
    z_stream z{};
    if (inflateInit2(&z, algo == 1 ? -15 : 15) != Z_OK) return std::nullopt;
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    bool ok = true;
    while (rc != Z_STREAM_END) {
      z.next_out = buf.data();
      z.avail_out = buf.size();
      rc = inflate(&z, Z_NO_FLUSH);
      if ((rc != Z_OK && rc != Z_STREAM_END) || !grow(buf.size() - z.avail_out)) {
        ok = false;
        break;
      }
      if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // ended without its end mark
    }
    // Whatever follows the end mark (a compressed packet of open length runs to the end of its
    // container) would be packets outside the message.
    if (z.avail_in != 0) ok = false;
    inflateEnd(&z);
    return result(ok);
  }
  if (algo == 3) {
    bz_stream b{};
    if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) return std::nullopt;
    b.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
    b.avail_in = static_cast<unsigned>(data.size());
    int rc = BZ_OK;
    bool ok = true;
    while (rc != BZ_STREAM_END) {
      b.next_out = reinterpret_cast<char*>(buf.data());
      b.avail_out = buf.size();
      rc = BZ2_bzDecompress(&b);
      if ((rc != BZ_OK && rc != BZ_STREAM_END) || !grow(buf.size() - b.avail_out)) {
        ok = false;
        break;
      }
      if (rc == BZ_OK && b.avail_in == 0 && b.avail_out != 0) break;
    }
    if (b.avail_in != 0) ok = false;
    BZ2_bzDecompressEnd(&b);
    return result(ok);
  }
  return std::nullopt;
}

// One message: a literal; a compressed message; signatures then a message; or one-pass
// signature packets, a message and as many signatures.
bool is_one_message(ByteView d, int depth, std::size_t cap) {
  auto all = split_packets(d);
  if (!all) return false;
  std::vector<PacketRef> packets;
  for (const auto& p : *all)
    if (p.tag != tag::marker) packets.push_back(p);
  auto inner_ok = [&](const PacketRef& p) {
    if (p.tag == tag::literal) return true;
    if (p.tag != kCompressed || depth >= 4) return false;
    auto inflated = decompress(packet_body(d, p), cap);
    return inflated && is_one_message(inflated->view(), depth + 1, cap);
  };
  std::size_t n = packets.size();
  if (n == 0) return false;
  std::size_t lead = 0;
  while (lead < n && packets[lead].tag == tag::one_pass) ++lead;
  if (lead > 0) {
    if (n != 2 * lead + 1) return false;
    for (std::size_t i = lead + 1; i < n; ++i)
      if (packets[i].tag != tag::signature) return false;
    return inner_ok(packets[lead]);
  }
  while (lead < n && packets[lead].tag == tag::signature) ++lead;
  return lead + 1 == n && inner_ok(packets[lead]);
}

}  // namespace

std::optional<SessionKey> recover_session_key(ByteView material, ByteView keyid,
                                              ByteView esk_body) {
  // Version 3 session key packet: version, key id, algorithm, then the algorithm's fields.
  if (esk_body.size() < 10 || esk_body[0] != 3) return std::nullopt;
  auto secret_body = secret_body_of(material, keyid);
  if (!secret_body) return std::nullopt;
  auto pub_len = public_body_length(*secret_body);
  if (!pub_len) return std::nullopt;
  std::uint8_t algo = esk_body[9];
  if (algo != (*secret_body)[5]) return std::nullopt;
  ByteView fields = esk_body.subspan(10);
  if (algo == 18) return open_ecdh(*secret_body, *pub_len, fields);
  if (algo == 1) return open_rsa(*secret_body, fields);
  return std::nullopt;
}

std::optional<bool> holds_one_message(ByteView encrypted_body, const SessionKey& key,
                                      std::size_t cap) {
  const EVP_CIPHER* cipher = cfb_cipher(key.algo);
  if (!cipher || encrypted_body.empty() || encrypted_body[0] != 1) return std::nullopt;
  ByteView data = encrypted_body.subspan(1);
  auto block = static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher));
  if (data.size() < block + 2 + 22) return false;
  SecretBytes plain(data.size());
  base::EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  std::array<std::uint8_t, 16> iv{};
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.key.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &n, data.data(), static_cast<int>(data.size())) !=
          1 ||
      static_cast<std::size_t>(n) != data.size())
    return std::nullopt;
  ByteView p = plain.view();
  // The random prefix repeats its last two bytes; the data ends with the integrity packet.
  if (p[block - 2] != p[block] || p[block - 1] != p[block + 1]) return std::nullopt;
  std::size_t mdc_at = p.size() - 22;
  if (p[mdc_at] != (0xC0 | kMdc) || p[mdc_at + 1] != 20) return false;
  return is_one_message(p.subspan(block + 2, mdc_at - block - 2), 0, cap);
}

}  // namespace quillmere::crypto::detail
