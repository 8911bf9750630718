// The real application with the folder-open measuring page (web/bench/mail-open) in place of the
// interface. Every command is the real one, except store_open: it opens the benchmark's
// populated store (QM_BENCH_STORE, the benchmarks' key) in the store holder, as the real one
// opens the signed-in user's. store_list_folder is the real body, timed here so that the log
// also tells the back end's share of each open.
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
    auto reply = list_folder(c);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    char line[128];
    std::snprintf(line, sizeof line, "bench host store_list_folder ms=%.1f bytes=%zu", ms,
                  reply ? reply->json.size() : 0);
    base::log_line(line);
    return reply;
  });
  static const webview::AssetTable assets(mail_open_bench_page());
  static const webview::AssetTable icons(quillmere_app_icons());
  shell::run({&assets, &icons, {}});
}
