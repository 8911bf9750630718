#include "crypto/packets.hpp"
#include "base/openssl.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/helpers.hpp"

namespace quillmere::crypto::detail {

namespace {

struct LengthField {
  std::size_t header = 0;  // bytes of the length field
  std::size_t length = 0;
  bool partial = false;
};

// A new-format length field at pos (also used for partial body chunks).
std::optional<LengthField> new_length(ByteView d, std::size_t pos) {
  if (pos >= d.size()) return std::nullopt;
  std::uint8_t o1 = d[pos];
  if (o1 < 192) return LengthField{1, o1, false};
  if (o1 < 224) {
    if (pos + 1 >= d.size()) return std::nullopt;
    return LengthField{2, (static_cast<std::size_t>(o1 - 192) << 8) + d[pos + 1] + 192, false};
  }
  if (o1 == 255) {
    if (pos + 4 >= d.size()) return std::nullopt;
    std::size_t len = (static_cast<std::size_t>(d[pos + 1]) << 24) |
                      (static_cast<std::size_t>(d[pos + 2]) << 16) |
                      (static_cast<std::size_t>(d[pos + 3]) << 8) | d[pos + 4];
    return LengthField{5, len, false};
  }
  return LengthField{1, std::size_t{1} << (o1 & 0x1F), true};
}

std::uint32_t be32(ByteView d, std::size_t pos) {
  return (static_cast<std::uint32_t>(d[pos]) << 24) |
         (static_cast<std::uint32_t>(d[pos + 1]) << 16) |
         (static_cast<std::uint32_t>(d[pos + 2]) << 8) | d[pos + 3];
}

void put_be16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_be32(Bytes& out, std::uint64_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void append_mpi(Bytes& out, ByteView value) {
  std::size_t i = 0;
  while (i < value.size() && value[i] == 0) ++i;
  ByteView v = value.subspan(i);
  std::size_t bits = 0;
  if (!v.empty()) {
    int top = 8;
    while (top > 0 && !(v[0] & (1u << (top - 1)))) --top;
    bits = (v.size() - 1) * 8 + static_cast<std::size_t>(top);
  }
  put_be16(out, bits);
  out.insert(out.end(), v.begin(), v.end());
}

// Skips one MPI at pos; answers the offset after it.
std::optional<std::size_t> skip_mpi(ByteView d, std::size_t pos) {
  if (pos + 2 > d.size()) return std::nullopt;
  std::size_t bits = (static_cast<std::size_t>(d[pos]) << 8) | d[pos + 1];
  std::size_t end = pos + 2 + (bits + 7) / 8;
  if (end > d.size()) return std::nullopt;
  return end;
}

std::optional<std::size_t> skip_len_prefixed(ByteView d, std::size_t pos) {
  if (pos >= d.size()) return std::nullopt;
  std::size_t end = pos + 1 + d[pos];
  if (end > d.size()) return std::nullopt;
  return end;
}

struct Subpacket {
  std::uint8_t type = 0;
  std::size_t body = 0;  // offset in the area
  std::size_t len = 0;
};

std::vector<Subpacket> subpackets(ByteView area) {
  std::vector<Subpacket> out;
  std::size_t pos = 0;
  while (pos < area.size()) {
    auto lf = new_length(area, pos);
    if (!lf || lf->partial || lf->length == 0) break;
    std::size_t start = pos + lf->header;
    if (start + lf->length > area.size()) break;
    out.push_back({static_cast<std::uint8_t>(area[start] & 0x7F), start + 1, lf->length - 1});
    pos = start + lf->length;
  }
  return out;
}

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

std::optional<SigV4> parse_sig(ByteView body) {
  if (body.size() < 6 || body[0] != 4) return std::nullopt;
  SigV4 s;
  s.type = body[1];
  s.pk_algo = body[2];
  s.hash_algo = body[3];
  s.hashed_len = (static_cast<std::size_t>(body[4]) << 8) | body[5];
  s.hashed_start = 6;
  if (s.hashed_start + s.hashed_len + 2 > body.size()) return std::nullopt;
  std::size_t u = s.hashed_start + s.hashed_len;
  s.unhashed_len = (static_cast<std::size_t>(body[u]) << 8) | body[u + 1];
  s.unhashed_start = u + 2;
  if (s.unhashed_start + s.unhashed_len > body.size()) return std::nullopt;
  return s;
}

Bytes key_hash_prefix(ByteView public_body) {
  Bytes out{0x99};
  put_be16(out, public_body.size());
  out.insert(out.end(), public_body.begin(), public_body.end());
  return out;
}

}  // namespace

void append_length(Bytes& out, std::size_t len) {
  if (len < 192) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else if (len < 8384) {
    std::size_t v = len - 192;
    out.push_back(static_cast<std::uint8_t>((v >> 8) + 192));
    out.push_back(static_cast<std::uint8_t>(v));
  } else {
    out.push_back(255);
    put_be32(out, len);
  }
}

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

std::optional<PacketRef> read_packet(ByteView d, std::size_t pos) {
  if (pos >= d.size()) return std::nullopt;
  std::uint8_t b = d[pos];
  if (!(b & 0x80)) return std::nullopt;
  PacketRef p;
  p.start = pos;
  if (b & 0x40) {
    p.tag = b & 0x3F;
    auto lf = new_length(d, pos + 1);
    if (!lf) return std::nullopt;
    p.first_body = pos + 1 + lf->header;
    if (!lf->partial) {
      p.body_len = lf->length;
      p.end = p.first_body + lf->length;
      if (p.end > d.size()) return std::nullopt;
      return p;
    }
    p.partial = true;
    std::size_t at = p.first_body + lf->length;
    while (true) {
      auto next = new_length(d, at);
      if (!next) return std::nullopt;
      at += next->header + next->length;
      if (at > d.size()) return std::nullopt;
      if (!next->partial) break;
    }
    p.end = at;
    return p;
  }
  p.tag = (b >> 2) & 0x0F;
  std::size_t lt = b & 3;
  std::size_t len = 0;
  std::size_t hdr = 0;
  if (lt == 3) {
    p.first_body = pos + 1;
    p.body_len = d.size() - p.first_body;
    p.end = d.size();
    return p;
  }
  hdr = lt == 0 ? 1 : lt == 1 ? 2 : 4;
  if (pos + 1 + hdr > d.size()) return std::nullopt;
  for (std::size_t i = 0; i < hdr; ++i) len = (len << 8) | d[pos + 1 + i];
  p.first_body = pos + 1 + hdr;
  p.body_len = len;
  p.end = p.first_body + len;
  if (p.end > d.size()) return std::nullopt;
  return p;
}

Bytes packet_body(ByteView d, const PacketRef& p) {
  if (!p.partial) return Bytes(d.begin() + static_cast<std::ptrdiff_t>(p.first_body),
                               d.begin() + static_cast<std::ptrdiff_t>(p.first_body + p.body_len));
  Bytes out;
  // The first piece's length field sits just before its body; read_packet checked them all.
  std::size_t at = p.start + 1;
  while (at < p.end) {
    auto lf = new_length(d, at);
    if (!lf) break;
    std::size_t body = at + lf->header;
    out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(body),
               d.begin() + static_cast<std::ptrdiff_t>(body + lf->length));
    at = body + lf->length;
    if (!lf->partial) break;
  }
  return out;
}

Result<std::vector<PacketRef>> split_packets(ByteView data) {
  std::vector<PacketRef> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto p = read_packet(data, pos);
    if (!p) return fail("malformed packet");
    out.push_back(*p);
    pos = p->end;
  }
  return out;
}

