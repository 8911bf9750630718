// OpenPGP: packets, armour, keys and decryption with a fixed test key. The key (made for these
// runs only, its passphrase below) is read once from data/test_key.asc.
#include <fstream>
#include <iterator>
#include <string>

#include "crypto/crypto.hpp"
#include "crypto/detail/packets.hpp"
#include "crypto/state.hpp"
#include "fuzz/fuzz.hpp"

using namespace quillmere;

namespace {

// Never freed: the key's handles go back to the OpenPGP library, whose own static state may be
// gone by the time this file's statics are destroyed at exit.
crypto::UnlockedKey* held = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::ifstream in(QM_FUZZ_DATA "/test_key.asc");
  std::string armored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto key = crypto::unlock_private_key(armored, base::SecretString("fuzz test key"));
  if (!key) {
    std::fprintf(stderr, "openpgp: the test key does not unlock: %s\n", key.error().outer().c_str());
    std::abort();
  }
  held = new crypto::UnlockedKey(std::move(*key));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  crypto::ByteView bytes(data, size);
  std::string_view text = fuzz::text(data, size);
  // The packets of a buffer follow one another from its first byte to its last.
  if (auto packets = crypto::detail::split_packets(bytes)) {
    std::size_t at = 0;
    for (const auto& p : *packets) {
      QM_FUZZ_CHECK(p.start == at && p.end > p.start && p.end <= size);
      (void)crypto::detail::packet_body(bytes, p);
      at = p.end;
    }
    QM_FUZZ_CHECK(at == size);
  }
  (void)crypto::crypto_parse_public_key(text);
  (void)crypto::decrypt_bytes(*held, bytes);
  (void)crypto::decrypt_text(*held, text);
  return 0;
}
