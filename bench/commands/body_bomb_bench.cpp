// A service mail body that is a decompression bomb (1 GiB of zeros, compressed by gpg to a few
// KiB), decrypted through the real command as the reader asks for it (limitMib 16) and as every
// other caller does (no limit, 600 MiB): the time until the refusal and the peak resident growth
// of the process. Run by hand:
//   build-dir/bench/commands/body_bomb_bench
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "app/bodies/bodies.hpp"
#include "commands/test_app.hpp"
#include "crypto/state.hpp"
#include "peers/gnupg_home.hpp"
#include "records/json.hpp"
#include "support/process_memory.hpp"

namespace {

using namespace quillmere;
using commands::testing::call;
using commands::testing::json_str;
using commands::testing::member;

}  // namespace

int main() {
  app::bodies::bind_all();
  commands::testing::TestApp app;
  auto state = std::make_shared<crypto::CryptoState>();
  app.states().put(commands::HolderKind::Crypto, state);
  std::string key =
      call(app, "crypto_generate_key", R"({"userId":"Ann <ann@example.org>","passphrase":"pw"})");
  std::string pub = member(key, "publicKeyArmored");
  if (!call(app, "crypto_unlock",
            "{\"blob\":" + json_str(member(key, "privateKeyArmored")) + ",\"passphrase\":\"pw\"}")
           .starts_with("ok:"))
    return 1;
  testing::GnupgHome gpg;
  gpg.gpg({"--import"}, pub);
  auto made =
      gpg.gpg({"--armor", "--trust-model", "always", "--recipient", member(key, "fingerprint"),
               "--compress-algo", "zlib", "-z", "9", "--encrypt"},
              std::string(std::size_t{1} << 30, '\0'));
  if (made.status != 0) return 1;
  std::printf("bomb: %zu bytes armoured, 1 GiB unpacked\n", made.out.size());
  const std::string head =
      "{\"armored\":" + json_str(made.out) + ",\"signers\":[" + json_str(pub) + "]";
  struct Run {
    const char* name;
    std::string args;
    const char* goal;
  } runs[] = {
      {"reader's body (limitMib 16)", head + ",\"limitMib\":16}",
       "goal: refused in < 0.5 s, peak < +96 MiB"},
      {"no limit (600 MiB)", head + "}", "the limit every other caller keeps"},
  };
  for (const auto& r : runs) {
    test_support::reset_peak_memory();
    const std::size_t before = test_support::process_memory("VmRSS:");
    auto start = std::chrono::steady_clock::now();
    std::string answer = call(app, "crypto_decrypt_text_verified", r.args);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t peak = test_support::process_memory("VmHWM:");
    std::printf("%-30s %6.2f s  peak +%5zu MiB  %s  [%s]\n", r.name, s,
                (peak > before ? peak - before : 0) >> 20, answer.substr(0, 60).c_str(), r.goal);
  }
  return 0;
}
