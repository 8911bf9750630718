// The start-up assembly order, the navigation guard and the exit-request text.
#include <gtest/gtest.h>

#include <fstream>
#include <typeindex>

#include "app/shell/config.hpp"
#include "app/shell/holders.hpp"
#include "app/shell/navigation.hpp"
#include "app/shell/quit.hpp"
#include "app/shell/run.hpp"

namespace {

using namespace quillmere;

TEST(ShellStartup, AddsPluginsAndRegistersHoldersInTheFixedOrder) {
  webview::AppBuilder builder;
  shell::assemble(builder, {});
  EXPECT_EQ(builder.plugin_names(), (std::vector<std::string>{"opener", "quillmere-external-links",
                                                              "dialog", "clipboard"}));
  EXPECT_EQ(builder.state_types(),
            (std::vector<std::type_index>{typeid(shell::DriveState), typeid(shell::CryptoState),
                                          typeid(shell::StoreState), typeid(shell::SpoolState),
                                          typeid(shell::HandoffState), typeid(shell::HttpClient)}));
  // The framework refuses its own names for plug-ins, not ours.
  EXPECT_FALSE(builder.plugin({"opener", {}}));
  EXPECT_FALSE(builder.plugin({"core:window", {}}));
  EXPECT_TRUE(builder.plugin({"quillmere-other", {}}));
}

TEST(ShellNavigation, KeepsTheApplicationInsideAndSendsOutsideLinksToTheOpener) {
  const std::string own = "quillmere-app://localhost/index.html";
  const webview::NavigationSource none{"", false}, ours{own, false}, popup{own, true},
      files{own + "#fileswindow", false}, foreign{"http://127.0.0.1:9/", false};
  struct Case {
    const webview::NavigationSource* from;
    const char* url;
    bool allowed;
    bool opened;
  };
  const Case cases[] = {
      // Before a page of ours shows (and for pages that are not ours), by the URL alone.
      {&none, "quillmere-app://localhost/index.html#docwindow", true, false},
      {&none, "http://localhost:1420/", true, false},
      {&none, "https://localhost/x", true, false},
      {&none, "http://127.0.0.1:8080/any/path?q", true, false},
      {&none, "http://ipc.localhost/", true, false},
      {&none, "about:blank", true, false},
      {&none, "data:text/html,hi", true, false},
      {&none, "blob:quillmere-app://localhost/1234", true, false},
      {&foreign, "http://127.0.0.1:9/next", true, false},
      // Outside: opened with the system, cancelled in the window.
      {&none, "https://example.org/", false, true},
      {&none, "http://[::1]:8080/", false, true},
      {&none, "http://api.localhost/", false, true},
      {&none, "http://LOCALHOST.example.org/", false, true},
      {&none, "mailto:someone@example.org", false, true},
      // Other schemes: cancelled, not opened.
      {&none, "file:///etc/passwd", false, false},
      {&none, "tel:+431234", false, false},
      {&none, "javascript:alert(1)", false, false},
      {&none, "ftp://example.org/", false, false},
      // A page of ours stays itself: frames, a reload and its own fragments load...
      {&ours, "about:srcdoc", true, false},
      {&ours, "blob:quillmere-app://localhost/1234", true, false},
      {&ours, "data:text/html,hi", true, false},
      {&ours, "quillmere-app://localhost/index.html", true, false},
      {&ours, "quillmere-app://localhost/index.html#codecprobe", true, false},
      {&files, "quillmere-app://localhost/index.html#fileswindow", true, false},
      {&ours, "quillmere-app://localhost/__page/0f251db315c90ca3e1b949be3bb7c607", true, false},
      // ...but it is never taken to a loopback page (that opens with the system) nor turned
      // into another of our views.
      {&ours, "http://127.0.0.1:8080/login", false, true},
      {&ours, "http://localhost:1420/", false, true},
      {&ours, "quillmere-app://localhost/index.html?x=1#fileswindow", false, false},
      {&ours, "quillmere-app://localhost/other.html", false, false},
      {&files, "quillmere-app://localhost/index.html", false, false},
      {&ours, "https://example.org/", false, true},
      // A new window is never one of ours: web and mail links open with the system.
      {&popup, "http://127.0.0.1:8080/login", false, true},
      {&popup, "https://example.org/a", false, true},
      {&popup, "mailto:someone@example.org", false, true},
      {&popup, "quillmere-app://localhost/index.html?x=1#fileswindow", false, false},
      {&popup, "quillmere-app://localhost/index.html", false, false},
      {&popup, "quillmere-app://localhost/__page/0f251db315c90ca3e1b949be3bb7c607", false, false},
      {&popup, "file:///etc/passwd", false, false},
  };
  for (const Case& c : cases) {
    auto url = webview::parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    std::vector<std::string> opened;
    bool allowed = shell::on_navigation(*url, *c.from, [&](const std::string& u) {
      opened.push_back(u);
      return Result<void>{};
    });
    std::string what = std::string(c.url) + " from \"" + c.from->page + "\"" +
                       (c.from->new_window ? " (new window)" : "");
    EXPECT_EQ(allowed, c.allowed) << what;
    EXPECT_EQ(opened.size(), c.opened ? 1u : 0u) << what;
    if (c.opened && !opened.empty()) {
      EXPECT_EQ(opened[0], c.url);
    }
  }
  // Host names are compared after lower-casing, as a URL parser gives them.
  EXPECT_TRUE(shell::is_internal_url(*webview::parse_url("HTTP://LocalHost:9/")));
  // The system's opener failing cancels all the same.
  EXPECT_FALSE(shell::on_navigation(*webview::parse_url("https://example.org/"), ours,
                                    [](const std::string&) -> Result<void> {
                                      return fail("no handler");
                                    }));
}

TEST(ShellConfig, DefinesTheIdentityTheMainWindowAndThePagePolicy) {
  auto ctx = shell::create_app_context(nullptr);
  EXPECT_EQ(ctx.config.identifier, "com.quillmere.desktop");
  EXPECT_EQ(ctx.config.package.version, "2026.1110.13");
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& main = ctx.config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Quillmere");
  EXPECT_EQ(main.width, 1100);
  EXPECT_EQ(main.height, 720);
  EXPECT_NE(ctx.config.csp.find("script-src 'self' 'wasm-unsafe-eval'"), std::string::npos);
  EXPECT_NE(ctx.config.csp.find("object-src 'none'"), std::string::npos);
  // No network of the page's own: images only from our scheme, data: and blob:.
  EXPECT_NE(ctx.config.csp.find("img-src 'self' data: blob:;"), std::string::npos);
  EXPECT_EQ(ctx.config.csp.find("http"), std::string::npos) << ctx.config.csp;
  // The bridge's notes state the same policy, word for word (the host adds its script hashes).
  std::ifstream notes(QM_BRIDGE_NOTES);
  ASSERT_TRUE(notes);
  std::string line, stated;
  bool in_block = false;
  while (std::getline(notes, line)) {
    if (line.starts_with("## Content security policy")) {
      in_block = true;
    } else if (in_block && line.starts_with("    ")) {
      stated += (stated.empty() ? "" : " ") + line.substr(4);
    } else if (in_block && !stated.empty()) {
      break;
    }
  }
  auto hashes = stated.find(" <host script hashes>");
  ASSERT_NE(hashes, std::string::npos) << stated;
  stated.erase(hashes, std::string(" <host script hashes>").size());
  while (stated.ends_with(' ') || stated.ends_with(';')) stated.pop_back();
  EXPECT_EQ(stated, ctx.config.csp);
  ASSERT_EQ(ctx.script_hashes.size(), 2u);
  for (const auto& h : ctx.script_hashes) {
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("'")) << h;
  }
}

TEST(ShellQuit, WritesTheExitCodeAsTheLogShowsIt) {
  EXPECT_EQ(shell::exit_code_text(std::nullopt), "None");
  EXPECT_EQ(shell::exit_code_text(0), "Some(0)");
  EXPECT_EQ(shell::exit_code_text(-3), "Some(-3)");
}

}  // namespace
