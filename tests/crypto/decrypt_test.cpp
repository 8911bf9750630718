// Decryption and verification of messages made by GnuPG and by us, and bad input.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "crypto/detail/packets.hpp"

#include "crypto/fixtures.hpp"
#include "support/must.hpp"

namespace quillmere::crypto::test {
namespace {

// This is the address in alice()'s user ID. The peer home imports her public key, so gpg finds the
// recipient by this address.
const std::string kAlice = "alice@example.org";

// gpg --encrypt to Alice with extra options; signing uses Bob's key.
std::string gpg_encrypt(const std::vector<std::string>& options, const std::string& plain) {
  // Alice's key is only imported into the peer home, with no trust set on it, so without
  // "--trust-model always" gpg would not take it as a recipient unasked.
  std::vector<std::string> args{"--armor", "--trust-model", "always", "--recipient", kAlice};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--encrypt");
  // Bob's passphrase goes along even when nothing is signed, so the same call serves rows with and
  // without --sign. A failing gpg marks the test failed in gpg_out, yet its output is still
  // returned and the test runs on.
  return gpg_out(peer().gpg_with_passphrase(kBobPass, args, plain));
}

// Each row's message is built while the table is initialised, then opened with Alice's keys alone.
// The rows split into three outcomes: opens with a verdict, opens with no verdict, or fails before
// any plaintext with "start decryptor". A bad signature is not an error: the plaintext still comes
// back, and only the verdict tells.
TEST(Decrypt, TableOfGnupgMessages) {
  const std::string plain = "hello from gpg\n";
  const std::vector<std::string> bob{bob_public()};
  const std::vector<std::string> none;
  const std::vector<std::string> alice_only{alice().publicKeyArmored};
  // Five rows share this one message, so the signer list is all that differs between them. Bob
  // listed gives Good, only Alice listed gives Failed, and a list that is empty or holds nothing
  // parsable gives None, since there is no certificate to check against.
  const std::string signed_bob = gpg_encrypt({"--sign", "--local-user", bob_fingerprint()}, plain);
  struct Case {
    std::string name;
    std::string message;
    std::vector<std::string> signers;
    std::string error;  // empty: decrypts
    // Rows that leave this out expect None. For rows with an error it is not looked at.
    Verdict verdict = Verdict::None;
  } cases[] = {
      {"plain", gpg_encrypt({}, plain), bob, "", Verdict::None},
      {"hidden recipient", gpg_encrypt({"--throw-keyids"}, plain), none, ""},
      {"compressed", gpg_encrypt({"--compress-algo", "zlib", "-z", "9"}, plain), none, ""},
      // Every cipher and signature digest our own reading of the data takes on.
      {"AES-128", gpg_encrypt({"--cipher-algo", "AES"}, plain), none, ""},
      {"AES-192", gpg_encrypt({"--cipher-algo", "AES192"}, plain), none, ""},
      {"Camellia-128", gpg_encrypt({"--cipher-algo", "CAMELLIA128"}, plain), none, ""},
      {"Camellia-192", gpg_encrypt({"--cipher-algo", "CAMELLIA192"}, plain), none, ""},
      {"Camellia-256", gpg_encrypt({"--cipher-algo", "CAMELLIA256"}, plain), none, ""},
      {"signed with SHA-384",
       gpg_encrypt({"--sign", "--local-user", bob_fingerprint(), "--digest-algo", "SHA384"}, plain),
       bob, "", Verdict::Good},
      {"signed with SHA-512",
       gpg_encrypt({"--sign", "--local-user", bob_fingerprint(), "--digest-algo", "SHA512"}, plain),
       bob, "", Verdict::Good},
      {"signed by a listed signer", signed_bob, bob, "", Verdict::Good},
      {"signed, signer not listed", signed_bob, alice_only, "", Verdict::Failed},
      {"signed, no signers", signed_bob, none, "", Verdict::None},
      {"signed, unparsable signers only", signed_bob, {"junk", ""}, "", Verdict::None},
      {"signed, one good signer among junk", signed_bob, {"junk", bob_public()}, "", Verdict::Good},
      {"no integrity protection", gpg_encrypt({"--rfc2440", "--cipher-algo", "AES256"}, plain),
       none, "start decryptor"},
      {"not encrypted (signed only)",
       gpg_out(peer().gpg_with_passphrase(
           kBobPass, {"--armor", "--local-user", bob_fingerprint(), "--sign"}, plain)),
       bob, "start decryptor"},
      {"not encrypted (literal only)", gpg_out(peer().gpg({"--armor", "--store"}, plain)), none,
       "start decryptor"},
      {"password only",
       gpg_out(peer().gpg({"--armor", "--passphrase", "pw", "--symmetric"}, plain)), none,
       "start decryptor"},
      {"to someone else",
       gpg_out(peer().gpg(
           {"--armor", "--trust-model", "always", "--recipient", bob_fingerprint(), "--encrypt"},
           plain)),
       none, "start decryptor"},
      {"garbage", "this is not a message", none, "start decryptor"},
      {"empty", "", none, "start decryptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decrypt_and_verify(alice_unlocked(), decryption_key_list(alice_unlocked()),
                                bytes_of(c.message), c.signers);
    if (c.error.empty()) {
      // ASSERT leaves the whole test at the first row that fails here, because the lines below
      // read the result and would have nothing to read.
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(text_of(r->plaintext), plain);
      EXPECT_EQ(r->verdict, c.verdict);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(error_text(r.error()), c.error);
    }
  }
}

// Messages whose decrypted content is not one message: gpg encrypts the packets we give it
// as they are (--no-literal), so a stray literal can stand before a signed part. Our own
// Curve25519 key and an RSA share key made by gpg.
TEST(Decrypt, ContentThatIsNotOneMessageIsRefused) {
  // Without --armor the output is raw packets, so the pieces can be joined with + into one packet
  // sequence. "-z 0" keeps gpg from wrapping the literal in a compressed packet, which would make
  // it a different case.
  auto gpg_literal = [](const std::string& text) {
    return gpg_out(peer().gpg({"-z", "0", "--store"}, text));
  };
  std::string signed_part = gpg_out(peer().gpg_with_passphrase(
      kBobPass, {"-z", "0", "--local-user", bob_fingerprint(), "--sign"}, "signed text"));
  // The same signed text as signed_part, but inside a compressed packet, so the rows can tell
  // whether the extra layer changes what is accepted.
  std::string compressed_signed = gpg_out(peer().gpg_with_passphrase(
      kBobPass, {"--compress-algo", "zip", "--local-user", bob_fingerprint(), "--sign"},
      "signed text"));
  const auto rsa = make_peer_key("RSA share", "cert,sign", {{"rsa2048", "encr", "never"}});
  UnlockedKey held = unlock_alice();
  // With the RSA share key added to the opened ones, this one held key opens messages to both
  // recipients, and the loops below need no second setup.
  held.opened_share_keys.push_back(make_share_key(rsa.sec, "s-rsa"));
  const std::vector<std::string> bob{bob_public()};
  struct Case {
    std::string name;
    std::string packets;
    bool opens;
  } cases[] = {
      {"one literal", gpg_literal("just text"), true},
      {"a signed part", signed_part, true},
      {"a stray literal before a signed part", gpg_literal("stray") + signed_part, false},
      {"two literals", gpg_literal("first") + gpg_literal("second"), false},
      {"a signed part and a literal after it", signed_part + gpg_literal("after"), false},
      {"a compressed signed part", compressed_signed, true},
      // gpg's compressed packet runs to the end of the content (open length): what follows
      // its stream is inside it, dropped as padding, as gpg and sqop do.
      {"a compressed signed part and bytes after its stream", compressed_signed + gpg_literal("x"),
       true},
      {"nothing", "", false},
  };
  // Both recipients get all eight rows, sixteen messages in all, so the outcome has to depend on
  // the content and not on the algorithm that wrapped the session key.
  for (const std::string& to : {kAlice, rsa.fpr}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " to " + to);
      // "-z 0" matters here too: with gpg's default compression the packets under test would sit
      // inside a compressed packet, and the rows would no longer show how bare content is treated.
      auto message = gpg_out(peer().gpg({"--armor", "--trust-model", "always", "--recipient", to,
                                         "--no-literal", "-z", "0", "--encrypt"},
                                        c.packets));
      auto r = decrypt_and_verify(held, decryption_key_list(held), bytes_of(message), bob);
      // EXPECT lets the other rows run after a mismatch. The message then shows the plaintext if
      // it opened by mistake, or the error chain if it was refused by mistake.
      EXPECT_EQ(r.has_value(), c.opens) << (r ? text_of(r->plaintext) : r.error().chain());
      if (!r) {
        // The refusal must come from reading the content. "start decryptor" here would mean that
        // the message had not been opened at all, and the row would prove nothing about its
        // packets.
        EXPECT_EQ(error_text(r.error()), "decrypt body");
      }
    }
  }
}

