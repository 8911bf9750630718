// The pull reader: syntax, positions and the skipping of undeclared values.
#include <charconv>
#include <cstring>

#include "base/secret.hpp"
#include "records/json.hpp"
#include "records/texts.hpp"

namespace quillmere::records {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// True when one of the eight bytes is a quote, a backslash, a control byte or a non-ASCII byte.
inline bool needs_attention(std::uint64_t w) {
  std::uint64_t q = w ^ (kOnes * '"');
  std::uint64_t b = w ^ (kOnes * '\\');
  std::uint64_t control = w - kOnes * 0x20;
  return (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | (control & ~w) | w) & kHigh;
}

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void push_utf8(std::uint32_t cp, base::WipedString& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & kHigh) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

bool TextReader::fail_at(std::string_view message, std::size_t index) {
  has_error_ = true;
  error_.message.assign(message);
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (p_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  error_.line = line;
  error_.column = index - line_start;
  return false;
}

bool TextReader::fail_peek(std::string_view message) {
  return fail_at(message, i_ < n_ ? i_ + 1 : n_);
}

bool TextReader::fail_here(std::string_view message) { return fail_at(message, i_); }

bool TextReader::fail_late(std::string message) {
  has_error_ = true;
  error_.message = std::move(message);
  error_.line = 0;
  error_.column = 0;
  return false;
}

bool TextReader::fix_position() {
  if (has_error_ && error_.line == 0) {
    std::string m = std::move(error_.message);
    fail_at(m, i_);
  }
  return false;
}

bool TextReader::ident(std::string_view rest) {
  for (char want : rest) {
    if (i_ >= n_) return fail_here(texts::eof_value);
    if (p_[i_++] != want) return fail_here(texts::expected_ident);
  }
  return true;
}

bool TextReader::hex4(std::uint16_t& out) {
  // Reported at the first byte that is not a hex digit; the text ending first is an end error.
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    if (i_ >= n_) return fail_here(texts::eof_string);
    int h = hex_digit(p_[i_++]);
    if (h < 0) return fail_here(texts::invalid_escape);
    v = (v << 4) | static_cast<unsigned>(h);
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool TextReader::unicode_escape(base::WipedString& scratch) {
  std::uint16_t n1;
  if (!hex4(n1)) return false;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here(texts::lone_surrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    push_utf8(n1, scratch);
    return true;
  }
  // A leading surrogate: its trailing half must follow as a second escape.
  if (i_ >= n_) return fail_here(texts::eof_string);
  if (p_[i_++] != '\\') return fail_here(texts::end_of_hex_escape);
  if (i_ >= n_) return fail_here(texts::eof_string);
  if (p_[i_++] != 'u') return fail_here(texts::end_of_hex_escape);
  std::uint16_t n2;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(texts::lone_surrogate);
  push_utf8(0x10000 + ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)), scratch);
  return true;
}

bool TextReader::escape(base::WipedString& scratch) {
  if (i_ >= n_) return fail_here(texts::eof_string);
  char c = p_[i_++];
  switch (c) {
    case '"':
      scratch += '"';
      return true;
    case '\\':
      scratch += '\\';
      return true;
    case '/':
      scratch += '/';
      return true;
    case 'b':
      scratch += '\b';
      return true;
    case 'f':
      scratch += '\f';
      return true;
    case 'n':
      scratch += '\n';
      return true;
    case 'r':
      scratch += '\r';
      return true;
    case 't':
      scratch += '\t';
      return true;
    case 'u':
      return unicode_escape(scratch);
    default:
      return fail_here(texts::invalid_escape);
  }
}

bool TextReader::string_body(std::string_view& out) {
  std::size_t start = i_;
  bool escaped = false, non_ascii = false;
  scratch_.clear();
  for (;;) {
    for (;;) {
      while (i_ + 8 <= n_) {
        std::uint64_t w;
        std::memcpy(&w, p_ + i_, 8);
        if (needs_attention(w)) break;
        i_ += 8;
      }
      if (i_ >= n_) break;
      unsigned char c = static_cast<unsigned char>(p_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c >= 0x80) non_ascii = true;
      ++i_;
    }
    if (i_ >= n_) {
      i_ = n_;
      return fail_here(texts::eof_string);
    }
    char c = p_[i_];
    if (c == '"') {
      if (!escaped) {
        out = std::string_view(p_ + start, i_ - start);
      } else {
        scratch_.append(p_ + start, i_ - start);
        out = scratch_;
      }
      ++i_;
      if (non_ascii && !valid_utf8(out)) return fail_here(texts::invalid_code_point);
      return true;
    }
    if (c == '\\') {
      if (!escaped) scratch_.reserve(2 * (i_ - start) + 64);
      scratch_.append(p_ + start, i_ - start);
      escaped = true;
      ++i_;
      if (!escape(scratch_)) return false;
      start = i_;
      continue;
    }
    ++i_;
    return fail_here(texts::control_character);
  }
}

void TextReader::wipe_scratch() { base::wipe_text(scratch_); }

bool TextReader::number(Number& out) {
  std::size_t start = i_;
  bool neg = false;
  if (p_[i_] == '-') {
    neg = true;
    ++i_;
  }
  if (i_ >= n_) return fail_here(texts::eof_value);
  char c = p_[i_++];
  std::uint64_t sig = 0;
  bool overflow = false;
  std::size_t int_digits = 1;
  if (c == '0') {
    if (i_ < n_ && is_digit(p_[i_])) return fail_peek(texts::invalid_number);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (i_ < n_ && is_digit(p_[i_])) {
      auto d = static_cast<std::uint64_t>(p_[i_] - '0');
      if (!overflow && sig > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) sig = sig * 10 + d;
      ++int_digits;
      ++i_;
    }
  } else {
    return fail_here(texts::invalid_number);
  }
  bool frac = false, exp = false;
  std::size_t frac_zeros = 0;
  bool frac_nonzero = false;
  long long exp_value = 0;
  if (i_ < n_ && p_[i_] == '.') {
    frac = true;
    ++i_;
    bool any = false;
    while (i_ < n_ && is_digit(p_[i_])) {
      if (!frac_nonzero) {
        if (p_[i_] == '0')
          ++frac_zeros;
        else
          frac_nonzero = true;
      }
      any = true;
      ++i_;
    }
    if (!any) return fail_peek(i_ < n_ ? texts::invalid_number : texts::eof_value);
  }
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    exp = true;
    ++i_;
    bool exp_neg = false;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) exp_neg = p_[i_++] == '-';
    if (i_ >= n_) return fail_here(texts::eof_value);
    if (!is_digit(p_[i_++])) return fail_here(texts::invalid_number);
    exp_value = p_[i_ - 1] - '0';
    while (i_ < n_ && is_digit(p_[i_])) {
      if (exp_value < 1000000) exp_value = exp_value * 10 + (p_[i_] - '0');
      ++i_;
    }
    if (exp_neg) exp_value = -exp_value;
  }
  if (!frac && !exp && !overflow) {
    if (!neg) {
      out.kind = Number::Kind::Unsigned;
      out.u = sig;
      return true;
    }
    if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::Signed;
      out.i = sig == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(sig);
      return true;
    }
  }
  out.kind = Number::Kind::Float;
  double d = 0;
  auto [ptr, ec] = std::from_chars(p_ + start, p_ + i_, d);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal magnitude.
    long long magnitude =
        (c != '0') ? static_cast<long long>(int_digits) + exp_value
                   : (frac_nonzero ? exp_value - static_cast<long long>(frac_zeros) : -1);
    if (magnitude > 0) return fail_here(texts::number_out_of_range);
    d = neg ? -0.0 : 0.0;
  }
  out.d = d;
  return true;
}

