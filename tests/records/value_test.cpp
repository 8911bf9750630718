// Reading command arguments from a call's parsed value.
#include <gtest/gtest.h>

#include <cmath>

#include "test_records.hpp"
#include "support/must.hpp"

namespace quillmere::records::testing {
namespace {

TEST(CallValue, NumberKindsAndKeyOrder) {
  auto v = parse_value(R"({"b":1,"a":-1,"c":-0,"d":1.5,"e":18446744073709551616,"a":2,
                           "bodyB64":0,"body":0,"Z":0})");
  ASSERT_TRUE(v.has_value());
  const auto& o = must(v->object());
  EXPECT_EQ(std::get<std::uint64_t>(o.at("a").v), 2u);  // the later value wins
  EXPECT_TRUE(std::holds_alternative<double>(o.at("c").v));
  EXPECT_TRUE(std::signbit(std::get<double>(o.at("c").v)));
  EXPECT_TRUE(std::holds_alternative<double>(o.at("e").v));
  std::vector<std::string> keys;
  for (const auto& [k, _] : o) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a", "b", "body", "bodyB64", "c", "d", "e"}));
  std::string out;
  write_value(*v, out);
  EXPECT_EQ(out,
            R"({"Z":0,"a":2,"b":1,"body":0,"bodyB64":0,"c":-0,"d":1.5,"e":18446744073709551616})");
}

TEST(CallValue, RecordRules) {
  struct Row {
    std::string input, want;
  };
  const Row rows[] = {
      {R"({})", "missing field `filename`"},
      {R"({"mime":1,"filename":2})", "invalid type: integer `2`, expected a string"},
      {R"({"mime":null})", "invalid type: null, expected a string"},
      {R"({"Filename":"a","Mime":"b","BytesB64":"c"})", "missing field `filename`"},
      {R"({"filename":"a","mime":"b","bytesB64":"","x":{"deep":[1,2]}})",
       R"({"filename":"a","mime":"b","bytesB64":""})"},
      {R"(["a","b"])", "invalid length 2, expected struct Att with 3 elements"},
      {R"(["a","b","c","d"])", "invalid length 4, expected fewer elements in array"},
      {R"([1,"b"])", "invalid type: integer `1`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct Att"},
      {R"(true)", "invalid type: boolean `true`, expected struct Att"},
      {R"(null)", "invalid type: null, expected struct Att"},
      {R"(3)", "invalid type: integer `3`, expected struct Att"},
  };
  for (const auto& r : rows) EXPECT_EQ(value_outcome<Att>(r.input), r.want) << r.input;
}

TEST(CallValue, ValueTypes) {
  struct Row {
    std::string (*read)(std::string_view);
    std::string input, want;
  };
  const Row rows[] = {
      {value_outcome<U64>, R"({"v":0})", R"({"v":0})"},
      {value_outcome<U64>, R"({"v":18446744073709551615})", R"({"v":18446744073709551615})"},
      {value_outcome<U64>, R"({"v":-1})", "invalid value: integer `-1`, expected u64"},
      {value_outcome<U64>, R"({"v":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {value_outcome<U64>, R"({"v":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {value_outcome<U64>, R"({"v":"5"})", "invalid type: string \"5\", expected u64"},
      {value_outcome<U32>, R"({"v":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {value_outcome<I64>, R"({"v":-9223372036854775808})", R"({"v":-9223372036854775808})"},
      {value_outcome<I64>, R"({"v":9223372036854775807})", R"({"v":9223372036854775807})"},
      {value_outcome<I64>, R"({"v":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {value_outcome<Flag>, R"({"v":0})", "invalid type: integer `0`, expected a boolean"},
      {value_outcome<Flag>, R"({"v":"true"})", "invalid type: string \"true\", expected a boolean"},
      {value_outcome<std::vector<std::string>>, R"({})", "invalid type: map, expected a sequence"},
      {value_outcome<std::vector<std::string>>, R"([])", "[]"},
      {value_outcome<std::vector<std::string>>, R"(["a","b",3])",
       "invalid type: integer `3`, expected a string"},
      {value_outcome<TextPair>, R"(["a"])", "invalid length 1, expected a tuple of size 2"},
      {value_outcome<TextPair>, R"(["a","b","c"])",
       "invalid length 3, expected fewer elements in array"},
      {value_outcome<TextPair>, R"("a")", "invalid type: string \"a\", expected a tuple of size 2"},
      {value_outcome<std::optional<std::string>>, R"(null)", "null"},
      {value_outcome<Tail>, R"(["a"])", "invalid length 2, expected struct Tail with 4 elements"},
      {value_outcome<Tail>, R"({"id":"a","note":null})", R"({"id":"a","limit":50,"note":null})"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read(r.input), r.want) << r.input;
}

TEST(CallValue, ArgumentTexts) {
  auto call = parse_value(R"({"payload":{"mime":"x"},"flag":1})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(error_text(read_arg<Att>(*call, "store_put", "payload").error()),
            "invalid args `payload` for command `store_put`: missing field `filename`");
  EXPECT_EQ(
      error_text(read_arg<Att>(*call, "store_put", "other").error()),
      "invalid args `other` for command `store_put`: command store_put missing required key other");
  EXPECT_EQ(
      error_text(read_arg<bool>(*call, "store_put", "flag").error()),
      "invalid args `flag` for command `store_put`: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(
      texts::bytes_payload("store_put", "payload"),
      "command store_put expected a value for key payload but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace quillmere::records::testing
