// Round trips through the real web view: starts a virtual display and the application with the
// round-trip page, waits for its figures (10,000 calls of a trivial synchronous command) and
// prints them. Run by hand: build-dir/bench/commands/commands_webview_bench
#include <cstdio>
#include <map>

#include "app/desktop_support.hpp"

int main() {
  using namespace qmtest;
  Xvfb x;
  if (!x.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  TempDir tmp;
  fs::create_directories(tmp.path() / "home");
  std::map<std::string, std::string> env = {
      {"HOME", (tmp.path() / "home").string()},
      {"XDG_STATE_HOME", (tmp.path() / "state").string()},
      {"XDG_DATA_HOME", (tmp.path() / "data").string()},
      {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
      {"XDG_CACHE_HOME", (tmp.path() / "cache").string()},
      {"DISPLAY", x.display()},
      {"QM_BRIDGE_PAGE", "bench"}};
  fs::path log = tmp.path() / "state" / "com.quillmere.desktop" / "logs" / "app.log";
  Child app(QM_BRIDGE_HOST, env, tmp.path());
  bool done = wait_for([&] { return read_file(log).find("[ui] bench done") != std::string::npos; },
                       300s, 200ms);
  std::string text = read_file(log);
  app.signal(SIGTERM);
  app.wait(20s);
  auto at = text.find("[ui] bench calls=");
  if (!done || at == std::string::npos) {
    std::fprintf(stderr, "no figures\n%s\n%s\n", text.c_str(), app.err().c_str());
    return 1;
  }
  std::printf("page: %s\n", text.substr(at + 5, text.find('\n', at) - at - 5).c_str());
  auto host = text.find("bench host ");
  if (host != std::string::npos)
    std::printf("host: %s\n", text.substr(host, text.find('\n', host) - host).c_str());
  return 0;
}
