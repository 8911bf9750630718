// The parsed value of a command call, the writer's primitives and the fixed texts.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "records/json.hpp"
#include "records/texts.hpp"

namespace quillmere::records {

namespace {

// Picks the branch from the first character after whitespace and calls itself for nested elements.
// The out value means something only when true is returned: literals are stored before their
// remaining letters are checked, and a failed list or object leaves it untouched.
bool parse_any(TextReader& r, Value& out) {
  int c = r.peek_ws();
  switch (c) {
    case -1:
      return r.fail_peek(texts::eof_value);
    case 'n':
      r.eat();
      out.v = std::monostate{};
      return r.ident("ull");
    case 't':
      r.eat();
      out.v = true;
      return r.ident("rue");
    case 'f':
      r.eat();
      out.v = false;
      return r.ident("alse");
    case '"': {
      r.eat();
      std::string_view s;
      if (!r.string_body(s)) return false;
      // The reader hands back a view, so the text is copied for the value to own it.
      out.v = std::string(s);
      return true;
    }
    case '[': {
      if (!r.open()) return false;
      Value::Array a;
      bool first = true, ok = true;
      for (;;) {
        bool has = false;
        if (!r.next_element(first, has)) {
          ok = false;
          break;
        }
        if (!has) break;
        Value e;
        if (!parse_any(r, e)) {
          ok = false;
          break;
        }
        a.push_back(std::move(e));
      }
      // Both the normal end and a failed element arrive here by break, so each successful open()
      // is paired with one close() before the result is looked at.
      r.close();
      if (!ok) return false;
      out.v = std::move(a);
      return r.end_seq();
    }
    case '{': {
      if (!r.open()) return false;
      Value::Object o;
      bool first = true, ok = true;
      for (;;) {
        bool has = false;
        std::string_view k;
        if (!r.next_key(first, has, k)) {
          ok = false;
          break;
        }
        if (!has) break;
        // The key is copied before reading on, because k is only a view and the nested parse_any
        // reads more strings through the same reader.
        std::string key(k);
        Value e;
        if (!r.colon() || !parse_any(r, e)) {
          ok = false;
          break;
        }
        // A repeated key keeps its last value: {"a":1,"a":2} gives a = 2.
        o.insert_or_assign(std::move(key), std::move(e));
      }
      r.close();
      if (!ok) return false;
      out.v = std::move(o);
      return r.end_map();
    }
    default:
      // Only a minus sign or a digit starts a number, so "+1" and ".5" end in the expected-value
      // error below.
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!r.number(n)) return false;
        if (n.kind == Number::Kind::Unsigned)
          out.v = n.u;
        else if (n.kind == Number::Kind::Signed)
          out.v = n.i;
        else
          out.v = n.d;
        return true;
      }
      return r.fail_peek(texts::expected_value);
  }
}

void append_shortest(double v, std::string& out) {
  char buf[64];
  // Without a format or precision, to_chars gives the shortest digits that read back to the same
  // double, so 1.0 comes out as 1. The buffer holds any double, which is why ec is ignored.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

}  // namespace

// Null means either that this is not an object or that the key is absent. The pointer refers into
// the object itself, so it must not outlive the value or a change to it.
const Value* Value::find(std::string_view key) const {
  const auto* o = object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Result<Value> parse_value(std::string_view text) {
  TextReader r(text);
  Value v;
  // finish() runs only once a whole value has been read. Whichever step fails, the error is taken
  // from the reader and the partly filled v is dropped.
  if (!parse_any(r, v) || !r.finish()) return std::unexpected(Error::json(r.take_error()));
  return v;
}

std::string found_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return texts::found_integer(n.u);
    case Number::Kind::Signed:
      return texts::found_integer(n.i);
    case Number::Kind::Float:
      break;
  }
  return texts::found_float(n.d);
}

// Scalars are named together with their content, while lists and objects are named by kind only,
// so the text does not grow with their size.
std::string found_text(const Value& v) {
  struct Visit {
    std::string operator()(std::monostate) const { return std::string(texts::found_null); }
    std::string operator()(bool b) const { return texts::found_bool(b); }
    std::string operator()(std::uint64_t u) const { return texts::found_integer(u); }
    std::string operator()(std::int64_t i) const { return texts::found_integer(i); }
    std::string operator()(double d) const { return texts::found_float(d); }
    std::string operator()(const std::string& s) const { return texts::found_string(s); }
    std::string operator()(const Value::Array&) const { return std::string(texts::found_sequence); }
    std::string operator()(const Value::Object&) const { return std::string(texts::found_map); }
  };
  return std::visit(Visit{}, v.v);
}