// What lies around the message: padding after a compressed stream (inside its packet, under the
// integrity check) is dropped; packets after the encrypted data, or after a compressed packet
// of definite length, are refused; signature packets beyond any real message's count or size
// are refused, never answered as a message.
TEST(Decrypt, PaddingIsDroppedAndPacketsAroundTheMessageAreRefused) {
  const std::string text = "padded text\n";
  const Bytes lit = literal(text);
  // The top bit of 0x5A is clear, while an OpenPGP packet header has it set, so these bytes cannot
  // pass for a further packet.
  const Bytes noise(300, 0x5A);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Builds count signature packets, each with a filler body of size bytes. The numbers keep the
  // two limits apart: sigs(3, 300) must pass, sigs(65, 100) has only 6,500 body bytes and so must
  // fail on its count, and sigs(3, 400 * 1024) has the accepted count but 1,228,800 body bytes, so
  // it must fail on size.
  auto sigs = [&](std::size_t count, std::size_t size) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i)
      out = cat({out, packet(detail::tag::signature, Bytes(size, 0x04))});
    return out;
  };
  // Long enough to give the other tools' default compression and padding something to work on, and
  // checked in full after decryption.
  const std::string long_text(3000, 'q');
  struct Case {
    std::string name;
    std::string message;
    std::string plain;  // empty: refused with error
    std::string error;
  } cases[] = {
      {"padding after the stream", text_of(message_holding(deflated(lit, noise))), text, ""},
      {"padding inside nested compression",
       text_of(message_holding(deflated(deflated(lit, noise), noise))), text, ""},
      {"padded by sq's default", sq_encrypt(alice().publicKeyArmored, long_text), long_text, ""},
      {"sqop's default", sqop_encrypt({alice().publicKeyArmored}, long_text), long_text, ""},
      {"three signatures before the literal", text_of(message_holding(cat({sigs(3, 300), lit}))),
       text, ""},
      {"a literal after a compressed packet of definite length",
       text_of(message_holding(cat({deflated(lit), literal("after")}))), "", "decrypt body"},
      {"a literal after the encrypted data", text_of(cat({message_holding(lit), literal("x")})), "",
       "start decryptor"},
      {"a second encrypted message after the first",
       text_of(cat({message_holding(lit), message_holding(literal("second"))})), "",
       "start decryptor"},
      {"more signature packets than a message carries",
       text_of(message_holding(deflated(cat({sigs(65, 100), lit})))), "", "decrypt body"},
      {"signature packets larger together than any real ones",
       text_of(message_holding(deflated(cat({sigs(3, 400 * 1024), lit})))), "", "decrypt body"},
  };
  // Every message goes through both the streaming and the in-memory way in, and the two must agree
  // on the plaintext or on the error. A change to one path that forgets the other shows up here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.message);
    // What this stream holds is compared only for messages that open. For refused ones the test
    // looks at the returned error alone.
    std::ostringstream out;
    auto streamed = decrypt_to_stream(decryption_key_list(alice_unlocked()), in, out, {});
    auto held = decrypt_bytes(alice_unlocked(), bytes_of(c.message));
    if (c.error.empty()) {
      ASSERT_TRUE(held) << held.error().chain();
      EXPECT_EQ(text_of(*held), c.plain);
      ASSERT_TRUE(streamed) << streamed.error().chain();
      EXPECT_EQ(out.str(), c.plain);
      continue;
    }
    ASSERT_FALSE(held);
    EXPECT_EQ(error_text(held.error()), c.error) << held.error().chain();
    ASSERT_FALSE(streamed);
    EXPECT_EQ(error_text(streamed.error()), c.error) << streamed.error().chain();
  }
}

