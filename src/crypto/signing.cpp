// Signatures made without the OpenPGP library: the hashes by OpenPGP algorithm id, the plain
// secrets of unprotected EdDSA, RSA, DSA and ECDSA secret key packets, and version 4
// signatures over a digest made with them by OpenSSL.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/handle.hpp"
#include "base/openssl.hpp"
#include "crypto/detail/packets.hpp"

namespace quillmere::crypto::detail {

namespace {

using Bn = base::CHandle<BIGNUM, BN_clear_free>;
using BnCtx = base::CHandle<BN_CTX, BN_CTX_free>;
using ParamBuilder = base::CHandle<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = base::CHandle<OSSL_PARAM, OSSL_PARAM_free>;
using PkeyCtx = base::CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EcdsaSig = base::CHandle<ECDSA_SIG, ECDSA_SIG_free>;

// Reads the bytes as a big-endian number. Empty input gives zero, not null, so a null handle means
// the allocation failed. The handle type zeroes the number when it is released.
Bn bn_of(ByteView v) { return Bn(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr)); }

}  // namespace

// Returns the raw 64 bytes, R then S, with no OpenPGP framing; ed25519_signer turns them into
// MPIs.
Result<Bytes> ed25519_sign(const base::SecretBytes& seed, ByteView msg) {
  if (seed.size() != 32) return fail("bad signing key");
  base::EvpPkey key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail("bad signing key");
  base::EvpMdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so the digest argument has to stay null, and signing has to go
  // through the one-shot EVP_DigestSign rather than update calls.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return fail("sign");
  Bytes sig(64);
  size_t len = sig.size();
  // len goes in as the buffer's capacity and comes back as the bytes written. Callers split the
  // result at byte 32, so any other length is refused.
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1 || len != 64)
    return fail("sign");
  return sig;
}

// pgp_digest takes a null result as an unsupported hash.
const EVP_MD* pgp_md(std::uint8_t hash_algo) {
  static const DigestsById digests{{kSha1, "SHA1"},    {8, "SHA2-256"}, {9, "SHA2-384"},
                                   {10, "SHA2-512"}, {11, "SHA2-224"}};
  return digests[hash_algo];
}

// Hashes the parts in order as if they were one joined buffer, so a caller can put a large
// document in front of a signature's own fields without copying it. Reordering the parts changes
// the digest.
Result<Bytes> pgp_digest(std::uint8_t hash_algo, std::span<const ByteView> parts) {
  const EVP_MD* md = pgp_md(hash_algo);
  if (!md) return fail("unsupported hash");
  base::EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return fail("hash");
  // An empty part adds nothing to the hash, and its view may hold a null pointer, so it is
  // skipped.
  for (ByteView p : parts)
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return fail("hash");
  Bytes out(static_cast<std::size_t>(EVP_MD_size(md)));
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1) return fail("hash");
  out.resize(n);
  return out;
}

