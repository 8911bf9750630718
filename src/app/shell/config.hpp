// The application's generated context: identity, the main window, the page policy and the
// embedded interface. Fixed at build time; nothing is read from the user's machine.
#pragma once

#include <string_view>

#include "platform/webview/app.hpp"

namespace quillmere::shell {

inline constexpr std::string_view kIdentifier = "com.quillmere.desktop";
inline constexpr std::string_view kProductName = "Quillmere";
inline constexpr std::string_view kVersion = "2026.1110.13";

// The content security policy of every page served from the embedded table.
std::string_view page_policy();

// Builds the context around the embedded assets (runs on the context thread at start-up).
webview::Context create_app_context(const webview::AssetTable* assets,
                                    const webview::AssetTable* icons = nullptr);

}  // namespace quillmere::shell