// The held key is also a public key that could check the signature, so this test signs with it and
// varies only the signer list.
TEST(Decrypt, VerdictNeverComesFromTheUsersOwnKey) {
  // Signed by Alice herself; only Bob listed: the held key must not make it good.
  auto own = encrypt_for_recipients(&alice_unlocked(), bytes_of("x"), false,
                                    {alice().publicKeyArmored}, true, false);
  ASSERT_TRUE(own);
  auto r = decrypt_verify_text(alice_unlocked(), *own, {bob_public()});
  ASSERT_TRUE(r);
  // Failed and not None: a signature is there and signers were given, but none of them made it.
  // The call itself still succeeds and returns the text.
  EXPECT_EQ(r->sig, Verdict::Failed);
  // The same message with Alice listed gives Good, which shows that the Failed above came from the
  // list and not from a broken signature.
  r = decrypt_verify_text(alice_unlocked(), *own, {alice().publicKeyArmored});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sig, Verdict::Good);
  // Unsigned with signers given: none.
  auto unsigned_msg = encrypt_for_recipients(nullptr, bytes_of("x"), false,
                                             {alice().publicKeyArmored}, false, false);
  r = decrypt_verify_text(alice_unlocked(), *unsigned_msg, {bob_public()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sig, Verdict::None);
}

