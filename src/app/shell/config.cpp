#include "app/shell/config.hpp"

#include <cstdlib>

namespace quillmere::shell {

std::string_view page_policy() {
  // The interface has no network of its own: images come from our scheme, data: or blob: only,
  // so a remote image reaches a page only as bytes the back end fetched (the image proxy).
  return "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; "
         "connect-src 'self' blob: data:; img-src 'self' data: blob:; "
         "media-src 'self' blob: data:; style-src 'self' 'unsafe-inline'; "
         "font-src 'self' data:; frame-src 'self' blob: data:; object-src 'none'; "
         "base-uri 'self'; form-action 'none'";
}

namespace {

std::optional<std::filesystem::path> data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / std::string(kIdentifier);
}

}  // namespace

webview::Context create_app_context(const webview::AssetTable* assets,
                                    const webview::AssetTable* icons) {
  webview::Context ctx;
  auto& c = ctx.config;
  c.identifier = std::string(kIdentifier);
  c.product_name = std::string(kProductName);
  c.package = {std::string(kProductName), std::string(kVersion), "Quillmere desktop app", "desktop",
               "Quillmere <support@quillmere.com>"};
  webview::WindowSpec main;
  main.label = "main";
  main.page = "index.html";
  main.title = std::string(kProductName);
  main.width = 1100;
  main.height = 720;
  c.windows.push_back(main);
  c.csp = std::string(page_policy());
  c.data_dir = data_dir();
  ctx.assets = assets;
  ctx.script_hashes = webview::host_script_hashes();
  if (icons)
    for (const auto& e : icons->entries())
      if (auto bytes = icons->get(e.path)) c.icon_png.push_back(*bytes);
  return ctx;
}

}  // namespace quillmere::shell
