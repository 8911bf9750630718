// The share-key wraps the interface hands to share_load.
#include <gtest/gtest.h>

#include <vector>

#include "args_support.hpp"
#include "share_keys/share_keys.hpp"

namespace quillmere::records::args_testing {
namespace {

using share_keys::WrapIn;
using WrapList = std::vector<WrapIn>;

TEST(WrapInput, Reading) {
  const std::string full =
      R"({"shareId":"s","version":4294967295,"kind":"chat","ownerUsername":"ann",)"
      R"("signerUsername":"bob","signerPublicKeyArmored":null,"shareFingerprint":"ab",)"
      R"("wrapped":"-----BEGIN PGP MESSAGE-----"})";
  const std::vector<Row> rows = {
      {arg<WrapIn>,
       R"({"wrapped":"-----BEGIN PGP MESSAGE-----","shareFingerprint":"ab","signerUsername":"bob",)"
       R"("ownerUsername":"ann","kind":"chat","version":4294967295,"shareId":"s","x":[1]})",
       full},
      {arg<WrapIn>,
       R"(["s",4294967295,"chat","ann","bob",null,"ab","-----BEGIN PGP MESSAGE-----"])", full},
      {arg<WrapIn>, R"(["s",1,"chat","ann","bob",null,"ab"])",
       "invalid length 7, expected struct WrapIn with 8 elements"},
      {arg<WrapIn>, R"(["s",1,"chat","ann","bob",null,"ab","w",null])",
       "invalid length 9, expected fewer elements in array"},
      {arg<WrapIn>,
       R"({"shareId":"s","version":1,"kind":"k","ownerUsername":"a","shareFingerprint":"f","wrapped":"w"})",
       "missing field `signerUsername`"},
      {arg<WrapIn>,
       R"({"shareId":"s","version":1,"kind":"k","ownerUsername":"a","signerUsername":"a","wrapped":"w"})",
       "missing field `shareFingerprint`"},
      {arg<WrapIn>, R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {arg<WrapIn>, R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {arg<WrapIn>, R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {arg<WrapIn>, R"({"version":"1"})", "invalid type: string \"1\", expected u32"},
      {arg<WrapList>, "[]", "[]"},
      {arg<WrapList>, R"(["w"])", "invalid type: string \"w\", expected struct WrapIn"},
      {arg<WrapList>, R"([null])", "invalid type: null, expected struct WrapIn"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read(r.input), r.want) << r.input;
}

}  // namespace
}  // namespace quillmere::records::args_testing
