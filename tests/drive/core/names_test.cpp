// Name rules: server names on disk, sibling clashes, conflicted copies, ignored names, lock
// files, and the names that may enter the drive from a Linux disk.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "drive/core/names.hpp"

namespace quillmere::drive {
namespace {

// The rows pin how a name is repaired: white space is trimmed at both ends, a name left empty
// becomes "unnamed", a slash or NUL turns into an underscore, and the two dot names get one in
// front so they can't mean a folder itself or its parent.
TEST(DriveNames, CleanName) {
  // The cut falls on the stem, so the extension survives: 304 bytes go in, and 251 of them plus
  // the four of ".txt" make 255.
  const std::string long_ascii = std::string(300, 'x') + ".txt";
  std::string long_utf8;
  // This makes 400 bytes. Next to ".pdf" 251 bytes are free, an odd count that would split a
  // two-byte character, so the expected stem ends at 250 bytes, or 125 characters.
  for (int i = 0; i < 200; ++i) long_utf8 += "\xC3\xA9";  // é, two bytes each
  // The row with a NUL inside gives its length, because a string built from the bare literal would
  // end at the NUL and test only "a".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"   ", "unnamed"},
      {"", "unnamed"},
      {"a/b", "a_b"},
      {std::string("a\0b", 3), "a_b"},
      {"..", "_.."},
      {".", "_."},
      {" \t Report \xE3\x80\x80", "Report"},  // ideographic space is Unicode white space
      {"x\x01y", "x\x01y"},                   // control characters pass; disk rules decide
      {"con.txt", "con.txt"},
      {long_ascii, std::string(251, 'x') + ".txt"},
      {long_utf8 + ".pdf", long_utf8.substr(0, 250) + ".pdf"},  // cut between characters
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.in), c.out) << c.in;
  EXPECT_LE(clean_name(std::string(400, 'y')).size(), kMaxNameBytes);
}

TEST(DriveNames, UniqueNamesAreCaseSensitiveAndNumbered) {
  // The set carries over from call to call, each result taking its name, so the order of the lines
  // below matters.
  std::unordered_set<std::string> used;
  EXPECT_EQ(unique_name("Work", used), "Work");
  EXPECT_EQ(unique_name("work", used), "work");  // two names on a case-sensitive disk
  EXPECT_EQ(unique_name("Work", used), "Work (2)");
  // "Work (2)" went to the call before, so the count moves on to the next free number.
  EXPECT_EQ(unique_name("Work", used), "Work (3)");
  EXPECT_EQ(unique_name("a.b", used), "a.b");
  EXPECT_EQ(unique_name("a.b", used), "a (2).b");
  EXPECT_EQ(unique_name(".env", used), ".env");
  // A leading dot starts no extension, so the number goes at the end and not before ".env".
  EXPECT_EQ(unique_name(".env", used), ".env (2)");
  EXPECT_EQ(unique_name("x.tar.gz", used), "x.tar.gz");
  // Only the last dot splits the name.
  EXPECT_EQ(unique_name("x.tar.gz", used), "x.tar (2).gz");
  // A numbered form of a name at the length limit still fits on disk.
  const std::string full = std::string(251, 'n') + ".txt";
  EXPECT_EQ(unique_name(full, used), full);
  // Adding " (2)" to a name of 255 bytes would make 259, so the stem has to give up bytes for it.
  const auto second = unique_name(full, used);
  EXPECT_LE(second.size(), kMaxNameBytes);
  EXPECT_TRUE(second.ends_with(" (2).txt")) << second;
}

TEST(DriveNames, ConflictedName) {
  std::tm t{};
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_mday = 3;
  // Months in std::tm count from zero, so 1 is February and shows as 02 in the stamp, after the
  // day.
  t.tm_mon = 1;
  t.tm_year = 2026 - 1900;
  EXPECT_EQ(conflicted_name("plan.xlsx", t), "plan_conflicted_0905_03022026.xlsx");
  EXPECT_EQ(conflicted_name("README", t), "README_conflicted_0905_03022026");
  EXPECT_EQ(conflicted_name(".env", t), ".env_conflicted_0905_03022026");
}