// Two forms of the same 5,000 letters are damaged: the armoured one is read by decrypt_text, the
// binary one by decrypt_bytes.
TEST(Decrypt, TamperedAndTruncatedInputFailsCleanly) {
  auto armored = encrypt_for_recipients(nullptr, bytes_of(std::string(5000, 'a')), true,
                                        {alice().publicKeyArmored}, false, false);
  ASSERT_TRUE(armored);
  auto bin = encrypt_bytes(bytes_of(std::string(5000, 'a')), {alice().publicKeyArmored});
  ASSERT_TRUE(bin);

  // A flipped byte in the encrypted data: the integrity check refuses it.
  Bytes flipped = *bin;
  // The encrypted data comes last in the message, so a place 100 bytes before the end lies inside
  // it, past the session-key packet.
  flipped[flipped.size() - 100] ^= 0x01;
  auto r = decrypt_bytes(alice_unlocked(), flipped);
  ASSERT_FALSE(r);
  EXPECT_TRUE(error_text(r.error()) == "decrypt body" || error_text(r.error()) == "start decryptor")
      << error_text(r.error());

  // Every truncation and random damage: an error, never a crash or a wrong success.
  for (std::size_t len = 0; len < bin->size(); len += 97) {
    auto t = decrypt_bytes(alice_unlocked(), ByteView(*bin).first(len));
    EXPECT_FALSE(t) << len;
  }
  for (std::size_t len = 0; len < armored->size(); len += 301) {
    EXPECT_FALSE(decrypt_text(alice_unlocked(), armored->substr(0, len))) << len;
  }
  // The fixed seed makes the generator give the same numbers in each run.
  std::mt19937 rng(7);
  for (int i = 0; i < 400; ++i) {
    Bytes damaged = *bin;
    // Half of the damage lands in the session-key packets and the headers after them.
    std::size_t span = i % 2 ? damaged.size() : std::min<std::size_t>(damaged.size(), 160);
    // One to three bytes are overwritten, by i % 3. A random value can equal the byte it replaces,
    // so a round may leave the message as it was.
    for (int n = 0; n < 1 + i % 3; ++n) damaged[rng() % span] = static_cast<std::uint8_t>(rng());
    auto d = decrypt_bytes(alice_unlocked(), damaged);
    // Success is therefore allowed, but only with the exact original text. Altered plaintext is
    // the failure this loop looks for.
    if (d) {
      EXPECT_EQ(text_of(*d), std::string(5000, 'a'));
    }
  }
}

