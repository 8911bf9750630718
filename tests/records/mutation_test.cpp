// Random mutations of valid texts: every reader must end with a value or an error, never crash,
// hang or read out of bounds (run this under the sanitizer build too), and whatever it accepts
// must write and read back to the same text.
#include <gtest/gtest.h>

#include <random>

#include "records/drive.hpp"
#include "records/outbox.hpp"
#include "records/sharing.hpp"
#include "records/sync.hpp"
#include "test_records.hpp"

namespace quillmere::records::testing {
namespace {

// Damages small JSON texts at random and hands each result to a row of record readers through
// check. A refused text must carry a message and a line of at least 1. An accepted one is written,
// read again and written once more, and the two written forms must match. The damaged text itself
// is not compared, since its spacing and unknown members do not survive the first write.
template <class T>
void check(std::string_view text) {
  auto r = read_json<T>(text);
  if (!r) {
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_GE(r.error().line, 1u);
    return;
  }
  std::string once = write(*r);
  auto again = read_json<T>(once);
  ASSERT_TRUE(again.has_value()) << once;
  EXPECT_EQ(write(*again), once);
}

TEST(Mutation, ReadersSurviveDamagedInput) {
  const std::vector<std::string> seeds = {
      R"({"id":"a\u00e9\ud83d\ude00","parentId":null,"x":[1,2.5e3,{"k":"v"}]})",
      R"(["id",null])",
      R"({"filename":"f","mime":"m","bytesB64":"QUJD","extra":[[[[true]]]]})",
      R"({"v":18446744073709551615})",
      R"({"1":"a","2":"b"})",
      R"([1,2,3,18446744073709551615])",
      R"([["a","b"],["c","d"]])",
      R"({"changes":[["m","f",null,null,true,false,"t",null,"h"]],"tombstones":[{"id":"t"}],"nextSeq":-1})",
      R"({"next":5,"map":{"d:r":1},"disk":{"1":-2},"uploading":{}})",
      R"({"v":1,"share":"s","version":2,"kind":"k","member":"m","signer":"s","memberFingerprint":"a","shareFingerprint":"b","privateKey":"K\nL"})",
  };
  const std::string alphabet = "{}[]\",:\\u0123456789abcdefnulltrue-+.eE \n\t\x01\xC3\xA9\xFF";
  // The fixed seed and plain remainders, rather than library distributions, give the same edits on
  // every run, so a failing round can be repeated.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 20000; ++round) {
    std::string t = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    // A cut at position 0 empties the text, and a remainder by size zero would be undefined, so
    // the edits stop there. The empty text still goes to the readers.
    for (int e = 0; e < edits && !t.empty(); ++e) {
      std::size_t at = rng() % t.size();
      switch (rng() % 4) {
        case 0:
          t.erase(at, 1 + rng() % 3);
          break;
        case 1:
          t.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 2:
          t[at] = alphabet[rng() % alphabet.size()];
          break;
        case 3:
          t.resize(at);
          break;
      }
    }
    check<MovePayload>(t);
    check<Att>(t);
    check<U64>(t);
    check<NumberMap>(t);
    check<std::vector<std::uint64_t>>(t);
    check<std::vector<TextPair>>(t);
    check<DeltaResponse>(t);
    check<SavedInodes>(t);
    check<WrapBody>(t);
    // The value readers need a text that parses. Their results are dropped, so this part asks no
    // more than that they return.
    auto v = parse_value(t);
    if (v) {
      (void)read_value<Att>(*v);
      (void)read_value<MovePayload>(*v);
    }
  }
}

}  // namespace
}  // namespace quillmere::records::testing