// A caller that uses the start and piece functions directly must append the closing quote itself,
// as is done here.
void write_string(std::string_view s, std::string& out) {
  write_string_start(s.size(), out);
  write_string_piece(s, out);
  out += '"';
}

void write_string_start(std::size_t size, std::string& out) {
  // With room for escapes as well (line ends in a text), so that a large string is not moved
  // and copied while it is written: room it does not use is never touched.
  std::size_t need = out.size() + size + size / 8 + 2;
  // Taking at least double the capacity keeps many small appends from reallocating each time: with
  // capacity 1000 and a need of 1010, 2000 is reserved.
  if (out.capacity() < need) out.reserve(std::max(need, 2 * out.capacity()));
  out += '"';
}

// Copies runs of plain bytes whole and breaks them only for escapes; start marks the first byte
// not yet written. Each byte is judged alone and those from 0x80 up pass unchanged, so a long
// string may be split between calls anywhere, even inside a character.
void write_string_piece(std::string_view s, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* p = s.data();
  std::size_t n = s.size(), start = 0, i = 0;
  while (i < n) {
    // Eight plain bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
      // The XOR turns a matching byte into zero: q has a zero byte where w holds a quote, b where
      // it holds a backslash.
      std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
      // Each term sets a byte's high bit on a match: zero in q or b, or below 0x20 in w. For
      // example 0x1F - 0x20 wraps to 0xFF and hits, while 0xC3 is masked out by ~w. A borrow can
      // also mark the byte after a real match, which is harmless because a hit only sends the
      // block to the byte-by-byte switch.
      std::uint64_t hit = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
      if (hit & high) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(p[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case 0x08:
        esc = "\\b";
        break;
      case 0x09:
        esc = "\\t";
        break;
      case 0x0A:
        esc = "\\n";
        break;
      case 0x0C:
        esc = "\\f";
        break;
      case 0x0D:
        esc = "\\r";
        break;
      default:
        if (c >= 0x20) {
          ++i;
          continue;
        }
    }
    // The pending run goes out before the escape, and start then moves past the escaped byte. For
    // a"b this appends a, then \", and the final append after the loop adds b.
    out.append(p + start, i - start);
    if (esc) {
      out += esc;
    } else {
      char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(u, 6);
    }
    start = ++i;
  }
  out.append(p + start, n - start);
}

void write_u64(std::uint64_t v, std::string& out) {
  // The longest value, 18446744073709551615, has 20 digits, so 24 bytes suffice and to_chars
  // cannot fail; the signed version below needs 20 characters at most, sign included.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void write_i64(std::int64_t v, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

namespace {

// The end of the JSON value text that starts at i (the text is known to be well formed).
std::size_t skip_json_value(std::string_view t, std::size_t i) {
  // Takes the index of the opening quote and returns the one past the closing quote. A backslash
  // also skips the character after it, so in "a\"b" the inner quote does not end the string.
  auto skip_string = [&](std::size_t k) {
    for (++k; k < t.size(); ++k) {
      if (t[k] == '\\')
        ++k;
      else if (t[k] == '"')
        return k + 1;
    }
    return t.size();
  };
  if (t[i] == '"') return skip_string(i);
  if (t[i] == '{' || t[i] == '[') {
    // One counter serves both bracket kinds, which is enough because well-formed text nests them
    // properly. Strings are jumped over whole, so the brace inside {"a":"}"} is not counted.
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = skip_string(i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' &&
         t[i] != '\t' && t[i] != '\n' && t[i] != '\r')
    ++i;
  return i;
}

}  // namespace

// Parses the whole text first, since skip_json_value relies on well-formed input, then walks it
// again to find where each value lies. Spans are offsets into t, and unlike in the parsed value, a
// repeated key yields one span per occurrence.
std::optional<std::vector<MemberSpan>> object_members(std::string_view t) {
  auto parsed = parse_value(t);
  if (!parsed || !parsed->object()) return std::nullopt;
  auto ws = [&](std::size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    return i;
  };
  std::vector<MemberSpan> out;
  std::size_t i = ws(0) + 1;  // past "{"
  while (true) {
    i = ws(i);
    if (i >= t.size() || t[i] == '}') break;
    if (t[i] == ',') i = ws(i + 1);
    std::size_t key_end = skip_json_value(t, i);
    auto key = parse_value(t.substr(i, key_end - i));
    if (!key || !key->string()) return std::nullopt;
    // The inner ws finds the colon and the outer one the value. In {"a": 1} key_end is 4, the
    // colon is at 4, and the value spans 6 to 7.
    i = ws(ws(key_end) + 1);  // past ":"
    std::size_t end = skip_json_value(t, i);
    out.push_back({*key->string(), i, end});
    i = end;
  }
  return out;
}

// Edits the text in place of rewriting it, so the other members keep their order, spacing and
// number forms. value_json is inserted as given, so the caller must pass one complete JSON value.
std::optional<std::string> with_member(std::string_view object_json, std::string_view key,
                                       std::string_view value_json) {
  auto members = object_members(object_json);
  if (!members) return std::nullopt;
  std::string out(object_json);
  bool found = false;
  // Going from the back keeps the earlier offsets valid when a replacement changes the length. In
  // {"a":1,"a":2} the span at 11 is replaced before the one at 5, and both get the new value.
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->key != key) continue;
    out.replace(it->begin, it->end - it->begin, value_json);
    found = true;
  }
  if (!found) {
    std::string member = members->empty() ? "" : ",";
    write_string(key, member);
    member += ':';
    member += value_json;
    // A new member goes right after the last value, or just past the opening brace when there are
    // none: {"a":1} becomes {"a":1,"b":2}, and {} becomes {"b":2}.
    out.insert(members->empty() ? out.find('{') + 1 : members->back().end, member);
  }
  return out;
}

void write_value(const Value& v, std::string& out) {
  struct Visit {
    std::string& out;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::uint64_t u) const { write_u64(u, out); }
    void operator()(std::int64_t i) const { write_i64(i, out); }
    void operator()(double d) const {
      // JSON has no form for NaN or the infinities, so they are written as null.
      if (std::isfinite(d))
        append_shortest(d, out);
      else
        out += "null";
    }
    void operator()(const std::string& s) const { write_string(s, out); }
    void operator()(const Value::Array& a) const {
      out += '[';
      for (std::size_t k = 0; k < a.size(); ++k) {
        if (k) out += ',';
        write_value(a[k], out);
      }
      out += ']';
    }
    void operator()(const Value::Object& o) const {
      out += '{';
      bool first = true;
      for (const auto& [key, e] : o) {
        if (!first) out += ',';
        first = false;
        write_string(key, out);
        out += ':';
        write_value(e, out);
      }
      out += '}';
    }
  };
  std::visit(Visit{out}, v.v);
}

