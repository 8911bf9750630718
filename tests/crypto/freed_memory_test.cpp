// Secrets never outlive their use in freed memory: this test binary replaces the global
// operator delete, and every block freed while a scan is on is searched for the secrets.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <string>

#include "base/secret.hpp"
#include "crypto/fixtures.hpp"
#include "records/record.hpp"
#include "support/must.hpp"

namespace {

struct Scan {
  std::atomic<bool> on{false};
  const char* needles[4] = {};
  std::size_t lengths[4] = {};
  std::atomic<int> hits[4] = {};
  std::atomic<int> library_hits[4] = {};
};
Scan g_scan;

void scan_block(void* p) {
  if (p == nullptr || !g_scan.on.load(std::memory_order_relaxed)) return;
  std::size_t n = malloc_usable_size(p);
  for (int i = 0; i < 4; ++i) {
    if (g_scan.needles[i] == nullptr) continue;
    if (memmem(p, n, g_scan.needles[i], g_scan.lengths[i]) == nullptr) continue;
    // The OpenPGP library's own stream buffers are out of our reach: counted apart.
    g_scan.on = false;
    void* frames[3];
    Dl_info info{};
    bool library = backtrace(frames, 3) == 3 && dladdr(frames[2], &info) != 0 &&
                   info.dli_fname != nullptr && std::strstr(info.dli_fname, "librnp") != nullptr;
    ++(library ? g_scan.library_hits[i] : g_scan.hits[i]);
    g_scan.on = true;
  }
}

}  // namespace

// New and delete are both replaced, on malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  scan_block(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  scan_block(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  scan_block(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  scan_block(p);
  std::free(p);
}

namespace quillmere::crypto::test {
namespace {

// Counts the freed blocks holding each needle while it lives.
class FreedScan {
 public:
  explicit FreedScan(std::initializer_list<std::string_view> needles) {
    int i = 0;
    for (auto n : needles) {
      g_scan.needles[i] = n.data();
      g_scan.lengths[i] = n.size();
      g_scan.hits[i] = 0;
      g_scan.library_hits[i] = 0;
      ++i;
    }
    g_scan.on = true;
  }
  ~FreedScan() { stop(); }
  void stop() {
    g_scan.on = false;
    for (auto& n : g_scan.needles) n = nullptr;
  }
  // Blocks our own code freed with the needle in them.
  int hits(int i) const { return g_scan.hits[i].load(); }
  int library_hits(int i) const { return g_scan.library_hits[i].load(); }
};

TEST(FreedMemory, AMovedShortSecretLeavesNothingInItsOldPlace) {
  const std::string secret = "short-pw-123";  // small enough for in-place storage
  FreedScan scan({secret});
  auto* box = new std::optional<base::SecretString>(base::SecretString(secret));
  base::SecretString taken = std::move(**box);
  delete box;
  auto* assigned = new base::SecretString(secret);
  base::SecretString target;
  target = std::move(*assigned);
  delete assigned;
  scan.stop();
  EXPECT_EQ(scan.hits(0), 0);
  EXPECT_EQ(taken.view(), secret);
  EXPECT_EQ(target.view(), secret);
}

TEST(FreedMemory, ReadingAnEscapedSecretTextLeavesNoPieceOfItBehind) {
  // Escapes make the reader put the text together in its scratch buffer, which grows block by
  // block as the text goes on.
  std::string json = "\"", plain;
  for (int i = 0; i < 40; ++i) {
    std::string piece = "seg" + std::to_string(100 + i) + "-secret-part";
    json += piece + "\\n";
    plain += piece + "\n";
  }
  json += "\"";
  const std::string needle = plain.substr(0, 40);
  std::optional<base::SecretString> read;
  {
    FreedScan scan({needle});
    read.emplace(must(records::read_text<base::SecretString>(json)));
    scan.stop();
    EXPECT_EQ(scan.hits(0), 0);
  }
  EXPECT_EQ(read->view(), plain);
}

TEST(FreedMemory, EncryptingASecretLeavesNoPlainCopyBehind) {
  // A share key's secret as a wrap carries it, encrypted to a member.
  const std::string secret = "-----BEGIN PGP PRIVATE KEY BLOCK----- wrapped share secret 7f3a9c";
  std::string encrypted;
  {
    FreedScan scan({secret});
    auto msg = encrypt_for_recipients(&alice_unlocked(), bytes_of(secret), false,
                                      {alice().publicKeyArmored}, true, false);
    ASSERT_TRUE(msg) << msg.error().chain();
    encrypted = *msg;
    // And back: the text the decryption hands over is the caller's, wiped here.
    std::string text = must(decrypt_text(alice_unlocked(), encrypted));
    base::SecretString back = base::SecretString::take(text);
    scan.stop();
    EXPECT_EQ(scan.hits(0), 0);
    // The library's own buffers that held the plaintext go back to the wiping heap.
    if (scan.library_hits(0) > 0)
      std::cout << "library buffers freed with the plaintext: " << scan.library_hits(0) << "\n";
    EXPECT_EQ(back.view(), secret);
  }
}

TEST(FreedMemory, DecryptingASecretLeavesNoPlainCopyBehind) {
  // A share key's secret text as its wrap carries it, signed, long enough to come out of the
  // decryption in many pieces (the plaintext buffer grows on the way), opened as the check of
  // a wrap opens it: decrypted with the signature verified.
  std::string secret = "-----BEGIN PGP PRIVATE KEY BLOCK----- wrapped share secret 2d81e4\n";
  while (secret.size() < 200 * 1024) secret += "c2VjcmV0IGtleSBtYXRlcmlhbCBsaW5lIG9mIGFybW91cg==\n";
  const std::string head = secret.substr(0, 60);
  const std::string tail = secret.substr(secret.size() - 120, 60);
  auto msg = must(encrypt_for_recipients(&alice_unlocked(), bytes_of(secret), false,
                                         {alice().publicKeyArmored}, true, false));
  const UnlockedKey& key = alice_unlocked();
  {
    FreedScan scan({head, tail});
    {
      auto opened = must(decrypt_and_verify(key, own_decryption_keys(key), bytes_of(msg),
                                            {alice().publicKeyArmored}));
      EXPECT_EQ(opened.verdict, Verdict::Good);
      EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(opened.plaintext.data()),
                                   opened.plaintext.size()) == secret);
    }
    // A plaintext refused for its size goes too, wiped.
    auto refused = decrypt_and_verify_capped(key, own_decryption_keys(key), bytes_of(msg), {},
                                             secret.size() - 1);
    EXPECT_FALSE(refused);
    scan.stop();
    EXPECT_EQ(scan.hits(0), 0);
    EXPECT_EQ(scan.hits(1), 0);
  }
}

