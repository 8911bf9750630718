// The real application with a probe page instead of the interface, and a few test bodies bound
// to commands whose owners have not given them one: a binary reply, a large JSON reply, a u32
// argument, a task that waits, a task that fails fatally. QM_BRIDGE_PAGE=bench serves the round-trip page instead and
// times the round trips from this side.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/bodies/bodies.hpp"
#include "app/shell/run.hpp"
#include "base/log.hpp"
#include "commands/bodies.hpp"
#include "platform/webview/assets.hpp"

std::span<const quillmere::webview::AssetEntry> commands_probe_page();
std::span<const quillmere::webview::AssetEntry> commands_bench_page();
std::span<const quillmere::webview::AssetEntry> quillmere_app_icons();

int main() {
  using namespace quillmere;
  namespace cmd = commands;
  // The real bodies first, then the test's own in place of some.
  app::bodies::bind_all();
  // One command without a body, for the page's "not available" case.
  cmd::bind_body("store_list_boards", cmd::Body());
  cmd::bind_body("store_file_decrypt_bin", [](cmd::Invocation&) -> Result<cmd::Reply> {
    return cmd::Reply::raw({0, 1, 2, 255});
  });
  cmd::bind_body("store_files_needing_content", [](cmd::Invocation& c) -> Result<cmd::Reply> {
    return cmd::json_reply(std::vector<std::string>{std::to_string(c.u32("limit"))});
  });
  cmd::bind_body("drive_home_folder", [](cmd::Invocation&) -> Result<cmd::Reply> {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return cmd::Reply::value("\"" + base::current_thread_name() + "\"");
  });
  // JSON answers of strings "<i>é✓😀",[]{}\" for i from 0, text outside ASCII and what a JSON
  // text is cut at: 100,000 of them, a large answer (as a folder's listing is) that goes in
  // parts, and 1,000, which goes as it is.
  auto strings = [](int n) -> Result<cmd::Reply> {
    std::vector<std::string> many;
    for (int i = 0; i < n; ++i) many.push_back(std::to_string(i) + "\u00e9\u2713\U0001F600\",[]{}\\");
    return cmd::json_reply(many);
  };
  cmd::bind_body("store_usage", [strings](cmd::Invocation&) { return strings(100000); });
  cmd::bind_body("store_list_contacts", [strings](cmd::Invocation&) { return strings(1000); });
  cmd::bind_body("sync_pull", [](cmd::Invocation&) -> Result<cmd::Reply> {
    QM_PANIC("probe: a task that fails");
  });

  const char* page = std::getenv("QM_BRIDGE_PAGE");
  bool bench = page && std::string_view(page) == "bench";
  if (bench) {
    // The page calls package_format again as soon as each answer arrives, so the time between
    // two arrivals here is one whole round trip as the page sees it. The page's own clock is
    // too coarse (1 ms) to time a single call.
    cmd::bind_body("package_format", [](cmd::Invocation&) -> Result<cmd::Reply> {
      static std::vector<std::chrono::steady_clock::time_point> arrivals;
      arrivals.push_back(std::chrono::steady_clock::now());
      constexpr std::size_t warmup = 500, calls = 10000;
      if (arrivals.size() == warmup + calls + 1) {
        std::vector<double> us;
        for (std::size_t i = warmup + 1; i < arrivals.size(); ++i)
          us.push_back(
              std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
        std::sort(us.begin(), us.end());
        char line[160];
        std::snprintf(line, sizeof line,
                      "bench host round trips=%zu p50_us=%.1f p99_us=%.1f max_us=%.1f", us.size(),
                      us[us.size() / 2], us[us.size() * 99 / 100], us.back());
        base::log_line(line);
      }
      return cmd::Reply::value("\"msi\"");
    });
  }
  static const webview::AssetTable assets(bench ? commands_bench_page() : commands_probe_page());
  static const webview::AssetTable icons(quillmere_app_icons());
  shell::run({&assets, &icons, {}});
}
