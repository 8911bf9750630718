// The download's ciphertext read out of the service's JSON answer as it arrives: the same bytes
// come out wherever the pieces break (inside an escape, next to a quote, inside a group of four,
// inside a key), only the top-level "ciphertextBlob" counts, and bad text is refused.
#include "drive/backend/blob_extractor.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/base64.hpp"

namespace quillmere::drive::backend {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What the extractor writes for the answer given in these pieces, or its error.
Result<std::string> extract(const std::vector<std::string_view>& pieces) {
  std::ostringstream out;
  BlobExtractor blob(out, nullptr);
  for (auto piece : pieces) QM_TRY(blob.add(bytes(piece)));
  auto n = QM_TRY(blob.finish());
  if (n != out.str().size()) return fail("count differs from what was written");
  return out.str();
}

// Every byte value, so the Base64 text has '/' (escaped in JSON as "\/") and '+', and padding.
std::string every_byte() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s + "x";  // 257 bytes: the text ends in padding
}

std::string json_escaped(const std::string& base64) {
  std::string out;
  for (char c : base64) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

TEST(BlobExtractor, GivesTheSameBytesWhereverThePiecesBreak) {
  const std::string plain = every_byte();
  const std::string blob = json_escaped(base::base64_encode(plain));
  ASSERT_NE(blob.find("\\/"), std::string::npos);
  ASSERT_EQ(blob.back(), '=');
  // Keys and strings that look like the field, before and after it, at other depths.
  const std::string answer =
      R"({"id":"f1","name":"say \"ciphertextBlob\": \\","meta":{"ciphertextBlob":"AAAA"},)"
      R"("list":["ciphertextBlob",{"ciphertextBlob":"QUFB"}], "ciphertextBlob" : ")" +
      blob + R"(","after":"\"ciphertextBlob\""})";
  // Whole, then in two pieces at every place, then in three around each escape and quote.
  ASSERT_EQ(extract({answer}).value_or("(failed)"), plain);
  for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
    std::string_view a(answer);
    auto got = extract({a.substr(0, cut), a.substr(cut)});
    ASSERT_TRUE(got) << "cut at " << cut << ": " << got.error().outer();
    ASSERT_EQ(*got, plain) << "cut at " << cut;
  }
  std::vector<std::string_view> singles;
  for (std::size_t i = 0; i < answer.size(); ++i)
    singles.push_back(std::string_view(answer).substr(i, 1));
  EXPECT_EQ(extract(singles).value_or("(failed)"), plain);
}

TEST(BlobExtractor, RefusesWhatIsNotOneWholeBlob) {
  struct Case {
    const char* answer;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":"f1"})", "missing field `ciphertextBlob`"},
      {R"({"meta":{"ciphertextBlob":"QUFB"}})", "missing field `ciphertextBlob`"},
      {R"({"ciphertextBlob":"QU*B"})", "bad base64"},
      {R"({"ciphertextBlob":"QUE=QUFB"})", "bad base64"},  // data after padding
      {R"({"ciphertextBlob":"QUFBQ"})", "bad base64"},     // a group cut short
      {R"({"ciphertextBlob":"Q==="})", "bad base64"},      // three padding characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto got = extract({c.answer});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().outer(), c.error);
  }
  EXPECT_EQ(extract({R"({"ciphertextBlob":""})"}).value_or("(failed)"), "");
}

}  // namespace
}  // namespace quillmere::drive::backend
