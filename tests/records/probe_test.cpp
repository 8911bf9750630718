// records-probe as scripts use it: the written form on success, the error text and exit 1.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <fstream>
#include <string>

#include "probe_types.hpp"

namespace {

// Runs the built records-probe as a child process and compares its exit status and printed output
// with what a script would see. The probe function puts the input in a temporary file, starts the
// command through the shell and collects both results here. The last test skips the process and
// calls the table of types directly.
struct Run {
  int status;
  std::string out;
};

Run probe(const std::string& args, const std::string& input) {
  std::string path = ::testing::TempDir() + "records_probe_input.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command opens it.
  std::ofstream(path, std::ios::binary) << input;
  std::string cmd = std::string(QM_RECORDS_PROBE) + " " + args + " < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  Run r{-1, {}};
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  // An exit code exists only after a normal exit, so a signal gives -1, as does a failed start.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(RecordsProbe, ReadsWritesAndReportsErrors) {
  auto ok = probe("MovePayload", R"( ["a", null] )");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "{\"id\":\"a\",\"parentId\":null}\n");
  auto bad = probe("IdPayload", R"({"id":"a"}x)");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "trailing characters at line 1 column 11\n");
  auto arg = probe("--value IdPayload", R"({})");
  EXPECT_EQ(arg.status, 1);
  EXPECT_EQ(arg.out, "missing field `id`\n");
  EXPECT_EQ(probe("NoSuchRecord", "{}").status, 2);
}

TEST(RecordsProbe, KnowsEveryTypeItLists) {
  // Every registered type answers some input with either form, without crashing.
  for (const auto& [name, entry] : quillmere::records::probe::probe_types()) {
    EXPECT_FALSE(entry.text("{}").text.empty()) << name;
    EXPECT_FALSE(entry.value("[]").text.empty()) << name;
  }
}

}  // namespace
