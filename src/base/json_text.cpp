#include "base/json_text.hpp"

#include <charconv>
#include <cstring>

#include "base/secret.hpp"

namespace quillmere::base {

namespace {

// Multiplying this by a byte value copies that byte into all eight lanes of a word.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// True when one of the eight bytes is a quote, a backslash, a control byte or a non-ASCII byte.
inline bool needs_attention(std::uint64_t w) {
  // XOR turns a matching byte into zero, and subtracting one from a zero byte sets its high bit. A
  // borrow can also mark the lane above, but only when a lower lane truly matched, so the yes or
  // no for the whole word is exact; which lane matched must not be read from it.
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

// Four hex digits of a \u escape; a fault is reported at the first byte that is not one, the
// text ending first is an end fault.
JsonFault hex4(std::string_view t, std::size_t& i, char32_t& out) {
  char32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (i >= t.size()) return JsonFault::eof_string;
    int h = hex_digit(t[i++]);
    if (h < 0) return JsonFault::invalid_escape;
    // Each digit shifts the earlier ones up four bits: "00e9" ends as 0xE9.
    v = (v << 4) | static_cast<char32_t>(h);
  }
  out = v;
  return JsonFault::none;
}

// After "\u": one escaped character, a surrogate pair taking its second escape too.
template <class Buffer>
JsonFault unicode_escape(std::string_view t, std::size_t& i, Buffer* out) {
  char32_t n1;
  if (auto f = hex4(t, i, n1); f != JsonFault::none) return f;
  // A trailing surrogate is legal only as the second half of a pair, which is read further down,
  // so one met here has no partner.
  if (is_trail_surrogate(n1)) return JsonFault::lone_surrogate;
  if (!is_lead_surrogate(n1)) {
    if (out) append_utf8(*out, n1);
    return JsonFault::none;
  }
  if (i >= t.size()) return JsonFault::eof_string;
  if (t[i++] != '\\') return JsonFault::end_of_hex_escape;
  if (i >= t.size()) return JsonFault::eof_string;
  if (t[i++] != 'u') return JsonFault::end_of_hex_escape;
  char32_t n2;
  if (auto f = hex4(t, i, n2); f != JsonFault::none) return f;
  if (!is_trail_surrogate(n2)) return JsonFault::lone_surrogate;
  if (out) append_utf8(*out, join_surrogates(n1, n2));
  return JsonFault::none;
}

// Expects the index just past the backslash. With a null out the escape is still checked in full,
// but nothing is stored.
template <class Buffer>
JsonFault escape(std::string_view t, std::size_t& i, Buffer* out) {
  if (i >= t.size()) return JsonFault::eof_string;
  char plain;
  switch (t[i++]) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': return unicode_escape(t, i, out);
    default: return JsonFault::invalid_escape;
  }
  if (out) out->push_back(plain);
  return JsonFault::none;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // A high bit means a non-ASCII byte somewhere in the word; the code below then advances by
      // one character before words are tried again.
      if (w & kHigh) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    unsigned lo, hi;
    std::size_t len = utf8_sequence(c, lo, hi);
    // The length is tested before any continuation byte is read, so a sequence cut off by the end
    // of s is refused without reading past it.
    if (len == 0 || i + len > n) return false;
    // The narrowed second-byte range is what refuses overlong forms and surrogates: ED A0 80 would
    // be U+D800, but after ED the limit is 9F.
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

template <class Buffer>
JsonFault read_json_string(std::string_view t, std::size_t& i, Buffer* scratch,
                           std::string_view& decoded) {
  const char* p = t.data();
  const std::size_t n = t.size();
  std::size_t start = i;
  bool escaped = false;
  // Each run of raw bytes is checked as UTF-8 on its own: what an escape adds is always whole
  // characters, so the runs are well-formed exactly when the decoded value is.
  bool utf8_ok = true;
  if (scratch) scratch->clear();
  for (;;) {
    bool non_ascii = false;
    for (;;) {
      while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (needs_attention(w)) break;
        i += 8;
      }
      if (i >= n) break;
      auto c = static_cast<unsigned char>(p[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      // A non-ASCII byte does not end the run; it only marks the run for one UTF-8 check once its
      // end is known.
      if (c >= 0x80) non_ascii = true;
      ++i;
    }
    if (i >= n) {
      i = n;
      return JsonFault::eof_string;
    }
    std::string_view run(p + start, i - start);
    // A bad run is remembered rather than reported at once, so a later bad escape, control byte or
    // missing closing quote takes precedence over the UTF-8 fault.
    if (non_ascii && utf8_ok) utf8_ok = valid_utf8(run);
    char c = p[i++];
    if (c == '"') {
      if (!utf8_ok) return JsonFault::invalid_code_point;
      if (!scratch) {
        decoded = {};
      } else if (!escaped) {
        decoded = run;
      } else {
        scratch->append(run);
        decoded = std::string_view(scratch->data(), scratch->size());
      }
      return JsonFault::none;
    }
    if (c == '\\') {
      if (scratch) {
        // Reserved at the first escape only; a string without escapes never gets here and is
        // returned as a view into the text.
        if (!escaped) scratch->reserve(2 * run.size() + 64);
        scratch->append(run);
      }
      escaped = true;
      if (auto f = escape(t, i, scratch); f != JsonFault::none) return f;
      start = i;
      continue;
    }
    // The scan stops only at a quote, a backslash or a byte below 0x20, and the first two are
    // handled above.
    return JsonFault::control_character;
  }
}

// The template's body is visible only here, so a further buffer type needs its own instantiation
// or it will not link.
template JsonFault read_json_string<std::string>(std::string_view, std::size_t&, std::string*,
                                                 std::string_view&);
template JsonFault read_json_string<WipedString>(std::string_view, std::size_t&, WipedString*,
                                                 std::string_view&);

JsonFault read_json_number(std::string_view t, std::size_t& i, JsonNumber& out) {
  const char* p = t.data();
  const std::size_t n = t.size();
  // A fault at the byte after the current one (or the end of the text).
  auto at_next = [&](JsonFault f) {
    i = i < n ? i + 1 : n;
    return f;
  };
  std::size_t start = i;
  bool neg = false;
  if (i < n && p[i] == '-') {
    neg = true;
    ++i;
  }
  if (i >= n) return JsonFault::eof_value;
  char c = p[i++];
  std::uint64_t sig = 0;
  bool overflow = false;
  std::size_t int_digits = 1;
  if (c == '0') {
    if (i < n && is_digit(p[i])) return at_next(JsonFault::invalid_number);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (i < n && is_digit(p[i])) {
      auto d = static_cast<std::uint64_t>(p[i] - '0');
      // Tests before multiplying whether sig * 10 + d would pass UINT64_MAX. With sig at
      // 1844674407370955161, a next digit of 5 still fits and 6 does not. Digits are counted even
      // after overflow, because the range decision at the end needs their number.
      if (!overflow && sig > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) sig = sig * 10 + d;
      ++int_digits;
      ++i;
    }
  } else {
    return JsonFault::invalid_number;
  }
  bool frac = false, exp = false;
  std::size_t frac_zeros = 0;
  bool frac_nonzero = false;
  long long exp_value = 0;
  if (i < n && p[i] == '.') {
    frac = true;
    ++i;
    bool any = false;
    while (i < n && is_digit(p[i])) {
      if (!frac_nonzero) {
        if (p[i] == '0')
          ++frac_zeros;
        else
          frac_nonzero = true;
      }
      any = true;
      ++i;
    }
    if (!any) return at_next(i < n ? JsonFault::invalid_number : JsonFault::eof_value);
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    exp = true;
    ++i;
    bool exp_neg = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) exp_neg = p[i++] == '-';
    if (i >= n) return JsonFault::eof_value;
    if (!is_digit(p[i++])) return JsonFault::invalid_number;
    exp_value = p[i - 1] - '0';
    while (i < n && is_digit(p[i])) {
      // Stops growing at seven digits, so a very long exponent cannot overflow exp_value, while
      // its remaining digits are still consumed.
      if (exp_value < 1000000) exp_value = exp_value * 10 + (p[i] - '0');
      ++i;
    }
    if (exp_neg) exp_value = -exp_value;
  }
  if (!frac && !exp && !overflow) {
    if (!neg) {
      out.kind = JsonNumber::Kind::Unsigned;
      out.u = sig;
      return JsonFault::none;
    }
    // Zero is left out so that -0 falls through to floating point and keeps its sign. A magnitude
    // of exactly 2^63 is mapped to INT64_MIN directly, since negating it as a signed value would
    // overflow.
    if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
      out.kind = JsonNumber::Kind::Signed;
      out.i = sig == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(sig);
      return JsonFault::none;
    }
  }
  // Set before the range check, so kind has already changed when number_out_of_range is returned.
  out.kind = JsonNumber::Kind::Float;
  double d = 0;
  auto [ptr, ec] = std::from_chars(p + start, p + i, d);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal magnitude.
    long long magnitude =
        (c != '0') ? static_cast<long long>(int_digits) + exp_value
                   : (frac_nonzero ? exp_value - static_cast<long long>(frac_zeros) : -1);
    // from_chars reports both directions with the same error. 1e400 has magnitude 1 + 400 = 401
    // and is refused; 1e-400 has 1 - 400 = -399 and becomes zero with its sign kept.
    if (magnitude > 0) return JsonFault::number_out_of_range;
    d = neg ? -0.0 : 0.0;
  }
  out.d = d;
  return JsonFault::none;
}

}  // namespace quillmere::base