void append_packet(Bytes& out, std::uint8_t tag, ByteView body) {
  out.push_back(static_cast<std::uint8_t>(0xC0 | tag));
  append_length(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

Bytes v4_fingerprint(ByteView public_body) {
  Bytes prefix = key_hash_prefix(public_body);
  std::array<ByteView, 1> parts{ByteView(prefix)};
  auto d = pgp_digest(2, parts);
  return d ? *d : Bytes{};
}

std::map<std::string, std::uint8_t> key_flags_by_keyid(ByteView cert,
                                                       const std::set<Bytes>& verified) {
  std::map<std::string, std::uint8_t> flags;
  std::map<std::string, std::uint32_t> stamp;
  auto packets = split_packets(cert);
  if (!packets) return flags;
  std::string current;
  std::string primary;
  Bytes primary_fpr;
  bool on_subkey = false;
  for (const auto& p : *packets) {
    ByteView body = cert.subspan(p.first_body, p.body_len);
    if (p.tag == tag::public_key || p.tag == tag::public_subkey) {
      if (body.empty() || body[0] != 4) {
        current.clear();
        continue;
      }
      Bytes fpr = v4_fingerprint(body);
      current = base::hex_encode(ByteView(fpr).subspan(12));
      on_subkey = p.tag == tag::public_subkey;
      if (!on_subkey) {
        primary = current;
        primary_fpr = fpr;
      }
      continue;
    }
    if (p.tag != tag::signature || current.empty()) continue;
    auto sig = parse_sig(body);
    if (!sig) continue;
    bool self = on_subkey ? sig->type == 0x18
                          : (sig->type >= 0x10 && sig->type <= 0x13) || sig->type == 0x1F;
    if (!self) continue;
    // Anyone who relays the certificate can add signatures: only verified ones speak.
    if (!verified.contains(Bytes(body.begin(), body.end()))) continue;
    ByteView hashed = body.subspan(sig->hashed_start, sig->hashed_len);
    ByteView unhashed = body.subspan(sig->unhashed_start, sig->unhashed_len);
    // Certifications by other keys do not speak for the key's use.
    bool by_primary = true;
    auto check_issuer = [&](ByteView area) {
      for (const auto& sp : subpackets(area)) {
        ByteView v = area.subspan(sp.body, sp.len);
        if (sp.type == 16 && v.size() == 8 && base::hex_encode(v) != primary) by_primary = false;
        if (sp.type == 33 && v.size() == 21 &&
            !std::equal(v.begin() + 1, v.end(), primary_fpr.begin(), primary_fpr.end()))
          by_primary = false;
      }
    };
    check_issuer(hashed);
    check_issuer(unhashed);
    if (!by_primary) continue;
    std::optional<std::uint8_t> f;
    std::uint32_t created = 0;
    for (const auto& sp : subpackets(hashed)) {
      if (sp.type == 27 && sp.len >= 1) f = hashed[sp.body];
      if (sp.type == 2 && sp.len == 4) created = be32(hashed, sp.body);
    }
    if (!f) continue;
    auto it = stamp.find(current);
    if (it == stamp.end() || created >= it->second) {
      stamp[current] = created;
      flags[current] = *f;
    }
  }
  return flags;
}

EskStatus scan_esk(ByteView data, EskScan& scan) {
  scan = {};
  std::size_t pos = 0;
  while (true) {
    if (pos >= data.size()) return EskStatus::NeedMore;
    if (!(data[pos] & 0x80)) return EskStatus::Bad;
    std::uint8_t b = data[pos];
    std::uint8_t t = (b & 0x40) ? (b & 0x3F) : ((b >> 2) & 0x0F);
    if (t != tag::pkesk && t != tag::skesk && t != tag::marker) {
      scan.data_start = pos;
      scan.data_tag = t;
      return EskStatus::Ok;
    }
    auto p = read_packet(data, pos);
    if (!p) return EskStatus::NeedMore;
    if (p->partial) return EskStatus::Bad;
    if (t == tag::pkesk) {
      EskScan::Pkesk k;
      k.start = p->start;
      k.end = p->end;
      if (p->body_len >= 10 && data[p->first_body] == 3) {
        k.keyid_at = p->first_body + 1;
        k.keyid.assign(data.begin() + static_cast<std::ptrdiff_t>(k.keyid_at),
                       data.begin() + static_cast<std::ptrdiff_t>(k.keyid_at + 8));
      }
      scan.pkesks.push_back(std::move(k));
    }
    pos = p->end;
  }
}

Result<void> zero_pkesk_keyids(Bytes& message) {
  EskScan scan;
  if (scan_esk(message, scan) != EskStatus::Ok) return fail("malformed message");
  for (const auto& k : scan.pkesks) {
    if (k.keyid_at == 0) continue;
    std::fill_n(message.begin() + static_cast<std::ptrdiff_t>(k.keyid_at), 8, 0);
  }
  return {};
}

base::SecretBytes literal_packet(char format, ByteView data) {
  // Written once into a buffer of its final size, so no partial copy of the plaintext is freed.
  Bytes out;
  out.reserve(data.size() + 12);
  out.push_back(static_cast<std::uint8_t>(0xC0 | tag::literal));
  append_length(out, data.size() + 6);
  out.push_back(static_cast<std::uint8_t>(format));
  out.push_back(0);  // empty file name
  put_be32(out, 0);  // date zero
  out.insert(out.end(), data.begin(), data.end());
  base::SecretBytes result(out.data(), out.size());
  base::secure_wipe(out.data(), out.size());
  return result;
}

Result<void> set_literal_format(std::span<std::uint8_t> stream, char format) {
  std::size_t pos = 0;
  while (pos < stream.size()) {
    auto p = read_packet(stream, pos);
    if (!p) return fail("malformed packet");
    if (p->tag == tag::literal) {
      if (p->first_body >= stream.size()) return fail("malformed packet");
      stream[p->first_body] = static_cast<std::uint8_t>(format);
      return {};
    }
    if (p->tag != tag::one_pass && p->tag != tag::signature && p->tag != tag::marker)
      return fail("unexpected packet");
    pos = p->end;
  }
  return fail("no literal data");
}

void append_subpacket(Bytes& area, std::uint8_t type, ByteView body) {
  append_length(area, body.size() + 1);
  area.push_back(type);
  area.insert(area.end(), body.begin(), body.end());
}

Result<Bytes> ed25519_sign(const base::SecretBytes& seed, ByteView msg) {
  if (seed.size() != 32) return fail("bad signing key");
  base::EvpPkey key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail("bad signing key");
  base::EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return fail("sign");
  Bytes sig(64);
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1 || len != 64)
    return fail("sign");
  return sig;
}

Result<Bytes> pgp_digest(std::uint8_t hash_algo, std::span<const ByteView> parts) {
  const EVP_MD* md = nullptr;
  switch (hash_algo) {
    case 2:
      md = EVP_sha1();
      break;
    case 8:
      md = EVP_sha256();
      break;
    case 9:
      md = EVP_sha384();
      break;
    case 10:
      md = EVP_sha512();
      break;
    case 11:
      md = EVP_sha224();
      break;
    default:
      return fail("unsupported hash");
  }
  base::EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return fail("hash");
  for (ByteView p : parts)
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return fail("hash");
  Bytes out(static_cast<std::size_t>(EVP_MD_size(md)));
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1) return fail("hash");
  out.resize(n);
  return out;
}