TEST(Decrypt, OutputLimitStopsBombs) {
  // The limit itself, on a small scale: exactly at the limit passes, one byte more is refused.
  const std::size_t cap = 100000;
  // The sizes are 100,000 and 100,001. Any slip between "more than" and "at least" in the limit
  // check breaks one of the two rounds.
  for (std::size_t size : {cap, cap + 1}) {
    auto msg = encrypt_bytes(bytes_of(std::string(size, 'z')), {alice().publicKeyArmored});
    ASSERT_TRUE(msg);
    // The capped call takes the limit as its last argument, so the boundary can be tested without
    // producing 600 MiB.
    auto r = decrypt_and_verify_capped(alice_unlocked(), decryption_key_list(alice_unlocked()),
                                       *msg, {}, cap);
    if (size == cap) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(r->plaintext.size(), cap);
    } else {
      ASSERT_FALSE(r);
      // The text is fixed and names 600 MiB whatever cap was passed, so it is the same here with a
      // cap of 100,000 bytes.
      EXPECT_EQ(error_text(r.error()),
                "decrypted output exceeds 600 MiB and was refused (possible decompression bomb)");
    }
  }
  // A compressed message that unpacks far beyond the limit is stopped while unpacking.
  auto bomb = gpg_encrypt({"--compress-algo", "bzip2", "-z", "9"}, std::string(8 << 20, '\0'));
  // Makes sure the message really is a bomb: under 4,096 bytes for 8 MiB of output is a ratio
  // above 2,000 to 1. If gpg stopped compressing, the refusal below would show far less.
  EXPECT_LT(bomb.size(), 4096u);
  auto r = decrypt_and_verify_capped(alice_unlocked(), decryption_key_list(alice_unlocked()),
                                     bytes_of(bomb), {}, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()),
            "decrypted output exceeds 600 MiB and was refused (possible decompression bomb)");
  // 600 * 1024 * 1024 is 629,145,600. This ties the constant to the figure in the error text, so
  // changing one without the other fails here.
  EXPECT_EQ(kMaxPlaintext, 629145600u);
}

TEST(Decrypt, TextRulesAndShareKeys) {
  const auto to_alice = [](std::string_view s) {
    return *encrypt_for_recipients(nullptr, bytes_of(s), true, {alice().publicKeyArmored}, false,
                                   false);
  };
  auto crlf = to_alice("a\r\nb\rc\n");
  // Reading as text turns each CR LF into LF and leaves a lone CR alone: the seven bytes sent come
  // back as six, with the CR between b and c kept.
  EXPECT_EQ(must(decrypt_text(alice_unlocked(), crlf)), "a\nb\rc\n");
  // Reading as bytes changes nothing, so files come back exactly as they were sent.
  EXPECT_EQ(text_of(must(decrypt_bytes(alice_unlocked(), bytes_of(crlf)))), "a\r\nb\rc\n");
  // Two kinds of bad UTF-8: C3 opens a two-byte sequence but 28 cannot continue it, and ED A0 80
  // encodes the surrogate U+D800, which UTF-8 forbids.
  auto bad_utf8 = to_alice("ok \xC3\x28 \xED\xA0\x80");
  auto t = decrypt_text(alice_unlocked(), bad_utf8);
  ASSERT_FALSE(t);
  EXPECT_EQ(error_text(t.error()), "decrypt utf-8");
  // The same message opens as bytes, so the error above comes from the text rule and not from
  // decryption.
  EXPECT_TRUE(decrypt_bytes(alice_unlocked(), bytes_of(bad_utf8)));

  // Share keys: opened ones decrypt (hidden recipients too); generated ones never do.
  const auto& share = share_peer_key();
  auto to_share = gpg_out(
      peer().gpg({"--armor", "--trust-model", "always", "--recipient", share.fpr, "--encrypt"},
                 "for the share"));
  auto to_share_hidden = gpg_out(peer().gpg({"--armor", "--trust-model", "always", "--throw-keyids",
                                             "--recipient", share.fpr, "--encrypt"},
                                            "hidden share"));
  // Either Alice's key or the share key can open this one. It checks that having both at hand does
  // not get in the way.
  auto to_both = gpg_out(peer().gpg({"--armor", "--trust-model", "always", "--recipient", share.fpr,
                                     "--recipient", kAlice, "--encrypt"},
                                    "both"));
  // This test adds keys, so it needs its own copy. alice_unlocked() is shared by the other tests
  // and must stay as it is.
  UnlockedKey held = unlock_alice();
  auto r = decrypt_text(held, to_share);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "start decryptor");
  // The same secret goes first into the generated list and then into the opened one. Only the
  // second makes the message open, so the list a share key is in decides, not whether its secret
  // is present.
  held.generated_share_keys.push_back(make_share_key(share.sec, "s1"));
  r = decrypt_text(held, to_share);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "start decryptor");
  held.opened_share_keys.push_back(make_share_key(share.sec, "s1"));
  EXPECT_EQ(must(decrypt_text(held, to_share)), "for the share");
  EXPECT_EQ(must(decrypt_text(held, to_share_hidden)), "hidden share");
  EXPECT_EQ(must(decrypt_text(held, to_both)), "both");
  // The share-wrap checks decrypt with the user's own keys only.
  auto own = decrypt_and_verify(held, own_decryption_keys(held), bytes_of(to_share), {});
  ASSERT_FALSE(own);
  EXPECT_EQ(error_text(own.error()), "start decryptor");

  // Verifying with the same signers follows the held keys: a new set of opened share keys (or a
  // new signer list) is never answered from the keyring of the previous one.
  auto signed_to_share = gpg_out(peer().gpg_with_passphrase(
      kBobPass,
      {"--armor", "--trust-model", "always", "--recipient", share.fpr, "--sign", "--local-user",
       bob_fingerprint(), "--encrypt"},
      "signed for the share"));
  const std::vector<std::string> bob{bob_public()};
  UnlockedKey fresh = unlock_alice();
  auto signed_to_alice = gpg_encrypt({"--sign", "--local-user", bob_fingerprint()}, "to alice");
  // This call comes first on purpose: it uses Bob's signer list before the share key is added, so
  // a keyring kept from it would lack the share key and fail the next call.
  EXPECT_EQ(must(decrypt_verify_text(fresh, signed_to_alice, bob)).sig, Verdict::Good);
  fresh.opened_share_keys.push_back(make_share_key(share.sec, "s1"));
  EXPECT_EQ(must(decrypt_verify_text(fresh, signed_to_share, bob)).sig, Verdict::Good);
  EXPECT_EQ(must(decrypt_verify_text(fresh, signed_to_share, {alice().publicKeyArmored})).sig,
            Verdict::Failed);
  // The other direction: after the key is removed, a message that opened a moment ago with the
  // same signers must fail again. A reused keyring would still open it.
  fresh.opened_share_keys.clear();
  auto gone = decrypt_verify_text(fresh, signed_to_share, bob);
  ASSERT_FALSE(gone);
  EXPECT_EQ(error_text(gone.error()), "start decryptor");
}

