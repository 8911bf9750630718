/*
 * Checks small shared helpers, mostly with tables of input and expected output: hex text, random
 * ids, path depth, file names cut down to their last part, and the order of mail folders. The two
 * sorts work in place and go by a rank first, path depth or mailbox kind, with a further rule for
 * ties.
 */
#include "base/helpers.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/random.hpp"

namespace quillmere::base {
namespace {

TEST(Helpers, HexEncode) {
  EXPECT_EQ(hex_encode(std::string_view("")), "");
  const std::uint8_t b[] = {0x00, 0x0f, 0xa0, 0xff, 0x7e};
  EXPECT_EQ(hex_encode(b), "000fa0ff7e");
  std::vector<std::uint8_t> sixteen(16, 0xAB);
  EXPECT_EQ(hex_encode(sixteen).size(), 32u);
}

TEST(Helpers, OfflineContentMessage) {
  auto m = offline_content_message();
  // size() counts bytes: the dash takes three in UTF-8, so 45 characters make 47.
  EXPECT_EQ(m.size(), 47u);
  EXPECT_EQ(m, "offline \u2014 file content not on this device yet");
}

TEST(Helpers, RandomHexIdsAreFreshAndLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = random_hex_id();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  // The set drops duplicates, so a single repeated id would leave it smaller than 1000.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Helpers, PathComponentCount) {
  struct Case {
    const char* path;
    std::size_t n;
  } cases[] = {
      {"/home/u/Quillmere", 4},
      {"/home/u/Quillmere/", 4},
      {"/home//u/./Quillmere", 4},
      {"/home/u/../x", 5},
      {"C:\\Users\\u\\Drive", 5},
      {"C:/Users/u", 4},
      {"\\\\srv\\share\\a\\b", 4},
      {"", 0},
      {"a/b", 2},
  };
  for (auto& c : cases) EXPECT_EQ(path_component_count(c.path), c.n) << c.path;
}

TEST(Helpers, SortPathsByDepthIsStableAndPutsFoldersFirst) {
  std::vector<std::string> p = {"/d/f/a.txt", "/d/f/b.txt", "/d/f", "/d/g/", "/d/h"};
  sort_paths_by_depth(p);
  // The trailing slash of /d/g/ adds no depth, so it stays between its equals in input order.
  EXPECT_EQ(p, (std::vector<std::string>{"/d/f", "/d/g/", "/d/h", "/d/f/a.txt", "/d/f/b.txt"}));
  std::vector<std::string> one = {"/x"};
  sort_paths_by_depth(one);
  EXPECT_EQ(one, std::vector<std::string>{"/x"});
}

TEST(Helpers, SafeFileNamesKeepOnlyTheLastPartWithoutControlCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Slashes of both kinds cut the name. Control characters go, including DEL and two-byte C1
  // characters such as c2 85. Empty input stays empty and does not take the fallback.
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {"../../x/escaped.txt", "escaped.txt"},
      {"/root/.config/autostart/update.desktop", "update.desktop"},
      {"..\\..\\Windows\\evil.exe", "evil.exe"},
      {"C:\\Users\\me\\run.bat", "run.bat"},
      {"mixed/dir\\file.txt", "file.txt"},
      {std::string("bell\x07 tab\t nul") + '\0' + "cr\r\nname.txt", "bell tab nulcrname.txt"},
      {"del\x7f and C1 \xc2\x85\xc2\x9f.txt", "del and C1 .txt"},
      {"caf\xc3\xa9 \xc2\xa0.txt", "caf\xc3\xa9 \xc2\xa0.txt"},  // é and a no-break space stay
      {".hidden", ".hidden"},
      // Nothing usable left: the fallback.
      {"../", "attachment"},
      {"/", "attachment"},
      {"dir/..", "attachment"},
      {"x/.", "attachment"},
      {"\x01\x02", "attachment"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.in), c.out) << c.in;
  EXPECT_EQ(safe_file_name("../", ""), "");
}

TEST(Helpers, MailboxRanks) {
  // The whole name has to match: a leading blank or a subfolder of INBOX gets 10, the rank of
  // unknown names.
  struct Case {
    const char* name;
    int rank;
  } cases[] = {{"INBOX", 0},
               {"Drafts", 1},
               {"Sent Items", 2},
               {"[Gmail]/Sent Mail", 2},
               {"SPAM", 3},
               {"Archive", 4},
               {"Deleted Messages", 5},
               {"[Gmail]/Bin", 5},
               {"[Gmail]/All Mail", 10},
               {"", 10},
               {" inbox", 10},
               {"INBOX/Sub", 10}};
  for (auto& c : cases) EXPECT_EQ(mailbox_sort_rank(c.name), c.rank) << c.name;
}

TEST(Helpers, SortMailboxNames) {
  auto sorted = [](std::vector<std::string_view> v) {
    sort_mailbox_names(v);
    return std::vector<std::string>(v.begin(), v.end());
  };
  EXPECT_EQ(sorted({"Trash", "Projects", "Archive", "Sent Items", "INBOX", "Drafts", "Junk"}),
            (std::vector<std::string>{"INBOX", "Drafts", "Sent Items", "Junk", "Archive", "Trash",
                                      "Projects"}));
  // Equal ranks are ordered by name without regard to ASCII case, so sent comes before the longer
  // Sent Items; names that still tie keep their input order.
  EXPECT_EQ(sorted({"Sent Items", "sent"}), (std::vector<std::string>{"sent", "Sent Items"}));
  EXPECT_EQ(sorted({"Sent", "sent"}), (std::vector<std::string>{"Sent", "sent"}));
  EXPECT_EQ(sorted({"sent", "Sent"}), (std::vector<std::string>{"sent", "Sent"}));
  // Only ASCII letters are folded: Ä (c3 84) sorts before ä (c3 a4) by byte value, although it
  // came later in the input.
  EXPECT_EQ(sorted({"\xC3\xA4rger", "b", "\xC3\x84rger", "Zeta", "A"}),
            (std::vector<std::string>{"A", "b", "Zeta", "\xC3\x84rger", "\xC3\xA4rger"}));
}

}  // namespace
}  // namespace quillmere::base
