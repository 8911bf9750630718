/*
 * Pins the base64 encoder to known pairs and runs its two decoders over good and bad input. The
 * strict decoder tells which symbol it refused and where, or that the length or padding is wrong;
 * the lenient one skips blanks and gives the same short text for each refusal tried here. Both
 * return a result that has to be tested before its value or error is read.
 */
#include "base/base64.hpp"
#include "support/must.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::base {
namespace {

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, EncodeRoundTrip) {
  const char* cases[][2] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                            {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
  for (auto& c : cases) {
    EXPECT_EQ(base64_encode(std::string_view(c[0])), c[1]);
    auto d = base64_decode_strict(c[1]);
    ASSERT_TRUE(d) << c[1];
    EXPECT_EQ(as_text(*d), c[0]);
  }
  // 256 is 85 groups of three plus one byte, so every byte value is covered and the text ends in a
  // padded group.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(must(base64_decode_strict(base64_encode(all))), all);
}

TEST(Base64, StrictDecoderTexts) {
  // Symbols are given as decimal byte values and offsets count from 0. In Zh== the h (104) stands
  // for 33, binary 100001; its low four bits fall outside the single decoded byte, so they must be
  // zero.
  struct Case {
    const char* in;
    const char* text;
  } cases[] = {
      {"Zm9v!mE=", "Invalid symbol 33, offset 4."},
      {"Zm=vYmE=", "Invalid symbol 61, offset 2."},  // padding inside the data
      {"Zm9vY===", "Invalid symbol 61, offset 5."},  // padding after one symbol of a group
      {"Zm9v\n", "Invalid symbol 10, offset 4."},    // a stray last byte is named first
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9", "Invalid padding"},  // missing padding
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // trailing bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},   // padding before the end
      {"Zm9v Zm9v", "Invalid symbol 32, offset 4."},  // no blanks allowed here
  };
  for (auto& c : cases) {
    auto r = base64_decode_strict(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().outer(), c.text) << c.in;
  }
}

TEST(Base64, LenientDecoderSkipsBlanksAndSaysBadBase64) {
  EXPECT_EQ(as_text(must(base64_decode(" Zm9v\r\nYmE=\t"))), "fooba");
  EXPECT_EQ(as_text(must(base64_decode(""))), "");
  for (const char* bad : {"Zm9v!", "Zm9", "Zh==", "Z", "====", "Zm9v-_"}) {
    auto r = base64_decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().outer(), "bad base64");
  }
}

TEST(Base64, LargeAndHostileInputNeverCrashes) {
  std::string big(3 * 1024 * 1024, 'A');
  // 3145728 symbols without padding are 786432 groups of four, hence 2359296 bytes.
  EXPECT_EQ(base64_decode_strict(big)->size(), big.size() / 4 * 3);
  std::string noise;
  // 7919 is odd, so the low byte runs through all 256 values before it repeats.
  for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>((i * 7919) & 0xFF));
  for (std::size_t len = 0; len < 64; ++len) {
    (void)base64_decode(noise.substr(0, len));
    (void)base64_decode_strict(noise.substr(len, 37));
  }
}

}  // namespace
}  // namespace quillmere::base
