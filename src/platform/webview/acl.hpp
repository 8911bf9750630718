// Which host commands ("plugin:<plugin>|<command>") the windows may call.
//
// Only the host commands the interface uses are granted, to the windows "main", "docs",
// "files" and "chat", and only for pages of the application's own origin. Everything else is
// refused with "Command {} not allowed by ACL". The application's own commands are not under
// this list: the origin check of the bridge covers them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quillmere::webview {

std::span<const std::string_view> granted_host_commands();
std::span<const std::string_view> granted_window_labels();

// True when the window labelled label, showing a page of our origin, may call key.
bool acl_allows(std::string_view key, std::string_view label);

// "Command {} not allowed by ACL".
std::string acl_refusal(std::string_view key);
// "Command {} not found".
std::string not_found(std::string_view name);

// The opener's scope: mailto:, tel:, http: and https: addresses.
bool opener_allows(std::string_view url);

}  // namespace quillmere::webview