bool TextReader::invalid_type(std::string_view expecting) {
  int c = peek();
  std::string found;
  switch (c) {
    case -1:
      return fail_peek(texts::eof_value);
    case 'n':
      ++i_;
      if (!ident("ull")) return false;
      found = texts::found_null;
      break;
    case 't':
      ++i_;
      if (!ident("rue")) return false;
      found = texts::found_bool(true);
      break;
    case 'f':
      ++i_;
      if (!ident("alse")) return false;
      found = texts::found_bool(false);
      break;
    case '"': {
      ++i_;
      std::string_view s;
      if (!string_body(s)) return false;
      found = texts::found_string(s);
      break;
    }
    case '[':
      found = texts::found_sequence;
      break;
    case '{':
      found = texts::found_map;
      break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!number(n)) return false;
        found = found_number(n);
        break;
      }
      return fail_peek(texts::expected_value);
  }
  fail_late(texts::invalid_type(found, expecting));
  return fix_position();
}

bool TextReader::open() {
  if (--depth_ == 0) {
    ++depth_;
    return fail_peek(texts::recursion_limit);
  }
  ++i_;
  return true;
}

bool TextReader::next_element(bool& first, bool& has) {
  int c = peek_ws();
  if (c == ']') {
    has = false;
    return true;
  }
  if (c == ',' && !first) {
    ++i_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek(texts::expected_list_comma);
    first = false;
  } else {
    return fail_peek(texts::eof_list);
  }
  if (c == ']') return fail_peek(texts::trailing_comma);
  if (c < 0) return fail_peek(texts::eof_value);
  has = true;
  return true;
}