TEST(Verify, DetachedSignaturesFromGnupg) {
  const std::string data = "signed text\nsecond line\n";
  // A text-mode signature is made over the data with its line ends as CR LF, which is why the row
  // with CR LF data must verify just like the one with LF.
  auto text_sig = gpg_out(peer().gpg_with_passphrase(
      kBobPass, {"--armor", "--local-user", bob_fingerprint(), "--textmode", "--detach-sign"},
      data));
  // There is no --armor here, so the binary row also checks that raw signature packets are
  // accepted, while the other signatures come armoured.
  auto bin_sig = gpg_out(peer().gpg_with_passphrase(
      kBobPass, {"--local-user", bob_fingerprint(), "--detach-sign"}, data));
  struct Case {
    std::string name, data, signature;
    std::vector<std::string> signers;
    bool ok;
  } cases[] = {
      {"text signature", data, text_sig, {bob_public()}, true},
      {"text signature, CR LF data",
       "signed text\r\nsecond line\r\n",
       text_sig,
       {bob_public()},
       true},
      {"binary signature", data, bin_sig, {bob_public()}, true},
      {"signer among junk", data, text_sig, {"junk", bob_public()}, true},
      {"no signers", data, text_sig, {}, false},
      {"only junk signers", data, text_sig, {"junk"}, false},
      {"other signer", data, text_sig, {alice().publicKeyArmored}, false},
      {"other data", "signed text\n", text_sig, {bob_public()}, false},
      {"garbled signature", data, text_sig.substr(0, text_sig.size() / 2), {bob_public()}, false},
      {"empty signature", data, "", {bob_public()}, false},
  };
  // The answer is a plain bool, so a wrong signer, changed data, a damaged signature and an empty
  // signer list all have to come out as false.
  for (const auto& c : cases)
    EXPECT_EQ(verify_detached(bytes_of(c.data), bytes_of(c.signature), c.signers), c.ok) << c.name;
}

}  // namespace
}  // namespace quillmere::crypto::test
