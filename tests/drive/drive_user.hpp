// The drive tests' signed-in user "drive": its key, made once per test process, the key
// unlocked, and texts sealed to it as the service holds them (names and headers armoured,
// content binary).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/secret.hpp"
#include "crypto/crypto.hpp"
#include "support/must.hpp"

namespace quillmere::drive::test {

inline constexpr const char* kUserPass = "drive pass";

inline const crypto::GeneratedKey& user_key() {
  static const crypto::GeneratedKey k = [] {
    auto g = crypto::generate_user_key("drive user <drive@example.org>", base::SecretString(kUserPass));
    if (!g) std::abort();
    return std::move(*g);
  }();
  return k;
}

// A fresh unlock of the user's key.
inline crypto::UnlockedKey unlocked_user() {
  return test_support::must(
      crypto::unlock_private_key(user_key().privateKeyArmored, base::SecretString(kUserPass)));
}

inline std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Armoured, as names and headers are stored.
inline std::string seal(const std::string& text) {
  return test_support::must(crypto::encrypt_for_recipients(
      nullptr, bytes_of(text), false, {user_key().publicKeyArmored}, false, false));
}

// Binary, as content is stored.
inline std::string seal_binary(const std::string& text) {
  auto b = test_support::must(crypto::encrypt_bytes(bytes_of(text), {user_key().publicKeyArmored}));
  return std::string(b.begin(), b.end());
}

}  // namespace quillmere::drive::test