bool TextReader::next_key(bool& first, bool& has, std::string_view& key) {
  int c = peek_ws();
  if (c == '}') {
    has = false;
    return true;
  }
  if (c == ',' && !first) {
    ++i_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek(texts::expected_object_comma);
    first = false;
  } else {
    return fail_peek(texts::eof_object);
  }
  if (c == '"') {
    ++i_;
    if (!string_body(key)) return false;
    has = true;
    return true;
  }
  if (c == '}') return fail_peek(texts::trailing_comma);
  if (c < 0) return fail_peek(texts::eof_value);
  return fail_peek(texts::key_must_be_string);
}

bool TextReader::colon() {
  int c = peek_ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  if (c < 0) return fail_peek(texts::eof_object);
  return fail_peek(texts::expected_colon);
}

bool TextReader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    ++i_;
    return true;
  }
  if (c == ',') {
    ++i_;
    if (peek_ws() == ']') return fail_peek(texts::trailing_comma);
    return fail_peek(texts::trailing_characters);
  }
  if (c < 0) return fail_peek(texts::eof_list);
  return fail_peek(texts::trailing_characters);
}

bool TextReader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    ++i_;
    return true;
  }
  if (c == ',') return fail_peek(texts::trailing_comma);
  if (c < 0) return fail_peek(texts::eof_object);
  return fail_peek(texts::trailing_characters);
}

bool TextReader::finish() {
  if (peek_ws() >= 0) return fail_peek(texts::trailing_characters);
  return true;
}

bool TextReader::skip_string() {
  for (;;) {
    for (;;) {
      while (i_ + 8 <= n_) {
        std::uint64_t w;
        std::memcpy(&w, p_ + i_, 8);
        if (needs_attention(w)) break;
        i_ += 8;
      }
      if (i_ >= n_) break;
      unsigned char c = static_cast<unsigned char>(p_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ >= n_) return fail_here(texts::eof_string);
    char c = p_[i_++];
    if (c == '"') return true;
    if (c == '\\') {
      if (i_ >= n_) return fail_here(texts::eof_string);
      switch (p_[i_++]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          std::uint16_t unused;
          if (!hex4(unused)) return false;
          break;
        }
        default:
          return fail_here(texts::invalid_escape);
      }
      continue;
    }
    return fail_here(texts::control_character);
  }
}

bool TextReader::skip_number() {
  // After an optional minus sign: the number's syntax only, no range.
  if (i_ >= n_) return fail_here(texts::invalid_number);
  char c = p_[i_++];
  if (c == '0') {
    if (i_ < n_ && is_digit(p_[i_])) return fail_peek(texts::invalid_number);
  } else if (c >= '1' && c <= '9') {
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
  } else {
    return fail_here(texts::invalid_number);
  }
  if (i_ < n_ && p_[i_] == '.') {
    ++i_;
    bool any = false;
    while (i_ < n_ && is_digit(p_[i_])) ++i_, any = true;
    if (!any) return fail_peek(texts::invalid_number);
  }
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    ++i_;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
    if (i_ >= n_ || !is_digit(p_[i_])) {
      if (i_ < n_) ++i_;
      return fail_here(texts::invalid_number);
    }
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
  }
  return true;
}

bool TextReader::skip_value() {
  // An explicit stack of the open brackets and braces, so depth costs no call stack.
  std::string& stack = skip_stack_;
  stack.clear();
  char enclosing = 0;
  for (;;) {
    int c = peek_ws();
    if (c < 0) return fail_peek(texts::eof_value);
    char frame = 0;
    switch (c) {
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        break;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        break;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        break;
      case '-':
        ++i_;
        if (!skip_number()) return false;
        break;
      case '"':
        ++i_;
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        ++i_;
        frame = static_cast<char>(c);
        break;
      default:
        if (is_digit(c)) {
          if (!skip_number()) return false;
          break;
        }
        return fail_peek(texts::expected_value);
    }
    bool accept_comma;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      return true;
    }
    for (;;) {
      int d = peek_ws();
      if (d == ',' && accept_comma) {
        ++i_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++i_;
        if (stack.empty()) return true;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (d >= 0) {
        if (accept_comma)
          return fail_peek(frame == '[' ? texts::expected_list_comma
                                        : texts::expected_object_comma);
        break;
      }
      return fail_peek(frame == '[' ? texts::eof_list : texts::eof_object);
    }
    if (frame == '{') {
      int d = peek_ws();
      if (d == '"')
        ++i_;
      else if (d >= 0)
        return fail_peek(texts::key_must_be_string);
      else
        return fail_peek(texts::eof_object);
      if (!skip_string()) return false;
      d = peek_ws();
      if (d == ':')
        ++i_;
      else if (d >= 0)
        return fail_peek(texts::expected_colon);
      else
        return fail_peek(texts::eof_object);
    }
    enclosing = frame;
  }
}

}  // namespace quillmere::records
