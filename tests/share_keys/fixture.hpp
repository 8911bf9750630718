// Shared identities and helpers of the share-key tests: three users with real keys, made once
// per process, a private temporary folder, real stores on disk and hand-made wraps.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "crypto/crypto.hpp"
#include "records/sharing.hpp"
#include "share_keys/share_keys.hpp"
#include "store/db.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::share_keys::test {

struct User {
  std::string name;
  crypto::GeneratedKey generated;
  crypto::UnlockedKey key;
  const std::string& pub() const { return generated.publicKeyArmored; }
  const std::string& fpr() const { return generated.fingerprint; }
};

// The user whose client runs the checks, the owner of shares, and another user.
User& alice();
User& bob();
User& mallory();

// alice unlocked inside a key holder (shared by the tests; each load replaces its lists).
crypto::CryptoState& alice_state();

using test_support::TempDir;

// A store opened for real (schema and all) in its own folder.
class TestStore {
 public:
  TestStore();
  store::Connection& db() { return *db_; }
  // Runs the function with the connection (or none when closed) under a lock.
  WithStore access();
  void close() { db_.reset(); }
  std::optional<std::string> pinned_fpr(const std::string& username);

 private:
  TempDir dir_;
  std::optional<store::Connection> db_;
  std::mutex mutex_;
};

// A holder that answers "not open".
WithStore no_store();

// bob's share key for (share, version), generated on bob's side and wrapped by bob for alice.
struct Wrapped {
  WrapIn envelope;
  std::string public_key;
  records::WrapBody body;  // what the wrap carries
};
Wrapped bob_wraps_for_alice(const std::string& share, std::uint32_t version,
                            const std::string& kind = "folder");

// Encrypts text to recipient, signed by signer unless it is null.
std::string seal(const crypto::UnlockedKey* signer, const std::string& text,
                 const std::string& recipient_pub);

std::string text_of(const crypto::Bytes& b);

}  // namespace quillmere::share_keys::test
