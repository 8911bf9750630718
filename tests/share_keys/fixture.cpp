/*
 * Makes the users, stores and wraps of the share-key tests with the product's own crypto and store
 * calls. A user is generated and unlocked on first use, then shared and mutable, so share keys
 * left in it by one test are still there for the next. bob_wraps_for_alice makes a wrap with bob's
 * key and opens it with alice's, and seal turns an edited body back into a message.
 */
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>

#include "base/secret.hpp"
#include "store/open.hpp"
#include "store/share_wraps.hpp"

namespace quillmere::share_keys::test {

namespace {

// The passphrase is derived from the name, and alice_state() relies on that form to unlock alice's
// key again.
User make_user(const std::string& name) {
  base::SecretString pass("pass of " + name);
  auto g = crypto::generate_user_key(name + " <" + name + "@example.org>", pass);
  if (!g) std::abort();
  auto k = crypto::unlock_private_key(g->privateKeyArmored, pass);
  if (!k) std::abort();
  return User{name, std::move(*g), std::move(*k)};
}

}  // namespace

User& alice() {
  static User u = make_user("alice");
  return u;
}
User& bob() {
  static User u = make_user("bob");
  return u;
}
User& mallory() {
  static User u = make_user("mallory");
  return u;
}

// Unlocks alice's key a second time, so this holder and alice().key keep separate lists of opened
// share keys.
crypto::CryptoState& alice_state() {
  static crypto::CryptoState* s = [] {
    auto* state = new crypto::CryptoState;
    base::SecretString pass("pass of alice");
    auto k = crypto::unlock_private_key(alice().generated.privateKeyArmored, pass);
    if (!k) std::abort();
    state->replace(std::move(*k));
    return state;
  }();
  return *s;
}

TestStore::TestStore() {
  std::vector<std::uint8_t> key(store::kStoreKeySize, 0x42);
  // If opening fails, db_ stays empty and access() answers kStoreNotOpen.
  auto c = store::open(dir_.file("store.db"), key);
  EXPECT_TRUE(c) << c.error().chain();
  if (c) db_.emplace(std::move(*c));
}

// The returned function refers to this TestStore and must not outlive it. It looks at db_ on every
// call, so a close() after access() is noticed.
WithStore TestStore::access() {
  return [this](const std::function<Result<void>(store::Connection&)>& f) -> Result<void> {
    std::lock_guard lock(mutex_);
    if (!db_) return fail(std::string(store::kStoreNotOpen));
    return f(*db_);
  };
}

// Gives nullopt alike for a failed read, a missing pin and a pinned key that does not parse.
std::optional<std::string> TestStore::pinned_fpr(const std::string& username) {
  auto armored = store::pinned_key_armored(*db_, username);
  if (!armored || !*armored) return std::nullopt;
  auto cert = crypto::Cert::parse(**armored);
  if (!cert) return std::nullopt;
  return crypto::fingerprint_hex(*cert);
}

WithStore no_store() {
  return [](const std::function<Result<void>(store::Connection&)>&) -> Result<void> {
    return fail(std::string(store::kStoreNotOpen));
  };
}

std::string text_of(const crypto::Bytes& b) { return std::string(b.begin(), b.end()); }

std::string seal(const crypto::UnlockedKey* signer, const std::string& text,
                 const std::string& recipient_pub) {
  auto sealed = crypto::encrypt_for_recipients(
      signer, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false,
      {recipient_pub}, signer != nullptr, false);
  EXPECT_TRUE(sealed) << sealed.error().chain();
  return sealed.value_or("");
}

Wrapped bob_wraps_for_alice(const std::string& share, std::uint32_t version,
                            const std::string& kind) {
  Wrapped out;
  auto& key = bob().key;
  // Has to run first: the wrap below takes the key from bob's unlocked key by share and version.
  auto made = generate_share_key(key, share, version);
  EXPECT_TRUE(made) << made.error().chain();
  out.public_key = made->publicKeyArmored;
  auto wrapped = wrap_for_member(key, share, version, kind, "alice", alice().pub(), "bob");
  EXPECT_TRUE(wrapped) << wrapped.error().chain();
  out.envelope =
      WrapIn{share, version, kind, "bob", "bob", bob().pub(), made->fingerprint, *wrapped};
  // What alice finds inside.
  auto opened = crypto::decrypt_and_verify(
      alice().key, crypto::own_decryption_keys(alice().key),
      {reinterpret_cast<const std::uint8_t*>(wrapped->data()), wrapped->size()}, {});
  EXPECT_TRUE(opened);
  // The body is read back from the message because it carries the share's private key, which
  // variants need when they seal it again.
  auto body = records::parse_wrap_body(text_of(opened->plaintext));
  EXPECT_TRUE(body) << body.error().chain();
  out.body = *body;
  return out;
}

}  // namespace quillmere::share_keys::test
