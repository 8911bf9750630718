// The compressed packet's inflation (deflate, zlib, bzip2): the first byte picks the algorithm,
// the rest is the packet's body. What comes out stays within the budget.
#include <array>

#include "crypto/detail/data_packet.hpp"
#include "crypto/detail/data_parts.hpp"
#include "crypto/detail/packets.hpp"
#include "fuzz/fuzz.hpp"

using namespace quillmere::crypto;
using namespace quillmere::crypto::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  quillmere::base::Bytes packet;
  append_packet(packet, 8, ByteView(data + 1, size - 1));
  ViewSource source(packet);
  std::uint8_t tag = 0;
  bool bad = false;
  auto body = next_packet(source, tag, bad);
  QM_FUZZ_CHECK(body && !bad && tag == 8);
  constexpr std::size_t kBudget = 1 << 20;
  std::size_t budget = kBudget;
  auto out = data::inflated(*body, data[0] % 4, budget);
  if (!out) return 0;
  std::array<std::uint8_t, 4096> buf;
  std::size_t total = 0;
  while (std::size_t n = out->read(buf.data(), buf.size())) total += n;
  QM_FUZZ_CHECK(total <= kBudget);
  return 0;
}
