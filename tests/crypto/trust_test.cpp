// Which keys of a certificate are trusted for what: binding signatures that do not verify are
// ignored, and every held secret key decrypts, revoked and expired ones included. Detached
// signatures of every key kind are text signatures.
#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "base/helpers.hpp"
#include "crypto/detail/cert_data.hpp"
#include "crypto/detail/packets.hpp"
#include "crypto/fixtures.hpp"
#include "support/must.hpp"

namespace quillmere::crypto::test {
namespace {

using detail::append_packet;
using detail::append_subpacket;

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void put_be(Bytes& out, std::uint64_t v, int bytes) {
  for (int s = (bytes - 1) * 8; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void put_mpi(Bytes& out, ByteView v) {
  while (!v.empty() && v[0] == 0) v = v.subspan(1);
  std::size_t bits = v.empty() ? 0 : (v.size() - 1) * 8 + (8 - __builtin_clz(v[0]) + 24);
  put_be(out, bits, 2);
  out.insert(out.end(), v.begin(), v.end());
}

Bytes key_prefix(ByteView public_body) {
  Bytes out{0x99};
  put_be(out, public_body.size(), 2);
  out.insert(out.end(), public_body.begin(), public_body.end());
  return out;
}

// The packets of a transferable key, binary.
struct Packets {
  Bytes bin;
  std::vector<detail::PacketRef> list;
  explicit Packets(const std::string& armored) {
    bin = must(detail::dearmor(detail::as_bytes(armored)));
    list = must(detail::split_packets(bin));
  }
  ByteView body(const detail::PacketRef& p) const {
    return ByteView(bin).subspan(p.first_body, p.body_len);
  }
  // The public part of the key packet (public or secret) with this fingerprint.
  Bytes public_body(const std::string& fpr) const {
    for (const auto& p : list) {
      if (p.tag != detail::tag::public_key && p.tag != detail::tag::public_subkey &&
          p.tag != detail::tag::secret_key && p.tag != detail::tag::secret_subkey)
        continue;
      auto len = must(detail::public_body_length(body(p)));
      Bytes pub(body(p).begin(), body(p).begin() + static_cast<std::ptrdiff_t>(len));
      if (base::hex_encode(detail::v4_fingerprint(pub)) == fpr) return pub;
    }
    ADD_FAILURE() << "no key " << fpr;
    return {};
  }
  detail::EdSecret primary_secret() const {
    return must(detail::parse_unprotected_eddsa(body(list[0])));
  }
  // The certificate with `sig` added after the signatures of the subkey `fpr`.
  Bytes with_signature_after(const std::string& fpr, const Bytes& sig) const {
    Bytes out;
    bool in_subkey = false, done = false;
    for (const auto& p : list) {
      bool key = p.tag == detail::tag::public_subkey || p.tag == detail::tag::secret_subkey;
      if (in_subkey && !done && p.tag != detail::tag::signature) {
        out.insert(out.end(), sig.begin(), sig.end());
        done = true;
      }
      if (key) {
        auto len = must(detail::public_body_length(body(p)));
        in_subkey = base::hex_encode(detail::v4_fingerprint(body(p).first(len))) == fpr;
      }
      out.insert(out.end(), bin.begin() + static_cast<std::ptrdiff_t>(p.start),
                 bin.begin() + static_cast<std::ptrdiff_t>(p.end));
    }
    if (in_subkey && !done) out.insert(out.end(), sig.begin(), sig.end());
    return out;
  }
};

// A subkey binding signature stating `flags`, made with `signer` but naming `issuer_fpr` as its
// issuer, with no back signature.
Bytes binding_signature(const detail::EdSecret& signer, const Bytes& issuer_fpr,
                        ByteView primary_public, ByteView subkey_public, std::uint8_t flags,
                        std::uint32_t created) {
  Bytes area;
  Bytes fpr_body{4};
  fpr_body.insert(fpr_body.end(), issuer_fpr.begin(), issuer_fpr.end());
  append_subpacket(area, 33, fpr_body);
  Bytes time;
  put_be(time, created, 4);
  append_subpacket(area, 2, time);
  append_subpacket(area, 27, Bytes{flags});
  Bytes hashed{0x04, 0x18, 22, 10};
  put_be(hashed, area.size(), 2);
  hashed.insert(hashed.end(), area.begin(), area.end());
  Bytes trailer{0x04, 0xFF};
  put_be(trailer, hashed.size(), 4);
  Bytes pk = key_prefix(primary_public), sk = key_prefix(subkey_public);
  std::array<ByteView, 4> parts{ByteView(pk), ByteView(sk), ByteView(hashed), ByteView(trailer)};
  Bytes digest = must(detail::pgp_digest(10, parts));
  Bytes sig = must(detail::ed25519_sign(signer.seed, digest));
  Bytes body = hashed;
  Bytes unhashed;
  append_subpacket(unhashed, 16, ByteView(issuer_fpr).subspan(12));
  put_be(body, unhashed.size(), 2);
  body.insert(body.end(), unhashed.begin(), unhashed.end());
  body.push_back(digest[0]);
  body.push_back(digest[1]);
  put_mpi(body, ByteView(sig).first(32));
  put_mpi(body, ByteView(sig).subspan(32));
  Bytes out;
  append_packet(out, detail::tag::signature, body);
  return out;
}

// Erin: an Ed25519 primary key, an RSA subkey for signing only, a Curve25519 subkey for
// encryption; made by gpg without passphrase.
const PeerKey& erin() {
  static const PeerKey k =
      make_peer_key("Erin <erin@example.org>", "sign",
                    {{"rsa2048", "sign", "never"}, {"cv25519", "encr", "never"}}, now() - 3600);
  return k;
}

// Subkey fingerprints of a gpg-made key, in order, from its colon listing.
std::vector<std::string> subkey_fprs(const std::string& fpr) {
  auto listing = gpg_out(peer().gpg({"--with-colons", "--list-keys", fpr}));
  std::vector<std::string> out;
  bool sub = false;
  std::size_t pos = 0;
  while (pos < listing.size()) {
    auto end = listing.find('\n', pos);
    std::string line = listing.substr(pos, end - pos);
    pos = end == std::string::npos ? listing.size() : end + 1;
    if (line.starts_with("sub:")) sub = true;
    if (line.starts_with("pub:")) sub = false;
    if (sub && line.starts_with("fpr:")) {
      std::string f = line.substr(0, line.size() - 1);
      f = f.substr(f.rfind(':') + 1);
      for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.push_back(f);
      sub = false;
    }
  }
  return out;
}

// Whether gpg finds a key to encrypt to in the certificate (the key's overall capabilities).
bool gpg_can_encrypt(const std::string& armored) {
  auto shown =
      gpg_out(peer().gpg({"--with-colons", "--import-options", "show-only", "--import"}, armored));
  auto pos = shown.find("pub:");
  if (pos == std::string::npos) return false;
  std::string line = shown.substr(pos, shown.find('\n', pos) - pos);
  std::size_t field = 0, at = 0;
  while (field < 11 && at != std::string::npos) {
    at = line.find(':', at);
    if (at != std::string::npos) ++at;
    ++field;
  }
  if (at == std::string::npos) return false;
  return line.substr(at, line.find(':', at) - at).find('E') != std::string::npos;
}

TEST(Bindings, OnlySignaturesThatVerifySpeakForAKey) {
  const auto& key = erin();
  auto subs = subkey_fprs(key.fpr);
  ASSERT_EQ(subs.size(), 2u);
  const std::string& rsa = subs[0];
  const std::string& ecdh = subs[1];
  Packets erin_packets(key.sec);
  Packets carol_packets(carol().sec);
  Bytes erin_fpr = detail::v4_fingerprint(erin_packets.public_body(key.fpr));
  Bytes primary_pub = erin_packets.public_body(key.fpr);
  auto created = static_cast<std::uint32_t>(now());
  auto pub = Packets(key.pub);

  struct Case {
    const char* what;
    bool real_signer;
    const std::string* subkey;
    std::uint8_t flags;
    std::vector<std::string> recipients;  // expected after the added signature
    bool gpg_encrypts;
  };
  const std::vector<Case> cases = {
      // Forged by another key in Erin's name: encryption may not be stopped ...
      {"forged, stops encryption", false, &ecdh, 0x02, {ecdh}, true},
      // ... nor turned on for a key its owner flagged for signing.
      {"forged, flags for encryption", false, &rsa, 0x0C, {ecdh}, true},
      // A genuine binding that flags signing needs the subkey's back signature.
      {"no back signature", true, &rsa, 0x06, {ecdh}, true},
      // A genuine newer binding wins: storage only, so no recipient key is left.
      {"genuine, newer", true, &ecdh, 0x08, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto signer = c.real_signer ? erin_packets.primary_secret() : carol_packets.primary_secret();
    Bytes sig = binding_signature(signer, erin_fpr, primary_pub, pub.public_body(*c.subkey),
                                  c.flags, created);
    Bytes tampered = pub.with_signature_after(*c.subkey, sig);
    auto cert = must(Cert::parse(ByteView(tampered)));
    EXPECT_EQ(recipient_keys(cert), c.recipients);
    auto armored = must(detail::enarmor(tampered, "public key"));
    auto msg = encrypt_for_recipients(nullptr, bytes_of("hi"), false, {armored}, false, false);
    EXPECT_EQ(bool(msg), !c.recipients.empty());
    // gpg reads the same certificate the same way (it counts storage as encryption too).
    EXPECT_EQ(gpg_can_encrypt(armored), c.gpg_encrypts);
  }
}

// A passphrase-protected gpg key (Ed25519 primary key, one Curve25519 encryption subkey) with
// a message gpg encrypted to it, made under a frozen clock at `created` (now when absent).
struct ProtectedPeer {
  std::string fpr;
  std::string message;
  std::string secret() const {
    return gpg_out(peer().gpg_with_passphrase("pw", {"--armor", "--export-secret-keys", fpr}));
  }
};

ProtectedPeer protected_peer(const std::string& uid, const std::string& expiry,
                             std::int64_t created, std::int64_t encrypted_at) {
  auto at = [](std::int64_t t) { return std::to_string(t) + "!"; };
  ProtectedPeer p;
  gpg_out(
      peer().gpg_with_passphrase("pw", {"--faked-system-time", at(created), "--quick-generate-key",
                                        uid, "ed25519", "sign", "never"}));
  auto listing = gpg_out(peer().gpg({"--with-colons", "--list-keys", uid}));
  auto pos = listing.find("\nfpr:");
  std::string line = listing.substr(pos + 1, listing.find('\n', pos + 1) - pos - 2);
  p.fpr = line.substr(line.rfind(':') + 1);
  gpg_out(peer().gpg_with_passphrase("pw", {"--faked-system-time", at(created + 1),
                                            "--quick-add-key", p.fpr, "cv25519", "encr", expiry}));
  p.message = gpg_out(peer().gpg({"--faked-system-time", at(encrypted_at), "--trust-model",
                                  "always", "--armor", "--encrypt", "--recipient", p.fpr},
                                 "kept secret\n"));
  return p;
}

TEST(DecryptionKeys, RevokedAndExpiredSubkeysStillOpenWhatWasSentToThem) {
  const std::int64_t t = now();
  // Revoked after the message was sent to it.
  auto revoked = protected_peer("Fay <fay@example.org>", "never", t - 7200, t - 3600);
  auto r = peer().gpg_with_passphrase("pw", {"--command-fd", "0", "--edit-key", revoked.fpr},
                                      "key 1\nrevkey\ny\n0\n\ny\nsave\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(gpg_out(peer().gpg({"--with-colons", "--list-keys", revoked.fpr})).find("\nsub:r:"),
            std::string::npos);
  // Expired since: made ten days ago for two days, the message sent on its first day.
  auto expired = protected_peer("Gus <gus@example.org>", "2d", t - 10 * 86400, t - 9 * 86400);

  for (const auto* p : {&revoked, &expired}) {
    SCOPED_TRACE(p->fpr);
    auto key = must(unlock_private_key(p->secret(), base::SecretString("pw")));
    EXPECT_EQ(key.decryption_keys.size(), 1u);
    EXPECT_EQ(must(decrypt_text(key, p->message)), "kept secret\n");
    // Nothing new is encrypted to such a key.
    EXPECT_TRUE(recipient_keys(key.cert).empty());
  }

  // A share key whose encryption subkey was revoked still opens what was sent to it.
  auto share = make_peer_key("Revoked share", "cert,sign", {{"cv25519", "encr", "never"}});
  auto to_share = gpg_out(
      peer().gpg({"--trust-model", "always", "--armor", "--encrypt", "--recipient", share.fpr},
                 "for the share\n"));
  r = peer().gpg({"--passphrase", "", "--command-fd", "0", "--edit-key", share.fpr},
                 "key 1\nrevkey\ny\n0\n\ny\nsave\n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto holder = unlock_alice();
  holder.opened_share_keys.push_back(make_share_key(
      gpg_out(peer().gpg({"--passphrase", "", "--armor", "--export-secret-keys", share.fpr})),
      "share-1"));
  EXPECT_EQ(holder.opened_share_keys[0].decryption_keys.size(), 1u);
  EXPECT_EQ(must(decrypt_text(holder, to_share)), "for the share\n");
}

TEST(Sign, DetachedSignaturesOfEveryKindOfKeyAreTextSignaturesGnupgVerifiesEitherWay) {
  struct Case {
    const char* algo;
    const char* packet_algo;
  } cases[] = {
      {"rsa2048", "algo 1,"},  {"dsa2048", "algo 17,"},        {"nistp256", "algo 19,"},
      {"nistp384", "algo 19,"}, {"brainpoolP256r1", "algo 19,"}, {"ed25519", "algo 22,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algo);
    const std::string uid = std::string("Signer ") + c.algo + " <" + c.algo + "@example.org>";
    gpg_out(peer().gpg_with_passphrase("pw", {"--quick-generate-key", uid, c.algo, "sign", "never"}));
    auto listing = gpg_out(peer().gpg({"--with-colons", "--list-keys", uid}));
    auto pos = listing.find("\nfpr:");
    ASSERT_NE(pos, std::string::npos) << listing;
    std::string line = listing.substr(pos + 1, listing.find('\n', pos + 1) - pos - 2);
    std::string fpr = line.substr(line.rfind(':') + 1);
    auto secret =
        gpg_out(peer().gpg_with_passphrase("pw", {"--armor", "--export-secret-keys", fpr}));
    auto held = must(unlock_private_key(secret, base::SecretString("pw")));

    auto sig = must(sign_detached(held, "line one\nline two  \n"));
    auto packets = gpg_out(peer().gpg({"--list-packets"}, sig));
    EXPECT_NE(packets.find("sigclass 0x01"), std::string::npos) << packets;
    EXPECT_NE(packets.find(c.packet_algo), std::string::npos) << packets;
    auto sig_path = peer().write_file("signer.asc", sig);
    for (const char* text : {"line one\nline two  \n", "line one\r\nline two  \r\n"}) {
      auto r = peer().gpg({"--verify", sig_path, peer().write_file("signer.txt", text)});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    auto pub = gpg_out(peer().gpg({"--armor", "--export", fpr}));
    EXPECT_TRUE(verify_detached(bytes_of("line one\r\nline two  \r\n"), bytes_of(sig), {pub}));
    EXPECT_FALSE(verify_detached(bytes_of("line one\nline two\n"), bytes_of(sig), {pub}));
  }
}

}  // namespace
}  // namespace quillmere::crypto::test