// Reads a secret key body laid out as version, four bytes of time, algorithm id at byte 5, public
// numbers, one protection octet, then the secret MPI. Byte 5 is read only after public_body_length
// has succeeded.
Result<EdSecret> parse_unprotected_eddsa(ByteView body) {
  auto pub_len = QM_TRY(public_body_length(body));
  if (body[5] != 22) return fail("not an EdDSA key");
  // The octet just after the public part tells how the secret is stored; zero means plain, and any
  // other value is refused here.
  if (pub_len >= body.size() || body[pub_len] != 0) return fail("secret key is protected");
  std::size_t pos = pub_len + 1;
  auto end = skip_mpi(body, pos);
  if (!end) return fail("malformed secret key");
  // An MPI starts with a two-byte bit count, so the value is two bytes shorter than the span
  // skip_mpi covers.
  std::size_t n = *end - pos - 2;
  if (n > 32) return fail("malformed secret key");
  EdSecret out;
  out.public_body.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(pub_len));
  out.seed = base::SecretBytes(32);
  // MPIs drop leading zero bytes, so the value is right-aligned: a 31-byte value is copied to
  // offset 1 and still ends on the seed's last byte.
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
  // The version 4 trailer is 04 FF and the hashed part's length as four big-endian bytes; a
  // 40-byte hashed part gives 04 FF 00 00 00 28.
  Bytes trailer{0x04, 0xFF};
  put_be32(trailer, hashed_part.size());
  // The digest order is fixed: signed data, hashed part, trailer. The views added here point at
  // hashed_part and trailer, which both outlive the pgp_digest call.
  prefix.push_back(hashed_part);
  prefix.push_back(trailer);
  auto digest = QM_TRY(pgp_digest(hash_algo, prefix));
  auto mpis = QM_TRY(sign(digest));
  // The packet repeats the hashed part byte for byte, because a verifier rebuilds the digest from
  // it. The unhashed area that follows, behind its two-byte length, is not covered by the
  // signature.
  Bytes body = hashed_part;
  put_be16(body, unhashed.size());
  body.insert(body.end(), unhashed.begin(), unhashed.end());
  // The first two digest bytes are stored in the clear so that a verifier can reject a mismatch
  // before doing the public key arithmetic.
  body.push_back(digest[0]);
  body.push_back(digest[1]);
  body.insert(body.end(), mpis.begin(), mpis.end());
  return body;
}

// The returned function keeps a reference to the key, so the key must outlive it. Both callers use
// it up within a single call.
SignDigest ed25519_signer(const EdSecret& key) {
  return [&key](ByteView digest) -> Result<Bytes> {
    auto sig = QM_TRY(ed25519_sign(key.seed, digest));
    Bytes out;
    append_mpi(out, ByteView(sig).first(32));
    append_mpi(out, ByteView(sig).subspan(32));
    return out;
  };
}

// A version 4 document signature of the given type (SHA-512) by the key with this public body.
Result<Bytes> signature_with(ByteView public_body, std::uint8_t pk_algo, const SignDigest& sign,
                             std::uint8_t type, ByteView data, std::uint32_t created) {
  // A version 4 fingerprint is 20 bytes; the key id below is cut from it at offset 12, so another
  // length cannot go on.
  Bytes fpr = v4_fingerprint(public_body);
  if (fpr.size() != 20) return fail("bad signing key");
  Bytes hashed_area;
  // The issuer fingerprint subpacket (33) starts with the key version, 4, which makes its body 21
  // bytes.
  Bytes fpr_body{4};
  fpr_body.insert(fpr_body.end(), fpr.begin(), fpr.end());
  append_subpacket(hashed_area, 33, fpr_body);
  Bytes time;
  put_be32(time, created);
  append_subpacket(hashed_area, 2, time);
  Bytes unhashed;
  // Subpacket 16 is the issuer key id: bytes 12 to 19, the last eight of the fingerprint.
  append_subpacket(unhashed, 16, ByteView(fpr).subspan(12));
  // Version, signature type, key algorithm, hash algorithm. The 10 is SHA-512 and must match the
  // id passed to finish_signature_with below, or the packet would name a hash other than the one
  // signed.
  Bytes hashed_part{0x04, type, pk_algo, 10};
  put_be16(hashed_part, hashed_area.size());
  hashed_part.insert(hashed_part.end(), hashed_area.begin(), hashed_area.end());
  auto body = QM_TRY(finish_signature_with(sign, 10, {data}, hashed_part, unhashed));
  Bytes out;
  append_packet(out, tag::signature, body);
  return out;
}

}  // namespace

// For callers that build their own hashed part and prefix. hash_algo must be the id written inside
// hashed_part. The result is a bare packet body, whereas signature_packet adds the packet framing.
Result<Bytes> finish_signature(const EdSecret& key, std::uint8_t hash_algo,
                               std::vector<ByteView> prefix, const Bytes& hashed_part,
                               ByteView unhashed) {
  return finish_signature_with(ed25519_signer(key), hash_algo, std::move(prefix), hashed_part,
                               unhashed);
}

