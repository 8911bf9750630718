// The IMAP response framer and parser: the input as a server's bytes, fed in pieces whose sizes
// come from the input's first byte, every frame parsed. The framer's frames are the input's
// bytes in order (nothing lost, nothing made up).
#include <string>

#include "fuzz/fuzz.hpp"
#include "mail/imap/response.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 64;
  std::string_view bytes = fuzz::text(data + 1, size - 1);
  // Small caps, so that the limits are reached by small inputs too.
  mail::imap::Framer framer(4096, 1024);
  std::string framed;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    framer.feed(bytes.substr(at, piece));
    for (;;) {
      auto frame = framer.next();
      if (!frame) return 0;
      if (!*frame) break;
      framed += **frame;
      (void)mail::imap::parse_response(**frame);
    }
  }
  QM_FUZZ_CHECK(bytes.starts_with(framed));
  QM_FUZZ_CHECK(framed.size() + framer.buffered() == bytes.size());
  return 0;
}