TEST(FreedMemory, OpeningACompressedWrapAndItsShareKeyLeavesNoPlainCopyBehind) {
  // A share key's text as other clients wrap it: compressed (zlib and bzip2 by gpg, padded
  // deflate by sq, deflate by us), opened as the check of a wrap opens it; then the share key
  // itself read as the held share keys are made from it.
  const std::string& share_text = share_peer_key().sec;
  const std::string line = share_text.substr(share_text.find("\n\n") + 2, 64);
  std::string secret = share_text;
  while (secret.size() < 100 * 1024) secret += share_text;
  const std::vector<std::string> to_alice{"--trust-model", "always", "--recipient",
                                          "alice@example.org"};
  auto gpg_with = [&](const char* algo) {
    auto args = to_alice;
    args.insert(args.end(), {"--compress-algo", algo, "--encrypt"});
    return gpg_out(peer().gpg(args, secret));
  };
  const std::string messages[] = {gpg_with("zlib"), gpg_with("bzip2"), gpg_with("zip"),
                                  sq_encrypt(alice().publicKeyArmored, secret),
                                  text_of(message_holding(deflated(literal(secret))))};
  const UnlockedKey& key = alice_unlocked();
  FreedScan scan({line});
  for (const auto& m : messages) {
    auto opened = must(
        decrypt_and_verify(key, own_decryption_keys(key), bytes_of(m), {alice().publicKeyArmored}));
    EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(opened.plaintext.data()),
                                 opened.plaintext.size()) == secret);
  }
  {
    auto cert = must(Cert::parse(share_text));
    auto keys = must(unprotected_keys(cert, bytes_of(share_text)));
    EXPECT_FALSE(keys.decryption_keys.empty());
  }
  scan.stop();
  EXPECT_EQ(scan.hits(0), 0);
  if (scan.library_hits(0) > 0)
    std::cout << "library buffers freed with the share key text: " << scan.library_hits(0) << "\n";
}

TEST(FreedMemory, UnlockAndLockLeaveNoPassphraseBehind) {
  FreedScan scan({kAlicePass});
  {
    CryptoState state;
    auto key = unlock_private_key(alice().privateKeyArmored, base::SecretString(kAlicePass));
    ASSERT_TRUE(key) << key.error().chain();
    state.replace(std::move(*key));
    state.wipe();
  }
  scan.stop();
  EXPECT_EQ(scan.hits(0), 0);
}

}  // namespace
}  // namespace quillmere::crypto::test
