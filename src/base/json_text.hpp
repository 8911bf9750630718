// The lexical layer of JSON as every reader of the program takes it: strings (escapes, surrogate
// pairs, UTF-8) and numbers (grammar, integer or floating point, range), plus the UTF-8 and
// UTF-16 helpers under them. The records reader names a fault in its own words and with its
// position; the desktop bridge's scanner only asks whether there was one; both therefore take
// and refuse the same texts.
//
//   std::string scratch;
//   std::string_view decoded;
//   std::size_t i = 1;  // just past the opening quote of text
//   if (base::read_json_string(text, i, &scratch, decoded) != base::JsonFault::none) refuse();
//
// Thread rules: pure functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::base {

// What made a string or a number unreadable.
enum class JsonFault : std::uint8_t {
  none,
  eof_string,          // the text ends inside the string
  invalid_escape,      // a backslash followed by anything but the JSON escapes
  lone_surrogate,      // a trailing surrogate first, or a leading one paired with a non-trailing
  end_of_hex_escape,   // a leading surrogate not followed by a second \u escape
  control_character,   // a raw byte below 0x20
  invalid_code_point,  // the string's bytes are not UTF-8
  eof_value,           // the text ends where a number's digit was due
  invalid_number,      // leading zero, lone minus sign, '.' or exponent without digits
  number_out_of_range, // too large even for a 64-bit float (1e400)
};

// True when s is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool valid_utf8(std::string_view s);
// The length of the UTF-8 sequence that the byte c starts (2 to 4), with the range its second
// byte must be in (lo to hi; the others are 0x80 to 0xBF); 0 when c starts none.
inline std::size_t utf8_sequence(unsigned char c, unsigned& lo, unsigned& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) {
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return 4;
  }
  return 0;
}

inline bool is_lead_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_trail_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
// The code point of a leading and a trailing surrogate.
inline char32_t join_surrogates(char32_t lead, char32_t trail) {
  return 0x10000 + ((lead - 0xD800) << 10) + (trail - 0xDC00);
}

// Appends the UTF-8 form of a code point that is not a surrogate (cp <= 0x10FFFF).
template <class Text>
void append_utf8(Text& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads the rest of a JSON string, `i` standing just past its opening quote. On success `i` is
// past the closing quote and `decoded` views the string's value: into the text when nothing was
// escaped, otherwise into *scratch, which it is valid with until scratch changes. A null scratch
// checks the string without decoding it (decoded is then left empty).
// On a fault, `i` is the number of bytes read up to and including the one at fault: the place a
// reader reports it (a UTF-8 fault at the closing quote).
// Instantiated for std::string and base::WipedString.
template <class Buffer>
JsonFault read_json_string(std::string_view text, std::size_t& i, Buffer* scratch,
                           std::string_view& decoded);

// A JSON number as it is classified: a whole number without fraction or exponent that fits 64
// bits is an integer (unsigned when not negative); everything else, -0 included, is a floating
// point number.
struct JsonNumber {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// Reads a JSON number, `i` standing at its minus sign or first digit. On success `i` is past
// its last byte. On a fault, `i` is where a reader reports it: the byte at fault, or the one
// after a zero that a digit follows, or the end of the text.
JsonFault read_json_number(std::string_view text, std::size_t& i, JsonNumber& out);

}  // namespace quillmere::base
