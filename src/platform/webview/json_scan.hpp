// A small JSON scanner for the host's own commands: the top-level members of an object as raw
// value texts, string decoding and quoting. The command surface has its own full reader.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::webview::json {

// The members of a JSON object text, each value as its raw text; none when the text is not a
// well-formed object.
std::optional<std::map<std::string, std::string_view, std::less<>>> members(std::string_view text);

// The value of a JSON string literal; none when raw is not a string.
std::optional<std::string> string_value(std::string_view raw);
// A JSON string literal for s.
std::string quote(std::string_view s);
// True when raw is a well-formed JSON value.
bool valid(std::string_view raw);

}  // namespace quillmere::webview::json
