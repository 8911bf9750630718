// Packet-level helpers for the few places where the OpenPGP library cannot make or read the
// exact packets we need: hidden-recipient key ids, the text literal format, per-bit key flags,
// canonical-text signatures and the flags of generated encryption subkeys. Internal. Framing
// lives in packets.cpp, signing in signing.cpp, key flags in key_flags.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/openssl.hpp"
#include "base/secret.hpp"

namespace quillmere::crypto::detail {

using base::Bytes;
using base::ByteView;

namespace tag {
inline constexpr std::uint8_t pkesk = 1;
inline constexpr std::uint8_t signature = 2;
inline constexpr std::uint8_t skesk = 3;
inline constexpr std::uint8_t one_pass = 4;
inline constexpr std::uint8_t secret_key = 5;
inline constexpr std::uint8_t public_key = 6;
inline constexpr std::uint8_t secret_subkey = 7;
inline constexpr std::uint8_t sed = 9;
inline constexpr std::uint8_t marker = 10;
inline constexpr std::uint8_t literal = 11;
inline constexpr std::uint8_t user_id = 13;
inline constexpr std::uint8_t public_subkey = 14;
inline constexpr std::uint8_t seipd = 18;
inline constexpr std::uint8_t aead = 20;
}  // namespace tag

inline constexpr std::uint8_t kKeyFlagCertify = 0x01;
inline constexpr std::uint8_t kKeyFlagSign = 0x02;
inline constexpr std::uint8_t kKeyFlagTransport = 0x04;
inline constexpr std::uint8_t kKeyFlagStorage = 0x08;

// One packet found in a buffer. For a packet with partial body lengths, body_len is 0 and
// first_body the offset of the first body byte (inside the first chunk).
struct PacketRef {
  std::uint8_t tag = 0;
  std::size_t start = 0;       // offset of the tag byte
  std::size_t first_body = 0;  // offset of the first body byte
  std::size_t body_len = 0;    // definite length packets only
  std::size_t end = 0;         // offset after the whole packet
  bool partial = false;
};

// Reads one packet header at pos. Truncated input answers nothing.
std::optional<PacketRef> read_packet(ByteView data, std::size_t pos);
// Every packet of the buffer; fails on a truncated or malformed one.
Result<std::vector<PacketRef>> split_packets(ByteView data);
// The body of a packet read from data, its partial-length pieces joined.
Bytes packet_body(ByteView data, const PacketRef& packet);

// A new-format packet: header and body.
void append_packet(Bytes& out, std::uint8_t tag, ByteView body);
// A new-format body length (one, two or five octets).
void append_length(Bytes& out, std::size_t len);

// Ciphers or digests by OpenPGP algorithm id, fetched from the library once, when the table is
// made, and kept for the process. A handle of the EVP_aes_128_cfb128() kind is fetched again at
// every init, under locks and counts that every thread shares: a pool of threads opening
// message after message spent a fifth of its time there.
template <class Algo, Algo* (*Fetch)(OSSL_LIB_CTX*, const char*, const char*)>
class FetchedById {
 public:
  FetchedById(std::initializer_list<std::pair<std::uint8_t, const char*>> names) {
    for (const auto& [id, name] : names)
      if (id < by_id_.size()) by_id_[id] = Fetch(nullptr, name, nullptr);
  }
  // Null for an id without an algorithm (or one the library does not provide).
  const Algo* operator[](std::uint8_t id) const { return id < by_id_.size() ? by_id_[id] : nullptr; }

