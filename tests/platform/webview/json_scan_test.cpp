// The bridge's scanner takes exactly the texts the command surface's reader takes.
#include <gtest/gtest.h>

#include <string>

#include "platform/webview/json_scan.hpp"
#include "records/json.hpp"

namespace {

using namespace quillmere;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BridgeJson, TakesAndRefusesWhatTheRecordsReaderDoes) {
  struct Case {
    std::string text;
    bool taken;
  };
  const Case cases[] = {
      {R"({"a":"\ud83d\ude00"})", true},
      {R"({"a":"\uD800"})", false},          // a leading surrogate alone
      {R"({"a":"\udc00"})", false},          // a trailing surrogate alone
      {R"({"a":"\udc00\ud800"})", false},    // a pair the wrong way round
      {R"({"a":"\ud800\u0041"})", false},    // a leading surrogate and a plain character
      {"{\"a\":\"\xFF\"}", false},           // raw bytes that are not UTF-8
      {"{\"a\":\"\xED\xA0\x80\"}", false},   // a surrogate written out as UTF-8
      {"{\"a\":\"\xC3\xA9\"}", true},
      {R"({"a":01})", false},
      {R"({"a":-01})", false},
      {R"({"a":-0})", true},
      {R"({"a":1e400})", false},
      {R"({"a":1e-400})", true},
      {R"({"a":-})", false},
      {"{\"a\":" + nested(126) + "}", true},  // 127 levels with the object
      {"{\"a\":" + nested(127) + "}", false},
      {nested(127), true},
      {nested(128), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(records::parse_value(c.text).has_value(), c.taken) << c.text;
    EXPECT_EQ(webview::json::valid(c.text), c.taken) << c.text;
    if (c.text.starts_with('{')) {
      EXPECT_EQ(webview::json::members(c.text).has_value(), c.taken) << c.text;
    }
  }
  // A string member decodes to the records reader's text.
  EXPECT_EQ(webview::json::string_value(R"("a\u00e9\ud83d\ude00\/")"), "a\xC3\xA9\xF0\x9F\x98\x80/");
  EXPECT_EQ(webview::json::string_value(R"("\udc00")"), std::nullopt);
}

}  // namespace
