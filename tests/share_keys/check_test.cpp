// The checks of a wrap, one outcome per reason from real wraps, the pins they write, and the
// held lists a load leaves.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"
#include "peers/gnupg_home.hpp"
#include "store/share_wraps.hpp"

namespace quillmere::share_keys::test {
namespace {

using Reason = WrapCheckReason;

// Gives the same fingerprint in capitals, for the cases that show fingerprints are compared as
// exact text. The cast to unsigned char matters because toupper is undefined for negative char
// values.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A good wrap of bob's, and variants of it with an edited body or envelope.
struct Variants {
  // Share "r", version 4, kind "folder" by default, owned and signed by bob. The edits below start
  // from this wrap, which passes, so a refusal comes from the edit alone.
  Wrapped good = bob_wraps_for_alice("r", 4);

  // Edits a copy of the body alice would read, then seals it again. The envelope fields stay as
  // they were, so a changed body field now disagrees with its envelope. A null signer gives an
  // unsigned message, and another recipient in `to` gives one that alice cannot open.
  WrapIn body(const std::function<void(records::WrapBody&)>& edit,
              const crypto::UnlockedKey* signer = &bob().key,
              const std::string& to = alice().pub()) const {
    records::WrapBody b = good.body;
    edit(b);
    WrapIn e = good.envelope;
    e.wrapped = seal(signer, std::string(records::write_wrap_body(b).view()), to);
    return e;
  }
  // The reverse of body(): the sealed message stays bob's original unless the edit replaces it,
  // and only the fields around it change.
  WrapIn envelope(const std::function<void(WrapIn&)>& edit) const {
    WrapIn e = good.envelope;
    edit(e);
    return e;
  }
};

// Built on first use and shared by the tests, since each build generates and wraps a fresh share
// key. It is const, and body() and envelope() hand out copies, so one test cannot alter another's
// starting wrap.
const Variants& variants() {
  static const Variants v;
  return v;
}

// Runs one wrap through check_wraps as alice and gives back the reason, where nullopt means it
// passed. Also holds the rule that ok is set exactly when there is no reason. With a null db there
// are no pins to read or write. The call replaces the share keys held in alice().key.
std::optional<Reason> check(const WrapIn& w, store::Connection* db = nullptr) {
  auto results = check_wraps(alice().key, {w}, db, db);
  EXPECT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ok, !results[0].reason);
  return results[0].reason;
}

TEST(WrapCheck, EveryReasonFromRealWraps) {
  const Variants& v = variants();
  const auto& g = v.good;
  auto chat = [](records::WrapBody& b) { b.kind = "chat"; };
  // `want` is the reason expected, or nullopt for a wrap that must pass. A case departs from the
  // good wrap in one respect, so that an earlier check does not hide the one under test.
  struct Case {
    const char* name;
    WrapIn wrap;
    std::optional<Reason> want;
  } cases[] = {
      {"good", g.envelope, std::nullopt},
      {"chat signed by a member",
       [&] {
         // The kind changes in body and envelope together, because a difference between them would
         // be BadWrap. With carol as owner and bob as signer, this passes only because a chat need
         // not be signed by its owner.
         WrapIn e = v.body(chat);
         e.kind = "chat";
         e.ownerUsername = "carol";
         return e;
       }(),
       std::nullopt},
      {"Chat is not chat",
       [&] {
         // The same setup as the chat case except for the capital letter. The kind is matched
         // exactly, so "Chat" falls under the rule that signer and owner must be the same.
         WrapIn e = v.body([](records::WrapBody& b) { b.kind = "Chat"; });
         e.kind = "Chat";
         e.ownerUsername = "carol";
         return e;
       }(),
       Reason::SignerNotOwner},
      {"signer is not the owner", v.envelope([](WrapIn& e) { e.ownerUsername = "carol"; }),
       Reason::SignerNotOwner},
      {"no signer key, no store", v.envelope([](WrapIn& e) { e.signerPublicKeyArmored.reset(); }),
       Reason::SignerKeyUnknown},
      {"signer key unreadable", v.envelope([](WrapIn& e) { e.signerPublicKeyArmored = "junk"; }),
       Reason::SignerKeyUnknown},
      {"two signer keys",
       v.envelope([](WrapIn& e) { e.signerPublicKeyArmored = bob().pub() + mallory().pub(); }),
       Reason::SignerKeyUnknown},
      {"wrapped for another key", v.body([](records::WrapBody&) {}, &bob().key, mallory().pub()),
       Reason::UnwrapFailed},
      {"wrapped is not a message", v.envelope([](WrapIn& e) { e.wrapped = "hello"; }),
       Reason::UnwrapFailed},
      {"unsigned", v.body([](records::WrapBody&) {}, nullptr), Reason::BadSignature},
      {"signed by someone else", v.body([](records::WrapBody&) {}, &mallory().key),
       Reason::BadSignature},
      {"body not a wrap body",
       v.envelope([](WrapIn& e) { e.wrapped = seal(&bob().key, R"({"v":1})", alice().pub()); }),
       Reason::BadWrap},
      {"body format 2", v.body([](records::WrapBody& b) { b.v = 2; }), Reason::BadWrap},
      {"body signer differs", v.body([](records::WrapBody& b) { b.signer = "carol"; }),
       Reason::BadWrap},
      {"body kind differs", v.body([](records::WrapBody& b) { b.kind = "mailbox"; }),
       Reason::BadWrap},
      {"private key unreadable",
       v.body([](records::WrapBody& b) { b.privateKey = base::SecretString("junk"); }),
       Reason::BadWrap},
      {"private key is public only",
       v.body([&](records::WrapBody& b) { b.privateKey = base::SecretString(g.public_key); }),
       Reason::BadWrap},
      {"body names another share", v.body([](records::WrapBody& b) { b.share = "other"; }),
       Reason::WrongShare},
      {"body names version 3 in an envelope of 4",
       v.body([](records::WrapBody& b) { b.version = 3; }), Reason::WrongShare},
      {"body for another key of the user",
       v.body([](records::WrapBody& b) { b.memberFingerprint = mallory().fpr(); }),
       Reason::NotForThisKey},
      {"member fingerprint in capitals",
       v.body([](records::WrapBody& b) { b.memberFingerprint = upper(alice().fpr()); }),
       Reason::NotForThisKey},
      {"envelope fingerprint empty", v.envelope([](WrapIn& e) { e.shareFingerprint = ""; }),
       Reason::FingerprintMismatch},
      {"envelope fingerprint in capitals",
       v.envelope([](WrapIn& e) { e.shareFingerprint = upper(e.shareFingerprint); }),
       Reason::FingerprintMismatch},
      {"body fingerprint differs",
       v.body([](records::WrapBody& b) { b.shareFingerprint = mallory().fpr(); }),
       Reason::FingerprintMismatch},
  };
  // No store is passed, so the signer key can come only from the envelope and no pin carries over
  // from one case to the next.
  for (const auto& c : cases) EXPECT_EQ(check(c.wrap), c.want) << c.name;

  // The reason codes reach the interface as these texts.
  auto results = check_wraps(alice().key, {cases[0].wrap, cases[3].wrap}, nullptr, nullptr);
  EXPECT_EQ(records::write(results[0]), R"({"shareId":"r","version":4,"owner":"bob","ok":true})");
  // cases[3] is the good wrap with carol as owner, so a case inserted before it shifts this index.
  // The "reason" member is written only for a refused wrap, as the passing result above shows.
  EXPECT_EQ(
      records::write(results[1]),
      R"({"shareId":"r","version":4,"owner":"carol","ok":false,"reason":"signer_not_owner"})");
}

TEST(WrapCheck, WrapMadeByGnupgPasses) {
  testing::GnupgHome home;
  // A signing key alone is enough here, because greta only signs and the message is encrypted to
  // alice.
  auto gen = home.gpg({"--passphrase", "", "--quick-gen-key", "greta <greta@example.org>",
                       "ed25519", "sign", "never"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  ASSERT_EQ(home.gpg({"--import"}, alice().pub()).status, 0);
  auto pub = home.gpg({"--armor", "--export", "greta@example.org"});
  ASSERT_EQ(pub.status, 0);

  records::WrapBody body = variants().good.body;
  // The body must name the same signer as the envelope, which is set to greta below, or the wrap
  // would fail as BadWrap.
  body.signer = "greta";
  // alice's imported key has no trust assigned in this fresh home, and --trust-model always lets
  // gpg encrypt to it anyway.
  auto sealed = home.gpg({"--armor", "--trust-model", "always", "--encrypt", "--sign",
                          "--local-user", "greta@example.org", "--recipient", alice().fpr()},
                         std::string(records::write_wrap_body(body).view()));
  ASSERT_EQ(sealed.status, 0) << sealed.err;

  WrapIn w = variants().good.envelope;
  // The owner changes along with the signer, since this is a folder wrap and a signer other than
  // the owner is refused.
  w.ownerUsername = w.signerUsername = "greta";
  w.signerPublicKeyArmored = pub.out;
  w.wrapped = sealed.out;
  TestStore store;
  EXPECT_EQ(check(w, &store.db()), std::nullopt);
  auto greta = crypto::Cert::parse(pub.out);
  ASSERT_TRUE(greta);
  EXPECT_EQ(store.pinned_fpr("greta"), crypto::fingerprint_hex(*greta));
}

// The other way round: GnuPG as the member opens our wrap and reads our share certificate.
TEST(WrapCheck, GnupgOpensOurWrap) {
  testing::GnupgHome home;
  // Unlike greta, hugo receives the wrap, so his key needs an encryption subkey, which the default
  // usage adds.
  auto gen = home.gpg({"--passphrase", "", "--quick-gen-key", "hugo <hugo@example.org>",
                       "future-default", "default", "never"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  auto pub = home.gpg({"--armor", "--export", "hugo@example.org"});
  ASSERT_EQ(pub.status, 0);
  // gpg needs bob's public key to verify the signature and report GOODSIG.
  ASSERT_EQ(home.gpg({"--import"}, bob().pub()).status, 0);

  auto& key = bob().key;
  // Must come before wrap_for_member, which is given no share key, only the share and version, and
  // works from what this call left in bob's unlocked key.
  auto made = generate_share_key(key, "g", 5);
  ASSERT_TRUE(made);
  auto wrap = wrap_for_member(key, "g", 5, "mailbox", "hugo", pub.out, "bob");
  ASSERT_TRUE(wrap) << wrap.error().chain();
  // Status lines go to stderr through descriptor 2, so stdout holds nothing but the decrypted body
  // that is compared and parsed below.
  auto opened = home.gpg({"--trust-model", "always", "--status-fd", "2", "--decrypt"}, *wrap);
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_NE(opened.err.find("[GNUPG:] GOODSIG"), std::string::npos) << opened.err;
  auto hugo = crypto::Cert::parse(pub.out);
  ASSERT_TRUE(hugo);
  // Fixes the order and spelling of the body's members as well as their values. The prefix stops
  // at the start of the private key, which differs on every run.
  EXPECT_TRUE(opened.out.starts_with(R"({"v":1,"share":"g","version":5,"kind":"mailbox",)"
                                     R"("member":"hugo","signer":"bob","memberFingerprint":")" +
                                     crypto::fingerprint_hex(*hugo) + R"(","shareFingerprint":")" +
                                     made->fingerprint +
                                     R"(","privateKey":"-----BEGIN PGP PRIVATE)"))
      << opened.out.substr(0, 200);

  // The share certificate: one user id, an unprotected Ed25519 primary that certifies and
  // signs, an encryption subkey for transport only, no expiry.
  auto body = records::parse_wrap_body(opened.out);
  ASSERT_TRUE(body) << body.error().chain();
  auto packets = home.gpg({"--list-packets"}, std::string(body->privateKey.view()));
  ASSERT_EQ(packets.status, 0) << packets.err;
  EXPECT_NE(packets.out.find("user ID packet: \"Quillmere share\""), std::string::npos)
      << packets.out;
  // Key flags are OpenPGP bits: 03 is 01 (certify) plus 02 (sign), and 04 is encryption of
  // communications. 0C would be 04 plus 08, adding encryption of storage, and must not appear.
  EXPECT_NE(packets.out.find("key flags: 03"), std::string::npos) << packets.out;
  EXPECT_NE(packets.out.find("key flags: 04"), std::string::npos) << packets.out;
  EXPECT_EQ(packets.out.find("key flags: 0C"), std::string::npos) << packets.out;
  EXPECT_EQ(packets.out.find("protect"), std::string::npos) << packets.out;
  EXPECT_EQ(packets.out.find("key expires"), std::string::npos) << packets.out;
}

TEST(WrapCheck, FirstPassingWrapPinsItsSignerAndLaterKeysMustMatch) {
  const Variants& v = variants();
  TestStore store;
  EXPECT_EQ(check(v.good.envelope, &store.db()), std::nullopt);
  EXPECT_EQ(store.pinned_fpr("bob"), bob().fpr());

  // Without a key in the envelope the pinned one serves.
  EXPECT_EQ(check(v.envelope([](WrapIn& e) { e.signerPublicKeyArmored.reset(); }), &store.db()),
            std::nullopt);

  // A wrap that decrypts and carries a good signature by another key under bob's name.
  WrapIn swapped = v.body([](records::WrapBody&) {}, &mallory().key);
  // The envelope now carries the key that really made the signature, so the pin is the only thing
  // left that tells this wrap from one of bob's.
  swapped.signerPublicKeyArmored = mallory().pub();
  EXPECT_EQ(check(swapped, &store.db()), Reason::SignerKeyChanged);
  // The refused wrap must not have replaced the pin either.
  EXPECT_EQ(store.pinned_fpr("bob"), bob().fpr());

  // Without the store there is no pin to hold it to.
  EXPECT_EQ(check(swapped), std::nullopt);
}

TEST(WrapCheck, AWrapThatFailsPinsNothing) {
  const Variants& v = variants();
  TestStore store;
  // Signed by mallory's key under bob's name, well signed, but with a body that fails.
  for (auto edit : std::vector<std::function<void(records::WrapBody&)>>{
           [](records::WrapBody& b) { b.version = 3; },
           [](records::WrapBody& b) { b.privateKey = base::SecretString("junk"); },
           [](records::WrapBody& b) { b.memberFingerprint = mallory().fpr(); }}) {
    // These edits lead to WrongShare, BadWrap and NotForThisKey in turn, so the pin has to be
    // written after all of those checks. Pinned any earlier, mallory's key would stand under bob's
    // name and bob's own wrap below would be refused as SignerKeyChanged.
    WrapIn w = v.body(edit, &mallory().key);
    w.signerPublicKeyArmored = mallory().pub();
    EXPECT_TRUE(check(w, &store.db()).has_value());
    EXPECT_EQ(store.pinned_fpr("bob"), std::nullopt);
  }
  // bob's own wrap then pins bob's key.
  EXPECT_EQ(check(v.good.envelope, &store.db()), std::nullopt);
  EXPECT_EQ(store.pinned_fpr("bob"), bob().fpr());
}

TEST(WrapCheck, PinsThatCannotBeReadRefuseTheWrap) {
  TestStore store;
  // With the table gone, looking up a pin is an error rather than an empty answer. The check must
  // not take that for a first meeting with bob, which would accept the envelope's key.
  ASSERT_TRUE(store.db().exec("DROP TABLE pinned_keys"));
  EXPECT_EQ(check(variants().good.envelope, &store.db()), Reason::SignerKeyChanged);
  // Reading a pinned key fails the same way as finding none.
  EXPECT_EQ(
      check(variants().envelope([](WrapIn& e) { e.signerPublicKeyArmored.reset(); }), &store.db()),
      Reason::SignerKeyUnknown);
}

TEST(WrapLoad, HoldsExactlyTheKeysOfThePassingWraps) {
  auto& key = alice().key;
  Wrapped v1 = bob_wraps_for_alice("two", 1);
  Wrapped v2 = bob_wraps_for_alice("two", 2);
  WrapIn bad = v1.envelope;
  // An empty fingerprint is refused as FingerprintMismatch. The bad wrap sits between two good
  // ones to show that a refusal does not stop the wraps after it.
  bad.shareFingerprint = "";
  auto results = check_wraps(key, {v1.envelope, bad, v2.envelope}, nullptr, nullptr);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].ok);
  EXPECT_FALSE(results[1].ok);
  EXPECT_TRUE(results[2].ok);
  // Two versions of one share are held side by side, in the order their wraps were passed, and
  // fingerprints() lists them in that order too.
  ASSERT_EQ(key.opened_share_keys.size(), 2u);
  EXPECT_EQ(key.opened_share_keys[0].version, 1u);
  EXPECT_EQ(key.opened_share_keys[1].version, 2u);
  auto listed = fingerprints(key);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].fingerprint, v2.envelope.shareFingerprint);

  // A later load replaces the list whole, also with nothing.
  EXPECT_TRUE(check_wraps(key, {}, nullptr, nullptr).empty());
  EXPECT_TRUE(key.opened_share_keys.empty());
}

TEST(WrapLoad, CommandChecksWithTheOpenStore) {
  TestStore store;
  Wrapped g = bob_wraps_for_alice("cmd", 1);
  // alice_state() has its own unlocked key, so this load leaves the lists in alice().key alone.
  // The pin checked below shows that the store was reached through access().
  auto results = share_load(alice_state(), store.access(), {g.envelope});
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  EXPECT_TRUE(results->at(0).ok);
  EXPECT_EQ(store.pinned_fpr("bob"), bob().fpr());
}

}  // namespace
}  // namespace quillmere::share_keys::test
