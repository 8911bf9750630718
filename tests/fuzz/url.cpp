// URLs: a parsed URL's written form parses back to the same URL and host.
#include <string>

#include "fuzz/fuzz.hpp"
#include "net/url.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = net::ParsedUrl::parse(fuzz::text(data, size));
  if (!first || first->handle() == nullptr) return 0;
  auto again = net::ParsedUrl::parse(first->text());
  QM_FUZZ_CHECK(again.has_value());
  QM_FUZZ_CHECK(again->text() == first->text());
  QM_FUZZ_CHECK(again->host() == first->host());
  (void)net::check_api_url(fuzz::text(data, size));
  return 0;
}