Result<std::size_t> public_body_length(ByteView b) {
  if (b.size() < 6 || b[0] != 4) return fail("unsupported key version");
  std::size_t pos = 6;
  std::optional<std::size_t> at = pos;
  auto mpis = [&](int n) {
    for (int i = 0; i < n && at; ++i) at = skip_mpi(b, *at);
  };
  switch (b[5]) {
    case 1:
    case 2:
    case 3:
      mpis(2);
      break;
    case 16:
      mpis(3);
      break;
    case 17:
      mpis(4);
      break;
    case 19:
    case 22:
      at = skip_len_prefixed(b, pos);
      mpis(1);
      break;
    case 18:
      at = skip_len_prefixed(b, pos);
      mpis(1);
      if (at) at = skip_len_prefixed(b, *at);
      break;
    default:
      return fail("unsupported key algorithm");
  }
  if (!at) return fail("malformed key");
  return *at;
}

Result<EdSecret> parse_unprotected_eddsa(ByteView body) {
  auto pub_len = QM_TRY(public_body_length(body));
  if (body[5] != 22) return fail("not an EdDSA key");
  if (pub_len >= body.size() || body[pub_len] != 0) return fail("secret key is protected");
  std::size_t pos = pub_len + 1;
  auto end = skip_mpi(body, pos);
  if (!end) return fail("malformed secret key");
  std::size_t n = *end - pos - 2;
  if (n > 32) return fail("malformed secret key");
  EdSecret out;
  out.public_body.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(pub_len));
  out.seed = base::SecretBytes(32);
  std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(pos + 2), n, out.seed.data() + (32 - n));
  return out;
}

