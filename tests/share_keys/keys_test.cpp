// Share keys made here: generation, wrapping for a member, the held lists and the comparison
// with the key the service publishes.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "fixture.hpp"
#include "support/must.hpp"

namespace quillmere::share_keys::test {
namespace {

// Takes share keys through generation, wrapping for a member, opening from the wrap and comparison
// with a published key. Wraps made by bob are read back with alice's key, and fingerprints tie the
// steps together. The tests work on keys held by shared fixtures, so those that push into bob's
// opened list clear it again. The last two go through the commands, which take a state that may
// hold no key.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ShareKeyGeneration, WrapCarriesTheHeldKeyForTheMember) {
  Wrapped w = bob_wraps_for_alice("s", 7);
  // The body, as alice reads it back, starts with the format version, share and version.
  auto opened = crypto::decrypt_and_verify(alice().key, crypto::own_decryption_keys(alice().key),
                                           bytes(w.envelope.wrapped), {bob().pub()});
  ASSERT_TRUE(opened);
  // Bob's certificate is the sole verification key passed in, so Good means that bob signed the
  // wrap, beyond alice being able to decrypt it.
  EXPECT_EQ(opened->verdict, crypto::Verdict::Good);
  // Comparing raw text fixes the field order as well as the values; parsing the JSON first would
  // hide a change of order.
  EXPECT_TRUE(text_of(opened->plaintext).starts_with(R"({"v":1,"share":"s","version":7,"kind":)"))
      << text_of(opened->plaintext).substr(0, 80);
  EXPECT_EQ(w.body.member, "alice");
  EXPECT_EQ(w.body.signer, "bob");
  EXPECT_EQ(w.body.memberFingerprint, alice().fpr());
  // The fingerprint stands both in the signed body and in the envelope around it, and the two must
  // agree.
  EXPECT_EQ(w.body.shareFingerprint, w.envelope.shareFingerprint);

  // The certificate inside is the share key itself, unprotected, named as a share key.
  auto share = open_share_key(bytes(w.body.privateKey.view()), "s", 7);
  ASSERT_TRUE(share) << share.error().chain();
  EXPECT_EQ(share->fingerprint, w.envelope.shareFingerprint);
  auto info = crypto::crypto_parse_public_key(w.public_key);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->userIds, std::vector<std::string>{"Quillmere share"});
  EXPECT_TRUE(info->canEncrypt);
  EXPECT_FALSE(info->isPrivate);
}

TEST(ShareKeyGeneration, ANewGenerationReplacesTheShareAndOpenedKeysWinForWrapping) {
  auto& key = bob().key;
  ASSERT_TRUE(generate_share_key(key, "twice", 1));
  auto v2 = generate_share_key(key, "twice", 2);
  ASSERT_TRUE(v2);
  // One entry after two generations shows that version 2 took the place of version 1, which is why
  // asking for version 1 below fails although the share is known.
  auto count = std::count_if(key.generated_share_keys.begin(), key.generated_share_keys.end(),
                             [](const crypto::ShareKey& k) { return k.share_id == "twice"; });
  EXPECT_EQ(count, 1);
  auto v1 = wrap_for_member(key, "twice", 1, "folder", "alice", alice().pub(), "bob");
  ASSERT_FALSE(v1);
  EXPECT_EQ(error_text(v1.error()), "share key not held");

  // Held in both lists: the opened one is wrapped.
  Wrapped other = bob_wraps_for_alice("other", 9);
  // The id and version come from the arguments: the key made for other v9 is opened as twice v2.
  // Two different keys now share one name, and the fingerprint tells which list was used.
  auto opened = open_share_key(bytes(other.body.privateKey.view()), "twice", 2);
  ASSERT_TRUE(opened);
  key.opened_share_keys.push_back(std::move(*opened));
  auto w = wrap_for_member(key, "twice", 2, "folder", "alice", alice().pub(), "bob");
  // Cleared before the assertion, since a failing ASSERT_TRUE returns from the test and would
  // leave the key in bob's shared list.
  key.opened_share_keys.clear();
  ASSERT_TRUE(w);
  auto plain = crypto::decrypt_text(alice().key, *w);
  ASSERT_TRUE(plain);
  auto body = records::parse_wrap_body(*plain);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->shareFingerprint, other.envelope.shareFingerprint);
  EXPECT_NE(body->shareFingerprint, v2->fingerprint);
}

TEST(ShareKeyGeneration, MemberKeyMustBeExactlyOneCertificate) {
  auto& key = bob().key;
  // The share key is held, so the failures below come from the member key text and not from a
  // missing share key.
  ASSERT_TRUE(generate_share_key(key, "m", 1));
  for (const std::string& text :
       {alice().pub() + mallory().pub(), std::string("not a key"), std::string()}) {
    auto w = wrap_for_member(key, "m", 1, "folder", "x", text, "bob");
    ASSERT_FALSE(w);
    EXPECT_EQ(error_text(w.error()), "parse member key");
  }
}

