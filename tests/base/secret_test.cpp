/*
 * Checks that secret holders are empty after a wipe or a move, that a copy outlives the wipe of
 * its source, and that the raw wipe leaves zeros.
 */
#include "base/secret.hpp"

#include <gtest/gtest.h>

namespace quillmere::base {
namespace {

TEST(Secret, WipeEmptiesAndMovesLeaveNothingBehind) {
  SecretString s("correct horse battery staple");
  SecretString moved(std::move(s));
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): the source must be wiped
  EXPECT_EQ(moved.view(), "correct horse battery staple");
  moved.wipe();
  EXPECT_TRUE(moved.empty());

  SecretBytes k(32);
  // Bytes 1 to 32, none of them zero, so a zeroed copy could not compare equal.
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(i + 1);
  SecretBytes copy = k;
  EXPECT_EQ(copy, k);
  k.wipe();
  EXPECT_TRUE(k.empty());
  EXPECT_EQ(copy.size(), 32u);
}

TEST(Secret, SecureWipeZeroes) {
  unsigned char buf[16];
  // Starts nonzero, so the zeros can only come from the wipe.
  for (auto& c : buf) c = 0xAA;
  secure_wipe(buf, sizeof buf);
  for (auto c : buf) EXPECT_EQ(c, 0);
}

}  // namespace
}  // namespace quillmere::base
