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

// True when the navigation would take one of the application's own pages away to another
// document: every new window, and a load in a window that shows a page of ours unless it is that
// same page again (a reload) or a move to a fragment of it. Loopback and our own scheme are not
// internal for such a navigation: our windows are opened by the application, never by a page, so
// a link in a page (a message's above all) can neither show a loopback server's page in our
// window nor turn the window into another of our views.
bool leaves_own_page(const webview::Url& url, const webview::NavigationSource& from);

// True allows the navigation. The opener is the system's (App::open_url) unless a test passes
// its own.
using Opener = std::function<Result<void>(const std::string& url)>;
bool on_navigation(const webview::Url& url, const webview::NavigationSource& from,
                   const Opener& open);

}  // namespace quillmere::shell
