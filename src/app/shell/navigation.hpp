// Keeps the windows on the application: the navigation hook of the plug-in
// "quillmere-external-links". Outside links with the schemes http, https and mailto open with
// the system instead; anything else outside the application does not load.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"
#include "platform/webview/app.hpp"

namespace quillmere::shell {

inline constexpr std::string_view kExternalLinksPlugin = "quillmere-external-links";

bool is_internal_url(const webview::Url& url);

// True allows the navigation. The opener is the system's (App::open_url) unless a test passes
// its own.
using Opener = std::function<Result<void>(const std::string& url)>;
bool on_navigation(const webview::Url& url, const Opener& open);

}  // namespace quillmere::shell
