#include "app/shell/navigation.hpp"

#include <cstdio>

namespace quillmere::shell {

bool is_internal_url(const webview::Url& url) {
  const std::string& s = url.scheme;
  if (s == "blob" || s == "data" || s == "about") return true;
  if (s == "asset" || s == webview::kScheme) return true;
  if (s == "http" || s == "https") {
    const std::string& h = url.host;
    return h == "ipc.localhost" || h == "localhost" || h == "127.0.0.1";
  }
  return false;
}

bool on_navigation(const webview::Url& url, const Opener& open) {
  if (is_internal_url(url)) return true;
  if (url.scheme == "http" || url.scheme == "https" || url.scheme == "mailto") {
    if (auto r = open(url.text); !r)
      std::fprintf(stderr, "failed to open external link: %s\n", r.error().outer().c_str());
  }
  return false;
}

}  // namespace quillmere::shell
