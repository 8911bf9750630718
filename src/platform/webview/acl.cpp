/*
 * Decides from two fixed tables whether a window may call a host command, and builds the texts for
 * calls that are turned down. Label and command are looked up separately, so every listed window
 * may call every listed command. The opener check uses neither table and looks only at how a URL
 * begins.
 */
#include "platform/webview/acl.hpp"

#include <algorithm>
#include <cctype>

namespace quillmere::webview {
namespace {

constexpr std::string_view kCommands[] = {
    "plugin:app|version",         "plugin:event|listen",         "plugin:event|unlisten",
    "plugin:event|emit",          "plugin:event|emit_to",        "plugin:dialog|open",
    "plugin:dialog|save",         "plugin:dialog|message",       "plugin:opener|open_url",
    "plugin:window|set_focus",    "plugin:window|set_fullscreen", "plugin:window|close",
    "plugin:window|destroy",
};
constexpr std::string_view kLabels[] = {"chat", "docs", "files", "main"};

}  // namespace

std::span<const std::string_view> granted_host_commands() { return kCommands; }
std::span<const std::string_view> granted_window_labels() { return kLabels; }

bool acl_allows(std::string_view key, std::string_view label) {
  return std::ranges::find(kLabels, label) != std::end(kLabels) &&
         std::ranges::find(kCommands, key) != std::end(kCommands);
}

std::string acl_refusal(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

std::string not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

bool opener_allows(std::string_view url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower.starts_with("mailto:") || lower.starts_with("tel:") ||
         lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace quillmere::webview