// Builds the OpenSSL key from n, e, d, p and q, deriving the CRT values itself. With p = 11, q = 3
// and d = 7: dp = 7 mod 10 = 7, dq = 7 mod 2 = 1, and qinv = 4, since 3 * 4 = 12 leaves 1 mod 11.
Result<base::EvpPkey> rsa_key(const RsaSecret& key) {
  Bn n = bn_of(key.n), e = bn_of(key.e), d = bn_of(key.d.view()), p = bn_of(key.p.view()),
     q = bn_of(key.q.view());
  Bn dp(BN_secure_new()), dq(BN_secure_new()), qinv(BN_secure_new()), p1(BN_secure_new()),
      q1(BN_secure_new());
  BnCtx ctx(BN_CTX_secure_new());
  // The null tests must come first, as the arithmetic after them dereferences the handles. The
  // inverse fails if p and q share a factor, which rejects such a key here.
  if (!n || !e || !d || !p || !q || !dp || !dq || !qinv || !p1 || !q1 || !ctx ||
      !BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
      !BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) ||
      !BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) ||
      !BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()))
    return fail("bad RSA key");
  ParamBuilder bld(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to these numbers until OSSL_PARAM_BLD_to_param runs, so the handles
  // must stay alive until then.
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()))
    return fail("bad RSA key");
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx make(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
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
  PkeyCtx sctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  size_t len = 0;
  // Setting the digest type makes OpenSSL wrap the input in the SHA-512 DigestInfo and expect 64
  // bytes, in line with the hash id fixed in signature_with.
  if (!sctx || EVP_PKEY_sign_init(sctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(sctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(sctx.get(), EVP_sha512()) != 1 ||
      EVP_PKEY_sign(sctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
    return fail("sign");
  // The first sign call, with a null buffer, only reports the size needed; the second writes the
  // signature and sets len to its real length.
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
  ParamBuilder bld(OSSL_PARAM_BLD_new());
  // These stay zero for an ECDSA key, which uses group and point instead, so they are null-checked
  // only in the DSA branch.
  Bn p = bn_of(key.p), q = bn_of(key.q), g = bn_of(key.g), y = bn_of(key.y);
  if (!bld || !x) return fail("bad signing key");
  // Algorithm 19 is ECDSA; parse_unprotected_dsa lets through only 17 (DSA) besides it.
  const char* kind = key.algo == 19 ? "EC" : "DSA";
  if (key.algo == 19) {
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, key.group.c_str(),
                                         0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, key.point.data(),
                                          key.point.size()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, x.get()))
      return fail("bad signing key");
  } else {
    if (!p || !q || !g || !y ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, x.get()))
      return fail("bad signing key");
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx make(EVP_PKEY_CTX_new_from_name(nullptr, kind, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !make || EVP_PKEY_fromdata_init(make.get()) != 1 ||
      EVP_PKEY_fromdata(make.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return fail("bad signing key");
  base::EvpPkey pkey(raw);
  PkeyCtx sctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  size_t len = 0;
  if (!sctx || EVP_PKEY_sign_init(sctx.get()) != 1 ||
      EVP_PKEY_sign(sctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
    return fail("sign");
  // The size asked for is an upper bound, because DER integers vary in length. The decoder is
  // therefore given the len from the second call, not the buffer's size.
  Bytes der(len);
  if (EVP_PKEY_sign(sctx.get(), der.data(), &len, digest.data(), digest.size()) != 1)
    return fail("sign");
  // Both signature forms are the DER sequence of r and s.
  const unsigned char* at = der.data();
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(len)));
  if (!sig) return fail("sign");
  // r and s still belong to sig and must not be freed on their own.
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s_ = ECDSA_SIG_get0_s(sig.get());
  // BN_num_bytes counts no leading zeros, so a short r or s gives a shorter buffer; 0x01FF takes
  // two bytes.
  Bytes rb(static_cast<std::size_t>(BN_num_bytes(r))),
      sb(static_cast<std::size_t>(BN_num_bytes(s_)));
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
  // Comparing with both end iterators requires equal lengths, so a truncated or extended OID
  // matches no curve.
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
  // Copies the value of the MPI at pos, without its bit count, and returns the position just after
  // it. On a malformed MPI the target is left untouched.
  auto mpi = [&](std::size_t pos, Bytes& into) -> std::optional<std::size_t> {
    auto end = skip_mpi(body, pos);
    if (!end) return std::nullopt;
    into.assign(body.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                body.begin() + static_cast<std::ptrdiff_t>(*end));
    return end;
  };
  std::optional<std::size_t> at = 6;
  if (out.algo == 19) {
    // Byte 6 is the OID's length and the OID starts at 7. The min keeps a length that is too large
    // from reaching past the body. For prime256v1 the length is 8, so the point's MPI starts at
    // 15.
    std::size_t oid_len = body[6];
    auto name = curve_name(body.subspan(7, std::min(oid_len, body.size() - 7)));
    if (!name) return fail("unsupported curve");
    out.group = *name;
    at = mpi(7 + oid_len, out.point);
  } else {
    // The order is the packet's own. After one failure the remaining numbers are skipped, and the
    // empty position is reported below.
    for (Bytes* v : {&out.p, &out.q, &out.g, &out.y})
      if (at) at = mpi(*at, *v);
  }
  Bytes secret;
  auto end = mpi(pub_len + 1, secret);
  if (!at || !end) return fail("malformed secret key");
  out.x = base::SecretBytes(ByteView(secret));
  // x passed through an ordinary buffer, which is overwritten once the SecretBytes has been built
  // from it.
  std::fill(secret.begin(), secret.end(), std::uint8_t{0});
  return out;
}

Result<Bytes> signature_packet(const DsaSecret& key, std::uint8_t type, ByteView data,
                               std::uint32_t created) {
  return signature_with(
      key.public_body, key.algo, [&key](ByteView digest) { return dsa_sign(key, digest); }, type,
      data, created);
}

Result<Bytes> signature_packet(const EdSecret& key, std::uint8_t type, ByteView data,
                               std::uint32_t created) {
  // The algorithm id can be fixed because parse_unprotected_eddsa accepts only 22.
  return signature_with(key.public_body, 22, ed25519_signer(key), type, data, created);
}

Result<RsaSecret> parse_unprotected_rsa(ByteView body) {
  auto pub_len = QM_TRY(public_body_length(body));
  // Ids 1 and 3 are the RSA keys allowed to sign; 2 is encrypt-only.
  if (body[5] != 1 && body[5] != 3) return fail("not an RSA signing key");
  if (pub_len >= body.size() || body[pub_len] != 0) return fail("secret key is protected");
  RsaSecret out;
  out.public_body.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(pub_len));
  // Works for both kinds of target: public numbers go into Bytes, while secret ones are built as
  // SecretBytes straight from the body, with no plain copy in between.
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
  // Jumps from the public numbers over the protection octet to d, with p and q following. The
  // packet's fourth secret number is p's inverse mod q, while OpenSSL wants q's inverse mod p, so
  // rsa_key computes its own.
  if (at) at = mpi_at(pub_len + 1, out.d);
  if (at) at = mpi_at(*at, out.p);
  if (at) at = mpi_at(*at, out.q);
  if (!at) return fail("malformed secret key");
  return out;
}

Result<Bytes> signature_packet(const RsaSecret& key, std::uint8_t type, ByteView data,
                               std::uint32_t created) {
  // The id comes from the key's public body, so the signature names 1 or 3 just as the key does.
  return signature_with(
      key.public_body, key.public_body[5],
      [&key](ByteView digest) { return rsa_sign(key, digest); }, type, data, created);
}

}  // namespace quillmere::crypto::detail
