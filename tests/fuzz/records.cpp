// The records reader: a change-feed page and a call's parsed value. A text the record reader
// takes is JSON to the value reader too (skipped members are checked alike), and a value
// written out reads back to the same text.
#include <string>

#include "fuzz/fuzz.hpp"
#include "records/sync.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  auto page = records::parse_delta_response(text);
  auto value = records::parse_value(text);
  if (page) QM_FUZZ_CHECK(value.has_value());
  if (value) {
    std::string once;
    records::write_value(*value, once);
    auto again = records::parse_value(once);
    QM_FUZZ_CHECK(again.has_value());
    std::string twice;
    records::write_value(*again, twice);
    QM_FUZZ_CHECK(once == twice);
  }
  return 0;
}
