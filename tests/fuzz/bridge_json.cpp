// The bridge's JSON scanner takes exactly what the command surface's reader takes, and the
// members and strings it reads are the reader's.
#include "fuzz/fuzz.hpp"
#include "platform/webview/json_scan.hpp"
#include "records/json.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  auto value = records::parse_value(text);
  QM_FUZZ_CHECK(webview::json::valid(text) == value.has_value());
  auto members = webview::json::members(text);
  QM_FUZZ_CHECK(members.has_value() == (value && value->object()));
  if (members) {
    QM_FUZZ_CHECK(members->size() == value->object()->size());
    for (const auto& [key, raw] : *members) {
      const records::Value* held = value->find(key);
      QM_FUZZ_CHECK(held != nullptr);
      auto s = webview::json::string_value(raw);
      QM_FUZZ_CHECK(s.has_value() == (held->string() != nullptr));
      if (s) QM_FUZZ_CHECK(*s == *held->string());
    }
  }
  if (value && value->string()) {
    // Quoting and reading back give the same text.
    auto back = webview::json::string_value(webview::json::quote(*value->string()));
    QM_FUZZ_CHECK(back && *back == *value->string());
  }
  return 0;
}