namespace texts {

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}
std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}
std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string struct_expecting(std::string_view name) { return "struct " + std::string(name); }
std::string struct_array_expecting(std::string_view name, std::size_t members) {
  return "struct " + std::string(name) + " with " + std::to_string(members) +
         (members == 1 ? " element" : " elements");
}

std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string found_integer(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_integer(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_float(double v) { return "floating point `" + format_found_float(v) + "`"; }

std::string format_found_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Negative zero compares equal to zero, so only signbit can tell the two apart.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars accepts a minus but not a plus, so the plus is stepped over. 1234.5 arrives as
  // 1.2345e+03 and gives digits 12345 and exp 3.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // The value is 0.digits * 10^point; plain from 1e-5 up to below 1e16, exponent form outside.
  int n = static_cast<int>(digits.size());
  int point = exp + 1;
  // 1e15 has point 16 and stays plain, while 1e16 has 17 and takes the exponent form; at the low
  // end 1e-5 has point -4 and 1e-6 has -5.
  if (point > 16 || point <= -5) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp);
  } else if (point >= n) {
    // All digits lie before the decimal point: 100 has digits 1 and point 3, so two zeros are
    // added before ".0".
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else {
    // For 0.00025 the digits are 25 and point is -3, so three zeros follow "0.".
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  }
  return out;
}

std::string found_string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "string \"";
  // Reading as unsigned char keeps bytes from 0x80 up out of the control range, where a signed
  // char would be negative, so UTF-8 text passes unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view error) {
  std::string s = "invalid args `";
  s += key;
  s += "` for command `";
  s += command;
  s += "`: ";
  s += error;
  return s;
}
std::string missing_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}
std::string bytes_payload(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

}  // namespace texts
}  // namespace quillmere::records
