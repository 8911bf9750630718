// Every command of the table, called once through command-probe with the smallest payload its
// argument list allows, answers: a reply or an error text, never "internal error", a crash of
// the process or silence.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/shell/host_commands.hpp"
#include "commands/bodies.hpp"
#include "commands/table.hpp"
#include "support/probe_client.hpp"

namespace {

using namespace quillmere;
using commands::ArgKind;

// A loopback address for every text: a host name never leaves the machine, a port of 0 is
// refused at once, and as an id or a path it names nothing.
constexpr const char* kText = "\"127.0.0.1\"";

std::string minimal_value(const commands::ArgDecl& a) {
  switch (a.kind) {
    case ArgKind::Text: return kText;
    case ArgKind::Bool: return "false";
    case ArgKind::I64:
    case ArgKind::U16:
    case ArgKind::U32:
    case ArgKind::U64: return "0";
    case ArgKind::TextList:
    case ArgKind::ByteList:
    case ArgKind::RecordList: return "[]";
    case ArgKind::DialogKind: return "\"info\"";
    case ArgKind::Record: return "{}";
    case ArgKind::Holder:
    case ArgKind::App:
    case ArgKind::Window: return "";
  }
  return "";
}

// The payload: every argument read from the call, the optional ones left out.
std::string minimal_payload(const commands::CommandInfo& c) {
  std::string out = "{";
  for (const auto& a : c.args) {
    if (a.optional) continue;
    std::string v = minimal_value(a);
    if (v.empty()) continue;
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(a.key) + "\":" + v;
  }
  return out + "}";
}

// The commands the desktop shell binds itself (the window and dialog commands): bound in this
// process as the application binds them at start-up, then read back from the table.
std::set<std::string> bound_by_the_shell() {
  shell::bind_host_commands();
  std::set<std::string> names;
  for (const auto& c : commands::command_table()) {
    commands::Body body = commands::bind_body(c.name, {});
    if (!body) continue;
    names.emplace(c.name);
    commands::bind_body(c.name, std::move(body));
  }
  return names;
}

TEST(EveryCommand, AnswersAMinimalCallWithoutInternalError) {
  const std::set<std::string> shell_bound = bound_by_the_shell();
  EXPECT_TRUE(shell_bound.contains("open_docs_window"));
  EXPECT_TRUE(shell_bound.contains("native_confirm"));

  quillmere::testing::CommandProbe::Options options;
  options.timeout = std::chrono::seconds(30);
  // Any service call goes to a closed loopback port and fails at once.
  options.env["QM_SERVICE_URL"] = "https://127.0.0.1:1";
  options.env["QM_TEST_CA"] = "/etc/ssl/certs/ca-certificates.crt";
  quillmere::testing::CommandProbe probe(options);
  std::vector<std::string> without_body;
  int called = 0;
  for (const auto& c : commands::command_table()) {
    const std::string payload = minimal_payload(c);
    const std::string answer = probe.call(c.name, payload);
    ++called;
    SCOPED_TRACE(std::string(c.name) + " " + payload);
    EXPECT_NE(answer, "err:internal error");
    EXPECT_NE(answer, "unanswered");
    ASSERT_FALSE(answer.empty()) << "the runner stopped answering";
    // The runner has no windows: a command only the shell binds answers that it is missing.
    if (answer.find("is not available in this build") != std::string::npos &&
        !shell_bound.contains(std::string(c.name)))
      without_body.emplace_back(c.name);
  }
  EXPECT_GT(called, 150);
  EXPECT_EQ(without_body, std::vector<std::string>{}) << "commands of the table without a body";
}

}  // namespace
