// Shared set-up for the local data tests: account keys made once per test process, and small
// helpers around command-probe calls.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "crypto/crypto.hpp"
#include "support/probe_client.hpp"

namespace quillmere::local_data::test {

using testing::CommandProbe;
namespace fs = std::filesystem;

inline constexpr const char* kPass = "pass phrase one";

// The key stays on the heap for the rest of the process, so the returned reference is valid even
// while other statics are being destroyed. A failed generation throws before a key is kept, and
// the next ann() or ben() call tries again.
inline const crypto::GeneratedKey& make_key(const char* user) {
  auto k = crypto::generate_user_key(user, base::SecretString(kPass));
  if (!k) throw std::runtime_error("generate: " + k.error().chain());
  return *new crypto::GeneratedKey(std::move(*k));
}
// Two unrelated account keys, both protected with kPass.
inline const crypto::GeneratedKey& ann() {
  // A function-local static is set up once, by the first call that succeeds, and C++ makes that
  // thread-safe.
  static const crypto::GeneratedKey& k = make_key("Ann <ann@example.org>");
  return k;
}
inline const crypto::GeneratedKey& ben() {
  static const crypto::GeneratedKey& k = make_key("Ben <ben@example.org>");
  return k;
}

inline std::string q(std::string_view s) { return CommandProbe::quote(s); }

inline std::string unlock(CommandProbe& p, const crypto::GeneratedKey& key) {
  return p.call("crypto_unlock",
                "{\"blob\":" + q(key.privateKeyArmored) + ",\"passphrase\":" + q(kPass) + "}");
}

inline std::string user_args(std::string_view username) {
  return "{\"username\":" + q(username) + "}";
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_file(const fs::path& p) {
  std::string out;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

inline void write_file(const fs::path& p, std::string_view text) {
  FILE* f = std::fopen(p.c_str(), "wb");
  // ASSERT_NE leaves only this helper, not the calling test, and needs the helper to return void.
  ASSERT_NE(f, nullptr) << p;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

inline unsigned mode_of(const fs::path& p) {
  // The mask keeps the nine rwx bits and drops the set-id and sticky bits.
  return static_cast<unsigned>(fs::status(p).permissions()) & 0777u;
}

}  // namespace quillmere::local_data::test