 private:
  std::array<Algo*, 16> by_id_{};
};
using CiphersById = FetchedById<EVP_CIPHER, EVP_CIPHER_fetch>;
using DigestsById = FetchedById<EVP_MD, EVP_MD_fetch>;

// The CFB mode cipher of a symmetric algorithm id (AES and Camellia); null for any other.
const EVP_CIPHER* cfb_cipher(std::uint8_t algo);

// Version 4 fingerprint and key id of a public key packet body.
Bytes v4_fingerprint(ByteView public_body);

// Key flags of every key of a binary certificate, by lower-case key id: those of the newest
// self-signature that states them among the verified ones (by packet body; a signature not in
// the set is not looked at). Keys with no stated flags are absent.
std::map<std::string, std::uint8_t> key_flags_by_keyid(ByteView cert,
                                                       const std::set<Bytes>& verified);

// The session-key packets at the head of an encrypted message.
struct EskScan {
  struct Pkesk {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t keyid_at = 0;  // offset of the 8 key-id bytes; 0 for versions we keep as they are
    Bytes keyid;               // 8 bytes (all zero: wildcard)
  };
  std::vector<Pkesk> pkesks;
  std::size_t data_start = 0;  // offset of the first packet after the session keys
  std::uint8_t data_tag = 0;
};

enum class EskStatus { Ok, NeedMore, Bad };
// Scans marker, public-key and password session-key packets up to the first other packet.
EskStatus scan_esk(ByteView data, EskScan& scan);

// Sets the key id of every version 3 public-key session key packet to zeros.
Result<void> zero_pkesk_keyids(Bytes& message);

// A literal data packet: format, empty file name, date zero. Held as a secret (it is plaintext).
base::SecretBytes literal_packet(char format, ByteView data);
// Changes the format byte of the (first) literal data packet of a packet stream.
Result<void> set_literal_format(std::span<std::uint8_t> stream, char format);

// Hashed subpackets helpers.
void append_subpacket(Bytes& area, std::uint8_t type, ByteView body);

// Fields inside packets.
std::uint32_t be32(ByteView d, std::size_t pos);
void put_be16(Bytes& out, std::size_t v);
void put_be32(Bytes& out, std::uint64_t v);
// An MPI of the big-endian value (leading zero bytes dropped).
void append_mpi(Bytes& out, ByteView value);
// Skips one MPI at pos; answers the offset after it.
std::optional<std::size_t> skip_mpi(ByteView d, std::size_t pos);
// Skips one field of a one-byte length and its bytes (a curve OID, KDF parameters).
std::optional<std::size_t> skip_len_prefixed(ByteView d, std::size_t pos);

struct Subpacket {
  std::uint8_t type = 0;
  std::size_t body = 0;  // offset in the area
  std::size_t len = 0;
};
// The subpackets of a signature's hashed or unhashed area, up to the first malformed one.
std::vector<Subpacket> subpackets(ByteView area);

// The parts of a version 4 signature packet body.
struct SigV4 {
  std::uint8_t type = 0;
  std::uint8_t pk_algo = 0;
  std::uint8_t hash_algo = 0;
  std::size_t hashed_start = 0;  // offset of the hashed area
  std::size_t hashed_len = 0;
  std::size_t unhashed_start = 0;
  std::size_t unhashed_len = 0;
};
std::optional<SigV4> parse_sig(ByteView body);

// What a signature over a key hashes first: 0x99, the body's length, the public body.
Bytes key_hash_prefix(ByteView public_body);

// An Ed25519 signature (64 bytes: R then S) of msg with a 32-byte secret seed.
Result<Bytes> ed25519_sign(const base::SecretBytes& seed, ByteView msg);

// The digest of an OpenPGP hash algorithm id (SHA-1 and SHA-2); null for any other.
const EVP_MD* pgp_md(std::uint8_t hash_algo);
inline constexpr std::uint8_t kSha1 = 2;

// Digest by OpenPGP hash algorithm id.
Result<Bytes> pgp_digest(std::uint8_t hash_algo, std::span<const ByteView> parts);

// The public body and the plain secret of an unprotected EdDSA secret key packet body.
struct EdSecret {
  Bytes public_body;
  base::SecretBytes seed;  // 32 bytes
};
Result<EdSecret> parse_unprotected_eddsa(ByteView secret_body);
// The public part of a key packet body (public or secret), for EdDSA, ECDH, EdDSA-signed ones.
Result<std::size_t> public_body_length(ByteView body);

// The public body and the plain secret of an unprotected RSA secret key packet body.
struct RsaSecret {
  Bytes public_body;
  Bytes n, e;
  base::SecretBytes d, p, q;
};
Result<RsaSecret> parse_unprotected_rsa(ByteView secret_body);
// The OpenSSL key pair of an RSA secret.
Result<base::EvpPkey> rsa_key(const RsaSecret& key);

// The public body and the plain secret of an unprotected ECDSA (NIST or Brainpool curve,
// secp256k1) or DSA secret key packet body.
struct DsaSecret {
  Bytes public_body;
  std::uint8_t algo = 0;  // 17 DSA, 19 ECDSA
  std::string group;      // ECDSA: the curve's OpenSSL name
  Bytes point;            // ECDSA: the public point
  Bytes p, q, g, y;       // DSA: the domain and the public value
  base::SecretBytes x;    // the secret scalar
};
Result<DsaSecret> parse_unprotected_dsa(ByteView secret_body);

// A version 4 document signature packet of the given type (0x00 binary, 0x01 canonical text),
// SHA-512, over data, made with key: issuer fingerprint and creation time hashed, issuer key id
// unhashed.
inline constexpr std::uint8_t kBinarySignature = 0x00;
inline constexpr std::uint8_t kTextSignature = 0x01;
Result<Bytes> signature_packet(const EdSecret& key, std::uint8_t type, ByteView data,
                               std::uint32_t created);
// The body of a version 4 signature by the EdDSA key: the digest of the prefix parts, the
// hashed part (version to the end of the hashed area) and its trailer, signed, after the
// hashed part and the unhashed area.
Result<Bytes> finish_signature(const EdSecret& key, std::uint8_t hash_algo,
                               std::vector<ByteView> prefix, const Bytes& hashed_part,
                               ByteView unhashed);
Result<Bytes> signature_packet(const RsaSecret& key, std::uint8_t type, ByteView data,
                               std::uint32_t created);
Result<Bytes> signature_packet(const DsaSecret& key, std::uint8_t type, ByteView data,
                               std::uint32_t created);

// In an unprotected transferable secret key with an EdDSA primary key, makes the user id
// certifications (primary_change) and subkey bindings (subkey_change) that state the key flags
// `from` again, stating `to` instead. Everything else in them stays as it was.
struct FlagChange {
  std::uint8_t from = 0;
  std::uint8_t to = 0;
};
Result<base::SecretBytes> restate_flags(ByteView transferable, const FlagChange& primary_change,
                                        const FlagChange& subkey_change);

}  // namespace quillmere::crypto::detail
