// Process entry: hands the embedded interface to the shell's run step, which does not return.
#include <span>

#include "app/shell/run.hpp"
#include "platform/webview/assets.hpp"

std::span<const quillmere::webview::AssetEntry> quillmere_app_assets();
std::span<const quillmere::webview::AssetEntry> quillmere_app_icons();

int main() {
  using namespace quillmere;
  static const webview::AssetTable assets(quillmere_app_assets());
  static const webview::AssetTable icons(quillmere_app_icons());
  shell::run({&assets, &icons, {}});
}
