/*
 * Decides whether a window may load an address. on_navigation first classes it by scheme and host,
 * then withdraws approval where the load would replace one of the application's own pages, and
 * offers refused web and mail links to the opener. No state is kept between calls.
 */
#include "app/shell/navigation.hpp"

#include <cstdio>

namespace quillmere::shell {
namespace {

bool is_web(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

std::string_view without_fragment(std::string_view url) {
  return url.substr(0, std::min(url.find('#'), url.size()));
}

bool shows_own_page(const std::string& page) {
  // Without the slash, a longer origin that merely begins with ours would match.
  return page.starts_with(std::string(webview::kOrigin) + "/");
}

}  // namespace

bool is_internal_url(const webview::Url& url) {
  const std::string& s = url.scheme;
  if (s == "blob" || s == "data" || s == "about") return true;
  if (s == "asset" || s == webview::kScheme) return true;
  if (is_web(s)) {
    const std::string& h = url.host;
    return h == "ipc.localhost" || h == "localhost" || h == "127.0.0.1";
  }
  return false;
}

bool leaves_own_page(const webview::Url& url, const webview::NavigationSource& from) {
  if (from.new_window) return true;
  // A page the back end serves for a frame of ours (the message reader's) loads in that frame.
  if (url.text.starts_with(std::string(webview::kOrigin) + std::string(webview::kServedPagePath)))
    return false;
  if (!shows_own_page(from.page)) return false;
  if (url.text == from.page) return false;  // a reload
  // From index.html#a, a move to index.html#b stays, while plain index.html has no fragment and
  // counts as leaving.
  return !(url.text.find('#') != std::string::npos &&
           without_fragment(url.text) == without_fragment(from.page));
}

bool on_navigation(const webview::Url& url, const webview::NavigationSource& from,
                   const Opener& open) {
  bool internal = is_internal_url(url);
  if (internal && (is_web(url.scheme) || url.scheme == "asset" || url.scheme == webview::kScheme))
    internal = !leaves_own_page(url, from);
  if (internal) return true;
  // A loopback link refused above also opens here. If the opener fails, the navigation is still
  // refused.
  if (is_web(url.scheme) || url.scheme == "mailto") {
    if (auto r = open(url.text); !r)
      std::fprintf(stderr, "failed to open external link: %s\n", r.error().outer().c_str());
  }
  return false;
}

}  // namespace quillmere::shell
