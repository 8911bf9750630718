// Every command of the table, called once through command-probe with the smallest payload its
// argument list allows, answers: a reply or an error text, never "internal error", a crash of
// the process or silence.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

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

// Commands whose bodies need a window (they are bound by the desktop shell, not the runner).
bool needs_window(std::string_view name) {
  return name == "open_docs_window" || name == "open_files_window" || name == "open_chat_window" ||
         name == "native_confirm" || name == "webview_print" || name == "app_log_reveal";
}

TEST(EveryCommand, AnswersAMinimalCallWithoutInternalError) {
  quillmere::testing::CommandProbe::Options options;
  options.timeout = std::chrono::seconds(30);
  // Any service call goes to a closed loopback port and fails at once.
  options.env["QM_SERVICE_URL"] = "https://127.0.0.1:1";
  options.env["QM_TEST_CA"] = "/etc/ssl/certs/ca-certificates.crt";
  quillmere::testing::CommandProbe probe(options);
  std::vector<std::string> not_available;
  int called = 0;
  for (const auto& c : commands::command_table()) {
    if (needs_window(c.name)) continue;
    const std::string payload = minimal_payload(c);
    const std::string answer = probe.call(c.name, payload);
    ++called;
    SCOPED_TRACE(std::string(c.name) + " " + payload);
    EXPECT_NE(answer, "err:internal error");
    EXPECT_NE(answer, "unanswered");
    ASSERT_FALSE(answer.empty()) << "the runner stopped answering";
    if (answer.find("is not available in this build") != std::string::npos)
      not_available.emplace_back(c.name);
  }
  EXPECT_GT(called, 150);
  std::string list;
  for (const auto& n : not_available) list += " " + n;
  std::printf("commands without a body (%zu):%s\n", not_available.size(), list.c_str());
}

}  // namespace
