// The writer's byte-exact output.
#include <gtest/gtest.h>

#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/outbox.hpp"
#include "test_records.hpp"

namespace quillmere::records::testing {
namespace {

TEST(Writer, Escaping) {
  MovePayload m{"\"\\\t\x01\x1f\x7f/\xC3\xA9\b\f\n\r", std::nullopt};
  EXPECT_EQ(write(m),
            "{\"id\":\"\\\"\\\\\\t\\u0001\\u001f\x7f/\xC3\xA9\\b\\f\\n\\r\",\"parentId\":null}");
  // Long plain runs take the fast path; the escape after them must still be found.
  std::string long_text(37, 'a');
  long_text += '"';
  EXPECT_EQ(write(IdPayload{long_text}), "{\"id\":\"" + std::string(37, 'a') + "\\\"\"}");
}

// The member-name form gives each field the key, flags and place the QM_FIELD form gives it.
TEST(Writer, MemberNameKeys) {
  auto fields_of = [](const auto& desc) {
    std::vector<std::pair<std::string_view, unsigned>> out;
    std::apply([&](const auto&... f) { (out.emplace_back(f.key, f.flags), ...); }, desc.fields);
    return out;
  };
  constexpr auto keys = qm_record_desc(std::type_identity<KeysTail>{});
  EXPECT_EQ(keys.name, "KeysTail");
  EXPECT_EQ(fields_of(keys), fields_of(qm_record_desc(std::type_identity<Tail>{})));
  for (const char* text :
       {R"({"id":"a"})", R"(["a",7,null])", R"({"id":"a","note":"n","hint":"h"})"}) {
    auto a = read_text<Tail>(text);
    auto b = read_text<KeysTail>(text);
    ASSERT_TRUE(a && b) << text;
    EXPECT_EQ(write(*b), write(*a)) << text;
  }
}

TEST(Writer, Numbers) {
  EXPECT_EQ(write(I64{-9223372036854775807 - 1}), R"({"v":-9223372036854775808})");
  EXPECT_EQ(write(U64{18446744073709551615u}), R"({"v":18446744073709551615})");
  EXPECT_EQ(write(std::uint16_t{65535}), "65535");
  EXPECT_EQ(write(NumberMap{{3, "x"}}), R"({"3":"x"})");
}

TEST(Writer, OptionalMembers) {
  EXPECT_EQ(write(Tail{"a", 1, std::nullopt, std::nullopt}), R"({"id":"a","limit":1,"note":null})");
  EXPECT_EQ(write(Tail{"a", 1, "n", "h"}), R"({"id":"a","limit":1,"note":"n","hint":"h"})");
  EXPECT_EQ(write(std::vector<IdPayload>{}), "[]");
  EXPECT_EQ(write(std::vector<IdPayload>{{"a"}, {"b"}}), R"([{"id":"a"},{"id":"b"}])");
}

TEST(Writer, FoundFloatLayout) {
  struct Row {
    double v;
    const char* want;
  };
  // Shortest digits that read back; plain form from 1e-5 up to below 1e16, exponent form outside.
  const Row rows[] = {{1.0, "1.0"},
                      {100.0, "100.0"},
                      {-0.0, "-0.0"},
                      {1.5, "1.5"},
                      {0.1, "0.1"},
                      {123.456, "123.456"},
                      {-2.5, "-2.5"},
                      {1e15, "1000000000000000.0"},
                      {9007199254740993.0, "9007199254740992.0"},
                      {1e16, "1e16"},
                      {1e21, "1e21"},
                      {1e300, "1e300"},
                      {18446744073709551616.0, "1.8446744073709552e19"},
                      {-9223372036854775809.0, "-9.223372036854776e18"},
                      {1e-5, "0.00001"},
                      {1.5e-5, "0.000015"},
                      {1e-6, "1e-6"},
                      {2.5e-7, "2.5e-7"},
                      {5e-324, "5e-324"}};
  for (const auto& r : rows) EXPECT_EQ(texts::format_found_float(r.v), r.want);
}

}  // namespace
}  // namespace quillmere::records::testing