namespace {

// The signature's algorithm-specific part (its MPIs) for a digest.
using SignDigest = std::function<Result<Bytes>(ByteView digest)>;

// Signs the digest of hashed-part + trailer (over the given prefix parts) and assembles the
// whole signature packet body.
Result<Bytes> finish_signature_with(const SignDigest& sign, std::uint8_t hash_algo,
                                    std::vector<ByteView> prefix, const Bytes& hashed_part,
                                    ByteView unhashed) {
  Bytes trailer{0x04, 0xFF};
  put_be32(trailer, hashed_part.size());
  prefix.push_back(hashed_part);
  prefix.push_back(trailer);
  auto digest = QM_TRY(pgp_digest(hash_algo, prefix));
  auto mpis = QM_TRY(sign(digest));
  Bytes body = hashed_part;
  put_be16(body, unhashed.size());
  body.insert(body.end(), unhashed.begin(), unhashed.end());
  body.push_back(digest[0]);
  body.push_back(digest[1]);
  body.insert(body.end(), mpis.begin(), mpis.end());
  return body;
}

SignDigest ed25519_signer(const EdSecret& key) {
  return [&key](ByteView digest) -> Result<Bytes> {
    auto sig = QM_TRY(ed25519_sign(key.seed, digest));
    Bytes out;
    append_mpi(out, ByteView(sig).first(32));
    append_mpi(out, ByteView(sig).subspan(32));
    return out;
  };
}

Result<Bytes> finish_signature(const EdSecret& key, std::uint8_t hash_algo,
                               std::vector<ByteView> prefix, const Bytes& hashed_part,
                               ByteView unhashed) {
  return finish_signature_with(ed25519_signer(key), hash_algo, std::move(prefix), hashed_part,
                               unhashed);
}

// A version 4 canonical-text signature (type 0x01, SHA-512) by the key with this public body.
Result<Bytes> text_signature_with(ByteView public_body, std::uint8_t pk_algo,
                                  const SignDigest& sign, ByteView canonical_text,
                                  std::uint32_t created) {
  Bytes fpr = v4_fingerprint(public_body);
  if (fpr.size() != 20) return fail("bad signing key");
  Bytes hashed_area;
  Bytes fpr_body{4};
  fpr_body.insert(fpr_body.end(), fpr.begin(), fpr.end());
  append_subpacket(hashed_area, 33, fpr_body);
  Bytes time;
  put_be32(time, created);
  append_subpacket(hashed_area, 2, time);
  Bytes unhashed;
  append_subpacket(unhashed, 16, ByteView(fpr).subspan(12));
  Bytes hashed_part{0x04, 0x01, pk_algo, 10};
  put_be16(hashed_part, hashed_area.size());
  hashed_part.insert(hashed_part.end(), hashed_area.begin(), hashed_area.end());
  auto body = QM_TRY(finish_signature_with(sign, 10, {canonical_text}, hashed_part, unhashed));
  Bytes out;
  append_packet(out, tag::signature, body);
  return out;
}

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
Bn bn_of(ByteView v) {
  return Bn(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr), BN_clear_free);
}

}  // namespace

