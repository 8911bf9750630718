// The drive's stored values and replies.
#include <gtest/gtest.h>

#include "records/drive.hpp"
#include "test_records.hpp"

namespace quillmere::records::testing {
namespace {

struct Row {
  std::string (*read)(std::string_view);
  std::string input, want;
};

TEST(DriveRecords, Reading) {
  const Row rows[] = {
      {outcome<Activity>,
       R"({"id":"f","name":"a.txt","state":"queued","at":"2024-01-02T03:04:05.678Z"})",
       R"({"id":"f","name":"a.txt","state":"queued","why":"","at":"2024-01-02T03:04:05.678Z"})"},
      {outcome<Activity>, R"({"id":"f","name":"a","state":"s","why":null,"at":"t"})",
       "invalid type: null, expected a string at line 1 column 43"},
      {outcome<Activity>, R"(["f","a","s","w"])",
       "invalid length 4, expected struct Activity with 5 elements at line 1 column 17"},
      {outcome<Activity>, R"(["f","a","s"])",
       "invalid length 4, expected struct Activity with 5 elements at line 1 column 13"},
      {outcome<OpenFile>, R"({"path":"/d/a"})", "missing field `program` at line 1 column 15"},
      {outcome<OpenFile>, R"(["/d/a","gedit"])", R"({"path":"/d/a","program":"gedit"})"},
      {outcome<SavedInodes>, R"({"next":5,"map":{"d:root":1}})",
       R"({"next":5,"map":{"d:root":1},"disk":{},"uploading":{}})"},
      {outcome<SavedInodes>, R"([5,{}])", R"({"next":5,"map":{},"disk":{},"uploading":{}})"},
      {outcome<SavedInodes>, R"({"next":5,"map":{},"disk":{"x":1}})",
       "invalid value: expected key to be a number in quotes at line 1 column 28"},
      {outcome<SavedInodes>, R"({"next":-1,"map":{}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {outcome<SavedInodes>, R"({"next":1,"map":null})",
       "invalid type: null, expected a map at line 1 column 20"},
      {outcome<SavedInodes>, R"({"next":1})", "missing field `map` at line 1 column 10"},
      {outcome<FolderManifest>, R"({"name":"Notes","kind":null,"icon":"x"})",
       R"({"name":"Notes","kind":null})"},
      {outcome<FolderManifest>, R"(["Notes"])", R"({"name":"Notes","kind":null})"},
      {outcome<FolderManifest>, R"(["Notes","notesRoot"])",
       R"({"name":"Notes","kind":"notesRoot"})"},
      {outcome<FileManifest>, R"({"filename":"a.txt"})",
       R"({"filename":"a.txt","contentType":""})"},
      {outcome<FileManifest>, R"({"filename":"a.txt","contentType":null})",
       "invalid type: null, expected a string at line 1 column 38"},
      {outcome<StringPairList>, R"([["local:1","f1"],["local:2"]])",
       "invalid length 1, expected a tuple of size 2 at line 1 column 29"},
      {outcome<StringPairList>, R"([["a","b","c"]])", "trailing characters at line 1 column 11"},
      {outcome<StringPairList>, R"(["a"])",
       "invalid type: string \"a\", expected a tuple of size 2 at line 1 column 4"},
      {outcome<IdNumberList>, R"([["f1",-2],["f2",7]])", R"([["f1",-2],["f2",7]])"},
      {outcome<records::NumberSet>, R"({})",
       "invalid type: map, expected a sequence at line 1 column 0"},
      {outcome<records::NumberSet>, R"([1,-1])",
       "invalid value: integer `-1`, expected u64 at line 1 column 5"},
      {outcome<records::NumberSet>, R"([1.5])",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 4"},
      {outcome<records::NumberSet>, "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read(r.input), r.want) << r.input;
}

TEST(DriveRecords, SetsAndMapsIgnoreOrder) {
  auto set = parse_json_number_set("[3,3,5]");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, (records::NumberSet{3, 5}));
  SavedInodes s;
  s.next = 9;
  for (std::uint64_t i = 1; i < 50; ++i) {
    s.map["f:" + std::to_string(i)] = i;
    s.disk[i] = -static_cast<std::int64_t>(i);
  }
  s.uploading["f:3"] = 3;
  auto back = parse_saved_inodes(write(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->next, 9u);
  EXPECT_EQ(back->map, s.map);
  EXPECT_EQ(back->disk, s.disk);
  EXPECT_EQ(back->uploading, s.uploading);
}

TEST(DriveRecords, UnreadableValuesCountAsAbsent) {
  EXPECT_TRUE(read_or_empty<std::vector<std::string>>(std::nullopt).empty());
  EXPECT_TRUE(read_or_empty<std::vector<std::string>>(std::string()).empty());
  EXPECT_TRUE(read_or_empty<std::vector<std::string>>(std::string("[1]")).empty());
  EXPECT_EQ(read_or_empty<std::vector<std::string>>(std::string(R"(["a"])")),
            std::vector<std::string>{"a"});
  EXPECT_FALSE(read_or_none<records::NumberSet>(std::string()).has_value());
  EXPECT_FALSE(read_or_none<SavedInodes>(std::string("{")).has_value());
}

TEST(DriveRecords, Replies) {
  EXPECT_EQ(
      write(DriveStatus{}),
      R"({"supported":true,"attached":false,"mountpoint":null,"warned":false,"copiesOnDisk":true,"leftOnDisk":false})");
  EXPECT_EQ(write(DriveNotice{{{"/home/u/Drive/a.odt", "soffice.bin"}}}),
            R"({"files":[{"path":"/home/u/Drive/a.odt","program":"soffice.bin"}]})");
  EXPECT_EQ(write(DriveNotice{}), R"({"files":[]})");
  EXPECT_EQ(write(UnsentFiles{{"a", "b"}, 2}), R"({"files":["a","b"],"pending":2})");
  EXPECT_EQ(write(std::vector<Activity>{{"f", "n", "queued", "", "t"}}),
            R"([{"id":"f","name":"n","state":"queued","why":"","at":"t"}])");
}

}  // namespace
}  // namespace quillmere::records::testing
