// Reading records from text: accepted forms, every error text and the position it names.
#include <gtest/gtest.h>

#include <functional>

#include "records/outbox.hpp"
#include "test_records.hpp"

namespace quillmere::records::testing {
namespace {

// Pins what the text reader accepts and the exact wording and position of its errors. Most tests
// are tables of cases that run walks through, calling a reader on the input and comparing one
// string: the record's written form on success, the error text on failure. The last tests cover
// the nesting limit of parse_value and the outbox payload readers, which are chosen by kind.
// Columns in the expected texts count bytes, so changing an input usually moves them.
struct Case {
  // Erases the record type behind one signature, so readers of different records can share a
  // table.
  std::function<std::string(std::string_view)> read;
  std::string input;
  // Compared whole, including the position at the end of an error.
  std::string want;
};

// These name instances of one template, so a table row can start with a short word. Inside this
// namespace an unqualified move means the reader below, not std::move.
const auto id = outcome<IdPayload>;
const auto move = outcome<MovePayload>;
const auto u32 = outcome<U32>;
const auto u64 = outcome<U64>;
const auto i64 = outcome<I64>;
const auto flag = outcome<Flag>;

// Uses EXPECT, so a failing case does not stop the rest. The input is printed because the cases of
// a table share this one line in a failure report.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.want) << "input: " << c.input;
}

TEST(TextReader, RecordForms) {
  run({
      {id, "{\"id\":\"a\"} \t\n\r", R"({"id":"a"})"},
      {id, R"(  {"id" : "a" })", R"({"id":"a"})"},
      {id, R"({"x":[1,[2,{"k":[]}]],"id":"a","x":{"y":null}})", R"({"id":"a"})"},
      {id, R"({"\u0069d":""})", R"({"id":""})"},
      {id, R"(["a"])", R"({"id":"a"})"},
      {move, R"({"id":"a"})", R"({"id":"a","parentId":null})"},
      {move, R"({"parentId":null,"id":"a"})", R"({"id":"a","parentId":null})"},
      {move, R"(["a",null])", R"({"id":"a","parentId":null})"},
      {move, R"(["a","p"])", R"({"id":"a","parentId":"p"})"},
      {outcome<Tail>, R"(["a"])",
       "invalid length 2, expected struct Tail with 4 elements at line 1 column 5"},
      {outcome<Tail>, R"(["a",7,null])", R"({"id":"a","limit":7,"note":null})"},
      {outcome<Tail>, R"({"id":"a","hint":"h"})",
       R"({"id":"a","limit":50,"note":null,"hint":"h"})"},
  });
}

// The column tells how far reading had come. In {"id":5} the number is taken first, giving column
// 7, but in {"id":[1]} the list is refused before its bracket, giving column 6, the colon. A
// repeated member is refused at the closing quote of its second name, before its value, and an
// earlier null counts as given. A missing member is noticed at the closing brace. Skipped values
// fail on the same faults but can word them differently: a comma before the bracket is "trailing
// comma" in a read list and "expected value" in a skipped one.
TEST(TextReader, RecordErrors) {
  run({
      {id, "", "EOF while parsing a value at line 1 column 0"},
      {id, "   ", "EOF while parsing a value at line 1 column 3"},
      {id, "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {id, R"({"id":"a"}x)", "trailing characters at line 1 column 11"},
      {id, "{}", "missing field `id` at line 1 column 2"},
      {id, R"({"ID":"a"})", "missing field `id` at line 1 column 10"},
      {id, R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {move, R"({"id":"a","parentId":null,"parentId":"b"})",
       "duplicate field `parentId` at line 1 column 36"},
      {id, "[]", "invalid length 0, expected struct IdPayload with 1 element at line 1 column 2"},
      {id, R"(["a","b"])", "trailing characters at line 1 column 6"},
      {id, R"(["a",])", "trailing comma at line 1 column 6"},
      {move, R"(["a"])",
       "invalid length 1, expected struct MovePayload with 2 elements at line 1 column 5"},
      {id, R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {id, R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {id, R"({"id":[1]})", "invalid type: sequence, expected a string at line 1 column 6"},
      {id, R"({"id":{}})", "invalid type: map, expected a string at line 1 column 6"},
      {id, R"({"id":true})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
      {id, R"("x")", "invalid type: string \"x\", expected struct IdPayload at line 1 column 3"},
      {id, R"(5)", "invalid type: integer `5`, expected struct IdPayload at line 1 column 1"},
      {id, R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {id, R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {id, R"({"id":"a" "x":1})", "expected `,` or `}` at line 1 column 11"},
      {id, R"({1:2})", "key must be a string at line 1 column 2"},
      {id, R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
      {id, R"({"id")", "EOF while parsing an object at line 1 column 5"},
      {id, R"({"id":)", "EOF while parsing a value at line 1 column 6"},
      {id, R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
      {id, R"(["a")", "EOF while parsing a list at line 1 column 4"},
      {id, "{\n  \"id\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 9"},
      {id, "{\n\"id\":\"a\"\n,\n}", "trailing comma at line 4 column 1"},
      // A skipped value is checked as a read one is, without the nesting budget.
      {id, R"({"x":[1,],"id":"a"})", "expected value at line 1 column 9"},
      {id, R"({"x":{"a":1,},"id":"a"})", "key must be a string at line 1 column 13"},
      {id, R"({"x":[1 2],"id":"a"})", "expected `,` or `]` at line 1 column 9"},
      {id, R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {id, R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
      {id, R"({"x":1e400,"id":"a"})", "number out of range at line 1 column 10"},
      {id, R"({"x":-,"id":"a"})", "invalid number at line 1 column 7"},
      {id, R"({"x":[-01],"id":"a"})", "invalid number at line 1 column 9"},
      {id, R"({"x":01})", "invalid number at line 1 column 7"},
  });
}

TEST(TextReader, Strings) {
  run({
      {id, R"({"id":"\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t"})",
       "{\"id\":\"\xC3\xA9\xF0\x9F\x98\x80/\\\"\\\\\\b\\f\\n\\r\\t\"}"},
      {id, R"({"id":"\x"})", "invalid escape at line 1 column 9"},
      {id, R"({"id":"\u12G4"})", "invalid escape at line 1 column 12"},
      {id, R"({"id":"\uGGGG"})", "invalid escape at line 1 column 10"},
      {id, R"({"id":"\u00"})", "invalid escape at line 1 column 12"},
      {id, R"({"x":"\u0G00","id":"a"})", "invalid escape at line 1 column 10"},
      {id, R"({"id":"\u12)", "EOF while parsing a string at line 1 column 11"},
      {id, R"({"id":"\ud800"})", "unexpected end of hex escape at line 1 column 14"},
      {id, R"({"id":"\ud800\n"})", "unexpected end of hex escape at line 1 column 15"},
      {id, R"({"id":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 19"},
      {id, R"({"id":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {id, "{\"id\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {id, "{\"id\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {id, "{\"id\":\"\xFF\"}", "invalid unicode code point at line 1 column 9"},
      {id, "{\"id\":\"\xC3\"}", "invalid unicode code point at line 1 column 9"},
      {id, "{\"id\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 11"},
      // A skipped member's string is checked as a read one is.
      {id, "{\"x\":\"\xFF\\udc00\",\"id\":\"a\"}",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {id, "{\"x\":[\"\xFF\"],\"id\":\"a\"}", "invalid unicode code point at line 1 column 9"},
      {id, R"({"x":"\ud800x","id":"a"})", "unexpected end of hex escape at line 1 column 13"},
      {id, R"({"x":"\q","id":"a"})", "invalid escape at line 1 column 8"},
      {id, "{\"x\":\"a\x01\",\"id\":\"a\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {id, "{\"x\":[\"\x1F\"],\"id\":\"a\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
  });
}

// The wording depends on how the number was parsed before its range was checked. A whole number
// that fits 64 bits but not the member is an "invalid value", such as 4294967296 for u32. Anything
// parsed as floating point is an "invalid type", even when it is whole: 1.0, 1e3 and -0. Integers
// too large for 64 bits also turn into floating point, so 18446744073709551616 is reported as
// 1.8446744073709552e19. Overflow to infinity, as in 1e400, is an error of its own, while 1e-400
// quietly becomes 0.0.
TEST(TextReader, Numbers) {
  run({
      {u32, R"({"v":4294967295})", R"({"v":4294967295})"},
      {u32, R"({"v":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {u32, R"({"v":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {u32, R"({"v":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
      {u32, R"({"v":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 7"},
      {u32, R"({"v":1e3})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 8"},
      {u32, R"({"v":2.5e-7})",
       "invalid type: floating point `2.5e-7`, expected u32 at line 1 column 11"},
      {u32, R"({"v":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 8"},
      {u32, R"({"v":true})", "invalid type: boolean `true`, expected u32 at line 1 column 9"},
      {u32, R"({"v":01})", "invalid number at line 1 column 7"},
      {u32, R"({"v":-})", "invalid number at line 1 column 7"},
      {u32, R"({"v":-a})", "invalid number at line 1 column 7"},
      {u32, R"({"v":1.})", "invalid number at line 1 column 8"},
      {u32, R"({"v":1e})", "invalid number at line 1 column 8"},
      {u32, R"({"v":+1})", "expected value at line 1 column 6"},
      {u32, R"({"v":1e400})", "number out of range at line 1 column 10"},
      {u32, R"({"v":1e300})", "invalid type: floating point `1e300`, expected u32 at line 1 column 10"},
      {u32, R"({"v":1e-400})",
       "invalid type: floating point `0.0`, expected u32 at line 1 column 11"},
      {u32, "-", "EOF while parsing a value at line 1 column 1"},
      {u32, "1.", "EOF while parsing a value at line 1 column 2"},
      {u64, R"({"v":18446744073709551615})", R"({"v":18446744073709551615})"},
      {u64, R"({"v":0})", R"({"v":0})"},
      {i64, R"({"v":-9223372036854775808})", R"({"v":-9223372036854775808})"},
      {i64, R"({"v":9223372036854775807})", R"({"v":9223372036854775807})"},
      {i64, R"({"v":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {i64, R"({"v":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 25"},
      {i64, R"({"v":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 25"},
  });
}

// The first letter selects the literal and the rest must follow exactly, in lower case: tRue fails
// at its second letter with "expected ident", while x, which starts no value, gives "expected
// value". Neither 1 nor "true" is converted to a boolean.
TEST(TextReader, Literals) {
  run({
      {flag, R"({"v":false})", R"({"v":false})"},
      {flag, R"({"v":1})", "invalid type: integer `1`, expected a boolean at line 1 column 6"},
      {flag, R"({"v":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 11"},
      {flag, R"({"v":tRue})", "expected ident at line 1 column 7"},
      {move, R"({"id":"a","parentId":nUll})", "expected ident at line 1 column 23"},
      {flag, R"({"v":tru)", "EOF while parsing a value at line 1 column 8"},
      {flag, R"({"v":x})", "expected value at line 1 column 6"},
  });
}

// A repeated key in a map is allowed and the last value wins, unlike a repeated record member. A
// set drops repeats. Number keys are read as digits inside quotes: "a" fails at the opening quote,
// while "1x" fails at the x, where the closing quote was due. The order 7 before
// 18446744073709551615 shows that keys are not written in text order. A wrong container at the top
// is refused before its bracket, hence column 0. Elements of one list may mix the object and array
// forms.
TEST(TextReader, Containers) {
  run({
      {outcome<TextMap>, R"({"a":1,"a":2})", R"({"a":2})"},
      {outcome<TextMap>, R"({"a":1,})", "trailing comma at line 1 column 8"},
      {outcome<TextMap>, R"([])", "invalid type: sequence, expected a map at line 1 column 0"},
      {outcome<NumberSet>, R"([3,3,4])", "[3,4]"},
      {outcome<NumberSet>, R"([3,,4])", "expected value at line 1 column 4"},
      {outcome<NumberSet>, R"([3 4])", "expected `,` or `]` at line 1 column 4"},
      {outcome<NumberSet>, R"([3,)", "EOF while parsing a value at line 1 column 3"},
      {outcome<NumberSet>, R"([3,"x"])",
       "invalid type: string \"x\", expected u64 at line 1 column 6"},
      {outcome<NumberSet>, R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
      {outcome<NumberMap>, R"({"7":"a","18446744073709551615":"b"})",
       R"({"7":"a","18446744073709551615":"b"})"},
      {outcome<NumberMap>, R"({"a":"x"})",
       "invalid value: expected key to be a number in quotes at line 1 column 2"},
      {outcome<NumberMap>, R"({"1x":"x"})", "expected `\"` at line 1 column 4"},
      {outcome<NumberMap>, R"({"-1":"x"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 4"},
      {outcome<TextPair>, R"(["a","b"])", R"(["a","b"])"},
      {outcome<TextPair>, R"(["a"])",
       "invalid length 1, expected a tuple of size 2 at line 1 column 5"},
      {outcome<TextPair>, R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {outcome<TextPair>, R"("a")",
       "invalid type: string \"a\", expected a tuple of size 2 at line 1 column 3"},
      {outcome<IdNumberPair>, R"(["a",-3])", R"(["a",-3])"},
      {outcome<std::vector<IdPayload>>, R"([{"id":"a"},["b"]])", R"([{"id":"a"},{"id":"b"}])"},
      {outcome<std::vector<IdPayload>>, R"([{"id":"a"},{}])",
       "missing field `id` at line 1 column 14"},
  });
}

TEST(TextReader, NestingBudget) {
  // For example, nested(3) gives [[[]]].
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Undeclared values use no budget, however deep.
  EXPECT_EQ(id("{\"x\":" + nested(200) + ",\"id\":\"a\"}"), R"({"id":"a"})");
  using Deep = std::vector<std::vector<std::vector<std::uint32_t>>>;
  // Declared lists inside lists are read level by level by their own types.
  EXPECT_EQ(outcome<Deep>("[[[1]]]"), "[[[1]]]");
  // The deepest text that parse_value accepts has 127 levels open at once.
  EXPECT_TRUE(parse_value(nested(127)).has_value());
  // The refusal comes at the 128th opening bracket, which is why the column equals the depth; the
  // closing brackets are not reached.
  auto refused = parse_value(nested(128));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().root_display(), "recursion limit exceeded at line 1 column 128");
}

// The parsers for single payloads follow the same rules as the tables above, for both the object
// and the array form, and keep the position in their errors.
TEST(TextReader, OutboxPayloads) {
  EXPECT_EQ(error_text(parse_rename_payload(R"({"id":"f"})").error()),
            "missing field `headersBlob` at line 1 column 10");
  EXPECT_EQ(error_text(parse_rename_payload(R"({})").error()),
            "missing field `id` at line 1 column 2");
  EXPECT_EQ(error_text(parse_rename_payload(R"(["f"])").error()),
            "invalid length 1, expected struct RenamePayload with 2 elements at line 1 column 5");
  // The \n is a JSON escape inside the raw literal, so the stored text ends with a real newline.
  auto r = parse_rename_payload(R"(["f","-----BEGIN PGP MESSAGE-----\n"])");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->headersBlob, "-----BEGIN PGP MESSAGE-----\n");
  // A flag payload without its flag is valid and stays distinct from one that has a value.
  auto f = parse_flag_payload(R"({"id":"m"})");
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->flag.has_value());
  // Members that belong to another kind's payload are ignored rather than refused.
  EXPECT_EQ(parse_id_payload(R"({"id":"m","parentId":"x"})")->id, "m");
}

// The kind decides which record the payload is read as. For the mail kinds move, flag and
// empty_folder the target is the payload's id, which for empty_folder is the folder.
TEST(TextReader, OutboxPayloadByKind) {
  EXPECT_EQ(mail_target("move", R"({"id":"ext:a:1","parentId":"ext:a:Archive"})"), "ext:a:1");
  EXPECT_EQ(mail_target("flag", R"(["m",null])"), "m");
  EXPECT_EQ(mail_target("empty_folder", R"({"id":"f"})"), "f");
  // No target comes back for two different reasons: here the payload lacks its id, while the next
  // two kinds have no mail target even though their id is present.
  EXPECT_FALSE(mail_target("move", R"({"parentId":"x"})").has_value());
  EXPECT_FALSE(mail_target("file_move", R"({"id":"f"})").has_value());
  EXPECT_FALSE(mail_target("send", R"({"id":"m"})").has_value());
  auto rename = parse_outbox_payload("file_rename", R"({"id":"f","headersBlob":"H"})");
  ASSERT_TRUE(rename.has_value());
  // std::get throws if the kind had produced another payload type, so this also checks the choice
  // of record.
  EXPECT_EQ(std::get<RenamePayload>(*rename).headersBlob, "H");
  EXPECT_EQ(error_text(parse_outbox_payload("move", "{").error()),
            "EOF while parsing an object at line 1 column 1");
  // A kind without a record is refused by name, with no position.
  EXPECT_EQ(error_text(parse_outbox_payload("contact_upsert", "{}").error()),
            "no payload record for kind contact_upsert");
}

}  // namespace
}  // namespace quillmere::records::testing