Result<base::EvpPkey> rsa_key(const RsaSecret& key) {
  Bn n = bn_of(key.n), e = bn_of(key.e), d = bn_of(key.d.view()), p = bn_of(key.p.view()),
     q = bn_of(key.q.view());
  Bn dp(BN_secure_new(), BN_clear_free), dq(BN_secure_new(), BN_clear_free),
      qinv(BN_secure_new(), BN_clear_free), p1(BN_secure_new(), BN_clear_free),
      q1(BN_secure_new(), BN_clear_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_secure_new(), BN_CTX_free);
  if (!n || !e || !d || !p || !q || !dp || !dq || !qinv || !p1 || !q1 || !ctx ||
      !BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
      !BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) ||
      !BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) ||
      !BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()))
    return fail("bad RSA key");
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()))
    return fail("bad RSA key");
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> make(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !make || EVP_PKEY_fromdata_init(make.get()) != 1 ||
      EVP_PKEY_fromdata(make.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return fail("bad RSA key");
  return base::EvpPkey(raw);
}

namespace {

// PKCS#1 v1.5 with SHA-512 over the digest, by OpenSSL.
Result<Bytes> rsa_sign(const RsaSecret& key, ByteView digest) {
  auto pkey = QM_TRY(rsa_key(key));
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> sctx(
      EVP_PKEY_CTX_new(pkey.get(), nullptr), EVP_PKEY_CTX_free);
  size_t len = 0;
  if (!sctx || EVP_PKEY_sign_init(sctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(sctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(sctx.get(), EVP_sha512()) != 1 ||
      EVP_PKEY_sign(sctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
    return fail("sign");
  Bytes sig(len);
  if (EVP_PKEY_sign(sctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1)
    return fail("sign");
  sig.resize(len);
  Bytes out;
  append_mpi(out, sig);
  return out;
}

// ECDSA or DSA over the digest by OpenSSL (which takes the digest's leftmost bits that the
// group's order holds), as the two MPIs r and s.
Result<Bytes> dsa_sign(const DsaSecret& key, ByteView digest) {
  Bn x = bn_of(key.x.view());
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  Bn p = bn_of(key.p), q = bn_of(key.q), g = bn_of(key.g), y = bn_of(key.y);
  if (!bld || !x) return fail("bad signing key");
  const char* kind = key.algo == 19 ? "EC" : "DSA";
  if (key.algo == 19) {
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, key.group.c_str(),
                                         0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, key.point.data(),
                                          key.point.size()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, x.get()))
      return fail("bad signing key");
  } else {
    if (!p || !q || !g || !y || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, x.get()))
      return fail("bad signing key");
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> make(
      EVP_PKEY_CTX_new_from_name(nullptr, kind, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !make || EVP_PKEY_fromdata_init(make.get()) != 1 ||
      EVP_PKEY_fromdata(make.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return fail("bad signing key");
  base::EvpPkey pkey(raw);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> sctx(
      EVP_PKEY_CTX_new(pkey.get(), nullptr), EVP_PKEY_CTX_free);
  size_t len = 0;
  if (!sctx || EVP_PKEY_sign_init(sctx.get()) != 1 ||
      EVP_PKEY_sign(sctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
    return fail("sign");
  Bytes der(len);
  if (EVP_PKEY_sign(sctx.get(), der.data(), &len, digest.data(), digest.size()) != 1)
    return fail("sign");
  // Both signature forms are the DER sequence of r and s.
  const unsigned char* at = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(len)), ECDSA_SIG_free);
  if (!sig) return fail("sign");
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s_ = ECDSA_SIG_get0_s(sig.get());
  Bytes rb(static_cast<std::size_t>(BN_num_bytes(r))), sb(static_cast<std::size_t>(BN_num_bytes(s_)));
  BN_bn2bin(r, rb.data());
  BN_bn2bin(s_, sb.data());
  Bytes out;
  append_mpi(out, rb);
  append_mpi(out, sb);
  return out;
}

// OpenSSL's names of the curves an ECDSA key may be on, by their OpenPGP OID bytes.
std::optional<std::string> curve_name(ByteView oid) {
  static const std::vector<std::pair<Bytes, std::string>> curves = {
      {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, "prime256v1"},
      {{0x2B, 0x81, 0x04, 0x00, 0x22}, "secp384r1"},
      {{0x2B, 0x81, 0x04, 0x00, 0x23}, "secp521r1"},
      {{0x2B, 0x81, 0x04, 0x00, 0x0A}, "secp256k1"},
      {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, "brainpoolP256r1"},
      {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}, "brainpoolP384r1"},
      {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}, "brainpoolP512r1"},
  };
  for (const auto& [bytes, name] : curves)
    if (std::equal(bytes.begin(), bytes.end(), oid.begin(), oid.end())) return name;
  return std::nullopt;
}

}  // namespace

Result<DsaSecret> parse_unprotected_dsa(ByteView body) {
  auto pub_len = QM_TRY(public_body_length(body));
  if (body[5] != 17 && body[5] != 19) return fail("not a DSA or ECDSA signing key");
  if (pub_len >= body.size() || body[pub_len] != 0) return fail("secret key is protected");
  DsaSecret out;
  out.algo = body[5];
  out.public_body.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(pub_len));
  auto mpi = [&](std::size_t pos, Bytes& into) -> std::optional<std::size_t> {
    auto end = skip_mpi(body, pos);
    if (!end) return std::nullopt;
    into.assign(body.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                body.begin() + static_cast<std::ptrdiff_t>(*end));
    return end;
  };
  std::optional<std::size_t> at = 6;
  if (out.algo == 19) {
    std::size_t oid_len = body[6];
    auto name = curve_name(body.subspan(7, std::min(oid_len, body.size() - 7)));
    if (!name) return fail("unsupported curve");
    out.group = *name;
    at = mpi(7 + oid_len, out.point);
  } else {
    for (Bytes* v : {&out.p, &out.q, &out.g, &out.y})
      if (at) at = mpi(*at, *v);
  }
  Bytes secret;
  auto end = mpi(pub_len + 1, secret);
  if (!at || !end) return fail("malformed secret key");
  out.x = base::SecretBytes(ByteView(secret));
  std::fill(secret.begin(), secret.end(), std::uint8_t{0});
  return out;
}

Result<Bytes> text_signature_packet(const DsaSecret& key, ByteView canonical_text,
                                    std::uint32_t created) {
  return text_signature_with(
      key.public_body, key.algo, [&key](ByteView digest) { return dsa_sign(key, digest); },
      canonical_text, created);
}

Result<Bytes> text_signature_packet(const EdSecret& key, ByteView canonical_text,
                                    std::uint32_t created) {
  return text_signature_with(key.public_body, 22, ed25519_signer(key), canonical_text, created);
}

Result<RsaSecret> parse_unprotected_rsa(ByteView body) {
  auto pub_len = QM_TRY(public_body_length(body));
  if (body[5] != 1 && body[5] != 3) return fail("not an RSA signing key");
  if (pub_len >= body.size() || body[pub_len] != 0) return fail("secret key is protected");
  RsaSecret out;
  out.public_body.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(pub_len));
  auto mpi_at = [&](std::size_t pos, auto& into) -> std::optional<std::size_t> {
    auto end = skip_mpi(body, pos);
    if (!end) return std::nullopt;
    ByteView v = body.subspan(pos + 2, *end - pos - 2);
    if constexpr (std::is_same_v<std::decay_t<decltype(into)>, Bytes>)
      into.assign(v.begin(), v.end());
    else
      into = base::SecretBytes(v);
    return end;
  };
  std::optional<std::size_t> at = 6;
  at = mpi_at(*at, out.n);
  if (at) at = mpi_at(*at, out.e);
  if (at) at = mpi_at(pub_len + 1, out.d);
  if (at) at = mpi_at(*at, out.p);
  if (at) at = mpi_at(*at, out.q);
  if (!at) return fail("malformed secret key");
  return out;
}

Result<Bytes> text_signature_packet(const RsaSecret& key, ByteView canonical_text,
                                    std::uint32_t created) {
  return text_signature_with(
      key.public_body, key.public_body[5],
      [&key](ByteView digest) { return rsa_sign(key, digest); }, canonical_text, created);
}

Result<base::SecretBytes> restate_flags(ByteView tk, const FlagChange& primary_change,
                                        const FlagChange& subkey_change) {
  auto packets = QM_TRY(split_packets(tk));
  if (packets.empty() || packets[0].tag != tag::secret_key) return fail("not a secret key");
  auto primary =
      QM_TRY(parse_unprotected_eddsa(tk.subspan(packets[0].first_body, packets[0].body_len)));
  Bytes out;
  out.reserve(tk.size() + 64);
  Bytes subkey_public;
  Bytes uid_prefix;  // 0xB4, length, user id: what a certification hashes after the key
  for (const auto& p : packets) {
    ByteView body = tk.subspan(p.first_body, p.body_len);
    auto copy = [&] {
      out.insert(out.end(), tk.begin() + static_cast<std::ptrdiff_t>(p.start),
                 tk.begin() + static_cast<std::ptrdiff_t>(p.end));
    };
    if (p.tag == tag::secret_subkey || p.tag == tag::public_subkey) {
      auto len = QM_TRY(public_body_length(body));
      subkey_public.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(len));
      uid_prefix.clear();
    } else if (p.tag == tag::user_id) {
      uid_prefix = {0xB4};
      put_be32(uid_prefix, body.size());
      uid_prefix.insert(uid_prefix.end(), body.begin(), body.end());
    }
    auto sig = p.tag == tag::signature ? parse_sig(body) : std::nullopt;
    bool binding = sig && sig->type == 0x18 && !subkey_public.empty();
    bool certification = sig && sig->type >= 0x10 && sig->type <= 0x13 && subkey_public.empty() &&
                         !uid_prefix.empty();
    if (!sig || sig->pk_algo != 22 || (!binding && !certification)) {
      copy();
      continue;
    }
    const FlagChange& change = binding ? subkey_change : primary_change;
    Bytes hashed_part(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(sig->hashed_start +
                                                                               sig->hashed_len));
    bool changed = false;
    ByteView area = ByteView(hashed_part).subspan(sig->hashed_start, sig->hashed_len);
    for (const auto& sp : subpackets(area)) {
      if (sp.type == 27 && sp.len >= 1 && area[sp.body] == change.from &&
          change.from != change.to) {
        hashed_part[sig->hashed_start + sp.body] = change.to;
        changed = true;
      }
    }
    if (!changed) {
      copy();
      continue;
    }
    Bytes pk = key_hash_prefix(primary.public_body);
    Bytes second = binding ? key_hash_prefix(subkey_public) : uid_prefix;
    auto new_body =
        QM_TRY(finish_signature(primary, sig->hash_algo, {ByteView(pk), ByteView(second)},
                                hashed_part, body.subspan(sig->unhashed_start, sig->unhashed_len)));
    append_packet(out, tag::signature, new_body);
  }
  base::SecretBytes result(out.data(), out.size());
  base::secure_wipe(out.data(), out.size());
  return result;
}

}  // namespace quillmere::crypto::detail