TEST(ShareKeyOpening, RefusesCertificatesWithoutUsableSecrets) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"public only", bob().pub(), "not a private key"},
      {"passphrase-protected", bob().generated.privateKeyArmored,
       "share key has no usable decryption key"},
  };
  for (const auto& c : cases) {
    auto k = open_share_key(bytes(c.text), "s", 1);
    ASSERT_FALSE(k) << c.name;
    EXPECT_EQ(error_text(k.error()), c.error) << c.name;
  }
  EXPECT_FALSE(open_share_key(bytes("garbage"), "s", 1));
}

TEST(ShareKeyMatching, ComparesWithTheOpenedKeysOfTheShare) {
  auto& key = bob().key;
  Wrapped a = bob_wraps_for_alice("match", 1);
  Wrapped b = bob_wraps_for_alice("match-other", 1);
  key.opened_share_keys.clear();
  EXPECT_EQ(matches_server_key(key, "match", ""), ServerKeyMatch::NotHeld);
  EXPECT_EQ(matches_server_key(key, "match", "garbage"), ServerKeyMatch::NotHeld);

  auto opened = open_share_key(bytes(a.body.privateKey.view()), "match", 1);
  ASSERT_TRUE(opened);
  key.opened_share_keys.push_back(std::move(*opened));
  EXPECT_EQ(matches_server_key(key, "match", a.public_key), ServerKeyMatch::Match);
  EXPECT_EQ(matches_server_key(key, "match", b.public_key), ServerKeyMatch::Mismatch);
  // With a key open, unparsable text counts as Mismatch; the same text gave NotHeld while the
  // opened list was empty.
  EXPECT_EQ(matches_server_key(key, "match", "garbage"), ServerKeyMatch::Mismatch);
  // Bob has wrapped this share, but its key was not put in the opened list.
  EXPECT_EQ(matches_server_key(key, "match-other", b.public_key), ServerKeyMatch::NotHeld);
  key.opened_share_keys.clear();
}

// A key generated here is used for wrapping only; once a load brings it back it decrypts and
// is listed, and the generated copy is gone.
TEST(ShareKeyCommands, GeneratedKeyDecryptsOnlyAfterItCameBackInALoad) {
  auto& state = alice_state();
  auto made = share_generate_key(state, "mine", 3);
  ASSERT_TRUE(made) << made.error().chain();
  std::string content = seal(nullptr, "shared note", made->publicKeyArmored);

  auto listed = share_fingerprints(state);
  ASSERT_TRUE(listed);
  for (const auto& f : *listed) EXPECT_NE(f.shareId, "mine");
  {
    // The guard lives just for this block, so the state is released before the commands below use
    // it.
    auto g = state.lock();
    EXPECT_FALSE(crypto::decrypt_text(*g.get(), content));
  }

  auto wrap = share_wrap(state, "mine", 3, "folder", "alice", alice().pub(), "alice");
  ASSERT_TRUE(wrap) << wrap.error().chain();
  WrapIn in{"mine", 3, "folder", "alice", "alice", alice().pub(), made->fingerprint, *wrap};
  auto results = share_load(state, no_store(), {in});
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  EXPECT_TRUE(results->at(0).ok);

  listed = share_fingerprints(state);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).shareId, "mine");
  EXPECT_EQ(listed->at(0).version, 3u);
  EXPECT_EQ(listed->at(0).fingerprint, made->fingerprint);
  auto g = state.lock();
  EXPECT_TRUE(g.get()->generated_share_keys.empty());
  auto plain = crypto::decrypt_text(*g.get(), content);
  ASSERT_TRUE(plain) << plain.error().chain();
  EXPECT_EQ(*plain, "shared note");
}

TEST(ShareKeyCommands, EveryCommandAnswersLockedWithoutAKey) {
  crypto::CryptoState empty;
  std::vector<std::string> errors;
  errors.push_back(error_text(share_generate_key(empty, "s", 1).error()));
  errors.push_back(error_text(share_wrap(empty, "s", 1, "k", "m", alice().pub(), "x").error()));
  errors.push_back(error_text(share_fingerprints(empty).error()));
  // An empty list of wraps still gives the locked error; having nothing to check does not turn
  // into success.
  errors.push_back(error_text(share_load(empty, no_store(), {}).error()));
  for (const auto& e : errors) EXPECT_EQ(e, "locked");
}

}  // namespace
}  // namespace quillmere::share_keys::test
