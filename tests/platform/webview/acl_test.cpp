// Host commands granted to the windows, the opener's scope, and the host's small JSON scanner.
#include <gtest/gtest.h>

#include "platform/webview/acl.hpp"
#include "platform/webview/json_scan.hpp"

namespace {

using namespace quillmere::webview;

// A grant needs both the command key and the window label to match: the same version command
// passes in "main" but fails in "Main", "other" and the empty label.
TEST(HostAcl, GrantsOnlyTheHostCommandsTheInterfaceUsesToItsFourWindows) {
  struct Case {
    const char* key;
    const char* label;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:event|listen", "main", true},      {"plugin:event|emit", "chat", true},
      {"plugin:event|emit_to", "files", true},    {"plugin:event|unlisten", "docs", true},
      {"plugin:app|version", "main", true},       {"plugin:dialog|open", "files", true},
      {"plugin:dialog|save", "chat", true},       {"plugin:opener|open_url", "main", true},
      {"plugin:window|set_focus", "docs", true},  {"plugin:window|set_fullscreen", "files", true},
      {"plugin:window|destroy", "docs", true},    {"plugin:window|close", "chat", true},
      // Not used by the interface: refused.
      {"plugin:window|minimize", "main", false},  {"plugin:window|create", "main", false},
      {"plugin:clipboard-manager|read_text", "main", false},
      {"plugin:opener|reveal_item_in_dir", "main", false},
      {"plugin:webview|internal_toggle_devtools", "main", false},
      {"plugin:tray|new", "main", false},
      // Labels are matched exactly; other windows get none.
      {"plugin:app|version", "other", false},     {"plugin:app|version", "Main", false},
      {"plugin:app|version", "", false},          {"plugin:event|listen", "main ", false},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every wrong pair.
  for (const Case& c : cases)
    EXPECT_EQ(acl_allows(c.key, c.label), c.allowed) << c.key << " in " << c.label;
  EXPECT_EQ(acl_refusal("plugin:window|minimize"),
            "Command plugin:window|minimize not allowed by ACL");
  EXPECT_EQ(not_found("Store_open"), "Command Store_open not found");
}

TEST(HostAcl, OpenerAcceptsOnlyMailTelAndWebAddresses) {
  for (const char* ok : {"mailto:a@b.c", "tel:+4312", "http://x.org/", "https://x.org/a?b",
                         "HTTPS://X.ORG/"})
    EXPECT_TRUE(opener_allows(ok)) << ok;
  // "https:/x" has an accepted scheme but only one slash, so matching the scheme name alone would
  // not be enough.
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x.org/",
                         "quillmere-app://localhost/index.html", "", "https:/x", "smb://h/s"})
    EXPECT_FALSE(opener_allows(no)) << no;
}

TEST(HostJson, ReadsTopLevelMembersAndStrings) {
  auto m = json::members(R"( {"event":"a\"b","payload":{"x":[1,2,{"y":null}]},"n":-1.5e3} )");
  // The lines below dereference m, so a failed parse has to end the test here.
  ASSERT_TRUE(m);
  EXPECT_EQ(json::string_value(m->at("event")), "a\"b");
  // Member values come back as raw JSON text: the nested object keeps its braces, and a string
  // needs string_value to strip quotes and escapes.
  EXPECT_EQ(m->at("payload"), R"({"x":[1,2,{"y":null}]})");
  EXPECT_EQ(m->at("n"), "-1.5e3");
  // The surrogate pair d83d de00 joins into the single code point U+1F600, four bytes in UTF-8,
  // while 00e9 becomes the two bytes c3 a9.
  EXPECT_EQ(json::string_value(R"("\u00e9\ud83d\ude00\n")"), "\xc3\xa9\xf0\x9f\x98\x80\n");

  // "[]" is valid JSON but has no members to return; the other inputs are empty, cut short,
  // malformed or followed by extra text.
  for (const char* bad : {"", "[]", "{", R"({"a":})", R"({"a":1,})", R"({"a":1} x)",
                          R"({"a":tru})", R"({"a":"\x"})", R"({"a":01.})"})
    EXPECT_FALSE(json::members(bad)) << bad;
  EXPECT_EQ(json::quote("a\"\\\n\x01"), R"("a\"\\\n\u0001")");
  // What quote writes must be accepted by valid, even with a control character in the input.
  EXPECT_TRUE(json::valid(json::quote("a\"\\\n\x01")));
  EXPECT_FALSE(json::valid("{\"a\":1"));
}

}  // namespace