TEST(DriveNames, IgnoredNames) {
  // The last literal is split because a hex escape takes every hex digit that follows: the D and B
  // of "DBX" would otherwise join \xAA.
  for (const char* n : {"Thumbs.db",
                        "~$Budget.xlsx",
                        "notes.TXT~",
                        "draft.docx.tmp",
                        "x.kdbx.lock",
                        ".~lock.Report.odt#",
                        ".goutputstream-AB12CD",
                        "._Report",
                        ".#notes.org",
                        ".fuse_hidden0001",
                        ".notes.txt.swp",
                        "a.SWX",
                        "b.swo",
                        "c.osl-tmp",
                        "d.TEMP",
                        "desktop.ini",
                        ".directory",
                        ".DS_Store",
                        "a.qdoc.b",
                        "lu3456abc.tmp",
                        "Report.docx~",
                        "x.\xE2\x84\xAA"
                        "DBX.lock"})  // KELVIN SIGN lower-cases to 'k'

    EXPECT_TRUE(is_ignored_name(n)) << n;
  // Near misses: the ending must be the real end of the name, "tmp" needs its dot, and a leading
  // tilde alone is not enough.
  for (const char* n :
       {"thumbs.db.txt", "", "Report.docx", "4913", "tmp", "notes.swp.txt", "~Report.docx"})
    EXPECT_FALSE(is_ignored_name(n)) << n;
}

TEST(DriveNames, LockFiles) {
  // The "~$" form may drop up to two leading characters of the document's name, so "Report" also
  // matches as "eport" and "port".
  for (const char* c : {"~$Report.docx", "~$eport.docx", "~$port.docx", ".~lock.Report.docx#"})
    EXPECT_TRUE(is_lock_file_of(c, "Report.docx")) << c;
  // Dropping three characters is too many; the other form must match case and keep its closing
  // "#".
  for (const char* c :
       {"~$ort.docx", ".~lock.report.docx#", ".~lock.Report.docx", "~$", "Report.docx"})
    EXPECT_FALSE(is_lock_file_of(c, "Report.docx")) << c;
  // Characters, not bytes, count for the two-character allowance.
  EXPECT_TRUE(is_lock_file_of("~$port.docx", "\xC3\xA9\xC3\xA9port.docx"));
  // An ignored document has no lock files.
  EXPECT_FALSE(is_lock_file_of("~$x.tmp", "x.tmp"));
}

TEST(DriveNames, WindowsNames) {
  for (const char* n : {"COM0", "LPT0", "CON .txt", "a.b", "Report", "CONSOLE", "#x#", "a b"})
    EXPECT_TRUE(is_valid_windows_name(n)) << n;
  // Device names match in any case and by the part before the first dot, so "aux.tar.gz" is
  // refused as well.
  for (const char* n : {"", "con.txt", "Lpt3.log", "NUL", "aux.tar.gz", "com9", "name.", "name ",
                        "a\x1f", "a<b", "a>b", "a:b", "a\"b", "a\\b", "a|b", "a?b", "a*b", "a/b"})
    EXPECT_FALSE(is_valid_windows_name(n)) << n;
}

TEST(DriveNames, NamesMadeOnDisk) {
  struct Case {
    std::string name;
    std::optional<std::string_view> refusal;
  } cases[] = {
      {"Work", std::nullopt},
      {"work", std::nullopt},
      {"\xC3\xA9t\xC3\xA9.txt", std::nullopt},
      {std::string(255, 'a'), std::nullopt},
      {std::string(256, 'a'), kTooLongRefused},
      {"\xFF\xFE.txt", kNotUtf8Refused},
      {"a\xC3", kNotUtf8Refused},
      {"\xC0\xAF", kNotUtf8Refused},  // an over-long '/'
      {"CON", kWindowsNameRefused},
      {"lpt1.txt", kWindowsNameRefused},
      {"trailing.", kWindowsNameRefused},
      {"trailing ", kWindowsNameRefused},
      {"tab\tname", kWindowsNameRefused},
      {"what?.txt", kWindowsNameRefused},
  };
  // Comparing the whole optional checks which reason is given, not just that the name is refused;
  // nullopt means it may be made.
  for (const auto& c : cases) EXPECT_EQ(disk_name_refusal(c.name), c.refusal) << c.name;
}

TEST(DriveNames, TrashNames) {
  // The hyphen is what counts: ".Trash-" passes with nothing after it, while ".Trash1" below does
  // not.
  for (const char* n : {".Trash", ".Trash-", ".Trash-1000"}) EXPECT_TRUE(is_trash_name(n)) << n;
  for (const char* n : {".Trash1", ".trash", "Trash", ".Trashcan"})
    EXPECT_FALSE(is_trash_name(n)) << n;
}

}  // namespace
}  // namespace quillmere::drive
