// The desktop utilities: files only where the user chose, the device name and the diagnostic
// log, through command-probe.
#include <gtest/gtest.h>

#include <string>

#include "local_data/fixture.hpp"

namespace quillmere::local_data::test {
namespace {

// Sends commands to a CommandProbe and compares the whole answer string, "ok:" with JSON or "err:"
// with a message. The three helpers build the JSON arguments, and choose() tells the probe which
// paths came from a save, open or drop. That record lasts as long as the probe, so the file test
// makes its choices first, then tries allowed calls, then refused ones, and reads the disk to see
// what happened. The second test needs no choices: it sets the environment for the device name and
// reads the log file back.
std::string write_args(const fs::path& path, std::string_view b64) {
  return "{\"path\":" + q(path.string()) + ",\"contentsB64\":" + q(b64) + "}";
}
std::string text_args(const fs::path& path, std::string_view text) {
  return "{\"path\":" + q(path.string()) + ",\"contents\":" + q(text) + "}";
}
std::string path_args(const fs::path& path) { return "{\"path\":" + q(path.string()) + "}"; }

// The refusal ends with the path as it was passed in, not as resolved: for the link it names
// out-link, not secret.txt.
const std::string kRefused = "err:refusing a path the user did not choose: ";

TEST(DesktopFiles, WritesGoOnlyToSavedPathsAndReadsOnlyToPickedOnes) {
  CommandProbe p;
  fs::path home = p.home();
  fs::path saved = home / "out" / "message.eml";
  fs::create_directories(saved.parent_path());
  // The second path is chosen too, though its folder does not exist, so the later write to it
  // fails in the file system and not as a refusal.
  ASSERT_EQ(p.choose("save", {saved.string(), (home / "missing" / "x.txt").string()}), "ok:null");

  EXPECT_EQ(p.call("write_file", write_args(saved, "aGk=")), "ok:null");
  EXPECT_EQ(read_file(saved), "hi");
  // The asterisk is outside the base64 alphabet. The file must still hold "hi" afterwards, so
  // decoding has to succeed before the file is truncated.
  EXPECT_EQ(p.call("write_file", write_args(saved, "aG*k")), "err:bad base64");
  EXPECT_EQ(read_file(saved), "hi");
  // Empty contents are valid and leave an empty file.
  EXPECT_EQ(p.call("write_file", write_args(saved, "")), "ok:null");
  EXPECT_EQ(read_file(saved), "");
  EXPECT_EQ(p.call("write_text_file", text_args(saved, "h\xc3\xa9")), "ok:null");
  EXPECT_EQ(read_file(saved), "h\xc3\xa9");
  // The folder is not made.
  EXPECT_EQ(p.call("write_text_file", text_args(home / "missing" / "x.txt", "t")),
            "err:No such file or directory (os error 2)");

  // A folder picked in an open dialog, with a file, a link that leads out of it and one that
  // stays inside; and a file dropped on the window.
  fs::path picked = home / "picked";
  fs::create_directories(picked / "sub");
  write_file(picked / "sub" / "key.asc", "armored");
  // A lone 0xE9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence that the end of the
  // file cuts short.
  write_file(picked / "latin1.txt", "caf\xe9");
  write_file(home / "secret.txt", "private");
  // By name both links lie inside the picked folder; only their targets differ, so comparing path
  // prefixes alone would let out-link through.
  fs::create_symlink(home / "secret.txt", picked / "out-link");
  fs::create_symlink(picked / "sub" / "key.asc", picked / "in-link");
  fs::path dropped = home / "dropped.txt";
  write_file(dropped, "dropped");
  ASSERT_EQ(p.choose("open", {picked.string()}), "ok:null");
  ASSERT_EQ(p.choose("drop", {dropped.string()}), "ok:null");

  EXPECT_EQ(p.call("read_text_file", path_args(picked / "sub" / "key.asc")), "ok:\"armored\"");
  EXPECT_EQ(p.call("read_text_file", path_args(picked / "in-link")), "ok:\"armored\"");
  EXPECT_EQ(p.call("read_text_file", path_args(dropped)), "ok:\"dropped\"");
  EXPECT_EQ(p.call("read_text_file", path_args(picked / "latin1.txt")),
            "err:stream did not contain valid UTF-8");

  struct Refusal {
    const char* what;
    const char* command;
    std::string args;
    std::string path;
  };
  // Joining with / keeps the ".." in the path, so the command receives it unresolved.
  std::string dotdot = (picked / ".." / "secret.txt").string();
  std::string relative = "picked/sub/key.asc";
  const Refusal refusals[] = {
      {"never chosen", "read_text_file", path_args(home / "secret.txt"), (home / "secret.txt").string()},
      {"a link out of the picked folder", "read_text_file", path_args(picked / "out-link"),
       (picked / "out-link").string()},
      {"a .. part", "read_text_file", "{\"path\":" + q(dotdot) + "}", dotdot},
      {"a relative path", "read_text_file", "{\"path\":" + q(relative) + "}", relative},
      {"picked to read, not to write", "write_text_file", text_args(picked / "sub" / "key.asc", "x"),
       (picked / "sub" / "key.asc").string()},
      {"a new file in a picked folder", "write_file", write_args(picked / "new.bin", "aGk="),
       (picked / "new.bin").string()},
      {"saved, not picked to read", "read_text_file", path_args(saved), saved.string()},
      {"beside the saved file", "write_file", write_args(saved.parent_path() / "other.eml", "aGk="),
       (saved.parent_path() / "other.eml").string()},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(p.call(r.command, r.args), kRefused + r.path) << r.what;
  // A refusal must also leave the disk as it was: no changed key, no new file.
  EXPECT_EQ(read_file(home / "secret.txt"), "private");
  EXPECT_EQ(read_file(picked / "sub" / "key.asc"), "armored");
  EXPECT_FALSE(fs::exists(picked / "new.bin"));
}

TEST(DesktopUtilities, DeviceNameAndDiagnosticLog) {
  {
    CommandProbe named({.env = {{"COMPUTERNAME", "  DESK-7  "}}});
    EXPECT_EQ(named.call("device_name"), "ok:\"DESK-7 (Linux)\"");
    // A name of blanks only counts as no name and gives the fallback.
    CommandProbe blank({.env = {{"COMPUTERNAME", "   "}}});
    EXPECT_EQ(blank.call("device_name"), "ok:\"A computer (Linux)\"");
  }
  CommandProbe p;
  EXPECT_EQ(p.call("diag_log", R"({"line":"first"})"), "ok:null");
  EXPECT_EQ(p.call("diag_log", R"({"line":"second\nline"})"), "ok:null");
  std::string log = read_file(p.log_dir() / "chat-timing.log");
  // The leading blank is the one between an entry's time and its text.
  auto first = log.find(" first\n");
  auto second = log.find(" second\nline\n");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  // Only digits may stand before that blank, so the first entry starts the file. A time such as
  // 1700000000000 puts the blank at 13; seconds would put it at 10.
  EXPECT_EQ(log.find_first_not_of("0123456789"), first);
  EXPECT_GE(first, 13u);  // milliseconds since 1970
}

}  // namespace
}  // namespace quillmere::local_data::test
