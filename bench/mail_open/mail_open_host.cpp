// The real application with the folder-open measuring page (web/bench/mail-open) in place of the
// interface. Every command is the real one, except store_open: it opens the benchmark's
// populated store (QM_BENCH_STORE, the benchmarks' key) in the store holder, as the real one
// opens the signed-in user's. store_list_folder is the real body, timed here so that the log
// also tells the back end's share of each open, and the main loop ticks every 4 ms so that the log
// also tells how long the host's main thread was held (a tick more than a frame late). Both lines
// carry the wall clock (ms since the epoch, the page's clock too), so that the bench can place
// them in the round they belong to. The tick stops at the page's "bench done", so that the
// bench's idle figures after it are the application's own.
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "app/bodies/bodies.hpp"
#include "app/shell/run.hpp"
#include "base/log.hpp"
#include "commands/bodies.hpp"
#include "platform/webview/assets.hpp"
#include "store/big_folder.hpp"
#include "store/open.hpp"
#include "store/state.hpp"

std::span<const quillmere::webview::AssetEntry> mail_open_bench_page();
std::span<const quillmere::webview::AssetEntry> quillmere_app_icons();

namespace {

// Logs every gap of at least a frame (16 ms) between two ticks of the main loop: the time the
// main thread could paint and answer nothing.
gboolean main_loop_tick(gpointer) {
  using clock = std::chrono::steady_clock;
  static clock::time_point last = clock::now();
  const clock::time_point now = clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - last).count();
  last = now;
  if (ms >= 16.0) {
    char line[96];
    std::snprintf(line, sizeof line, "bench host main_stall ms=%.1f end_wall_ms=%.1f", ms,
                  static_cast<double>(g_get_real_time()) / 1000.0);
    quillmere::base::log_line(line);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  using namespace quillmere;
  namespace cmd = commands;
  app::bodies::bind_all();
  cmd::bind_body("store_open", [](cmd::Invocation& c) -> Result<cmd::Reply> {
    const char* path = std::getenv("QM_BENCH_STORE");
    if (path == nullptr) return fail("QM_BENCH_STORE names no store");
    auto db = QM_TRY(store::open(path, store::bench::big_store_key()));
    c.holder<store::StoreState>("storeState").replace(std::move(db));
    return cmd::Reply::null();
  });
  static cmd::Body list_folder = cmd::bind_body("store_list_folder", {});
  cmd::bind_body("store_list_folder", [](cmd::Invocation& c) -> Result<cmd::Reply> {
    const auto t0 = std::chrono::steady_clock::now();
    const double began_wall_ms = static_cast<double>(g_get_real_time()) / 1000.0;
    auto reply = list_folder(c);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    char line[192];
    std::snprintf(line, sizeof line,
                  "bench host store_list_folder ms=%.1f bytes=%zu began_wall_ms=%.1f end_wall_ms=%.1f",
                  ms, reply ? reply->json.size() : 0, began_wall_ms,
                  static_cast<double>(g_get_real_time()) / 1000.0);
    base::log_line(line);
    return reply;
  });
  // The tick ends with the page's last line, so that the idle figures after it are the
  // application's own.
  static guint tick = g_timeout_add_full(G_PRIORITY_HIGH, 4, main_loop_tick, nullptr, nullptr);
  static cmd::Body app_log = cmd::bind_body("app_log", {});
  cmd::bind_body("app_log", [](cmd::Invocation& c) -> Result<cmd::Reply> {
    if (tick != 0 && c.text("line") == "bench done") {
      g_source_remove(tick);
      tick = 0;
    }
    return app_log(c);
  });
  static const webview::AssetTable assets(mail_open_bench_page());
  static const webview::AssetTable icons(quillmere_app_icons());
  shell::run({&assets, &icons, {}});
}
