/*
 * Walks a JSON text with a single cursor, checking its syntax without building a tree. Splitting
 * an object notes where each top-level value starts and ends and hands those stretches back as
 * views, which point into the caller's text, so that text must outlive the map. A value taken this
 * way can then go to the string decoder. The first failure ends the whole scan, so the cursor and
 * depth need no repair after it.
 */
#include "platform/webview/json_scan.hpp"

#include <cstdint>
#include <cstdio>

#include "base/json_text.hpp"

namespace quillmere::webview::json {
namespace {

// The syntax, escapes, UTF-8 and number rules, and the nesting budget, are the records
// reader's (base/json_text.hpp), so that a text the bridge takes is one the commands take.
struct Scanner {
  static constexpr int kDepth = 128;
  std::string_view s;
  std::size_t i = 0;
  int depth = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool lit(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  // A null out checks the literal without keeping its text. On success the cursor stands just past
  // the closing quote.
  bool string(std::string* out) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    std::string_view decoded;
    if (base::read_json_string(s, i, out, decoded) != base::JsonFault::none) return false;
    // When the decoded view does not start at out's own buffer, the text still has to be copied
    // there.
    if (out && decoded.data() != out->data()) out->assign(decoded);
    return true;
  }
  bool number() {
    base::JsonNumber unused;
    return base::read_json_number(s, i, unused) == base::JsonFault::none;
  }
  // Takes one level of the nesting budget: as in the records reader, 127 nested arrays and
  // objects are read, the 128th is refused.
  bool open() { return ++depth < kDepth; }
  // Skips whitespace before the value but none after it, so the cursor stops right at the value's
  // end; members() relies on this to cut exact views.
  bool value() {
    ws();
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '"') return string(nullptr);
    if (c == 't') return lit("true");
    if (c == 'f') return lit("false");
    if (c == 'n') return lit("null");
    if (c == '[' || c == '{') {
      if (!open()) return false;
      char close = c == '[' ? ']' : '}';
      ++i;
      ws();
      if (i < s.size() && s[i] == close) {
        ++i;
        --depth;
        return true;
      }
      for (;;) {
        if (c == '{') {
          ws();
          if (!string(nullptr)) return false;
          ws();
          if (i >= s.size() || s[i] != ':') return false;
          ++i;
        }
        if (!value()) return false;
        ws();
        if (i >= s.size()) return false;
        if (s[i] == ',') {
          ++i;
          // A comma demands another item: in {"a":1,} the next pass finds } where a key must
          // start, and fails.
          continue;
        }
        if (s[i] != close) return false;
        ++i;
        // Gives the level back, so siblings do not add up and only real nesting uses the budget.
        --depth;
        return true;
      }
    }
    return number();
  }
};

}  // namespace

std::optional<std::map<std::string, std::string_view, std::less<>>> members(std::string_view text) {
  Scanner sc{text};
  sc.ws();
  // The outer object takes one level itself, leaving 126 for the values inside it.
  if (sc.i >= text.size() || text[sc.i] != '{' || !sc.open()) return std::nullopt;
  ++sc.i;
  std::map<std::string, std::string_view, std::less<>> out;
  sc.ws();
  if (sc.i < text.size() && text[sc.i] == '}') {
    ++sc.i;
  } else {
    for (;;) {
      sc.ws();
      std::string key;
      if (!sc.string(&key)) return std::nullopt;
      sc.ws();
      if (sc.i >= text.size() || text[sc.i] != ':') return std::nullopt;
      ++sc.i;
      sc.ws();
      // Whitespace is already skipped here, so { "a" : 12 } yields exactly 12.
      std::size_t start = sc.i;
      if (!sc.value()) return std::nullopt;
      // A repeated key keeps its last value: {"a":1,"a":2} gives 2.
      out[key] = text.substr(start, sc.i - start);
      sc.ws();
      if (sc.i >= text.size()) return std::nullopt;
      if (text[sc.i] == ',') {
        ++sc.i;
        continue;
      }
      if (text[sc.i] != '}') return std::nullopt;
      ++sc.i;
      break;
    }
  }
  sc.ws();
  if (sc.i != text.size()) return std::nullopt;
  return out;
}

std::optional<std::string> string_value(std::string_view raw) {
  Scanner sc{raw};
  std::string out;
  // Surrounding whitespace is refused, unlike in valid().
  if (!sc.string(&out) || sc.i != raw.size()) return std::nullopt;
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 sequences, are not taken for negative
  // control characters; they pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

bool valid(std::string_view raw) {
  Scanner sc{raw};
  if (!sc.value()) return false;
  sc.ws();
  return sc.i == raw.size();
}

}  // namespace quillmere::webview::json
