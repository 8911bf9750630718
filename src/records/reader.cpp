// The pull reader: syntax, positions and the skipping of undeclared values.
#include "base/json_text.hpp"
#include "base/secret.hpp"
#include "records/json.hpp"
#include "records/texts.hpp"

namespace quillmere::records {

namespace {

// The reader's words for a fault of the lexical layer.
std::string_view fault_text(base::JsonFault f) {
  // The switch has no default label, so a compiler that warns about unhandled enumerators points
  // at a newly added fault. none falls through to the closing return, but lexed() returns before
  // asking for its text.
  switch (f) {
    case base::JsonFault::none:
      break;
    case base::JsonFault::eof_string:
      return texts::eof_string;
    case base::JsonFault::invalid_escape:
      return texts::invalid_escape;
    case base::JsonFault::lone_surrogate:
      return texts::lone_surrogate;
    case base::JsonFault::end_of_hex_escape:
      return texts::end_of_hex_escape;
    case base::JsonFault::control_character:
      return texts::control_character;
    case base::JsonFault::invalid_code_point:
      return texts::invalid_code_point;
    case base::JsonFault::eof_value:
      return texts::eof_value;
    case base::JsonFault::invalid_number:
      return texts::invalid_number;
    case base::JsonFault::number_out_of_range:
      return texts::number_out_of_range;
  }
  return texts::expected_value;
}

// Takes the int that peek() gives, so the end marker -1 simply counts as no digit.
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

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

// For a byte that was looked at but not consumed, hence i_ + 1. At the end of the text the index
// stays at n_.
bool TextReader::fail_peek(std::string_view message) {
  return fail_at(message, i_ < n_ ? i_ + 1 : n_);
}

// For a byte already consumed: i_ stands just past it, so no step is added.
bool TextReader::fail_here(std::string_view message) { return fail_at(message, i_); }

bool TextReader::fail_late(std::string message) {
  has_error_ = true;
  error_.message = std::move(message);
  error_.line = 0;
  error_.column = 0;
  return false;
}

// Gives a late error the current position and leaves an error that has one alone, so the innermost
// position survives while callers unwind. Returns false so that a failing reader can return it
// directly.
bool TextReader::fix_position() {
  if (has_error_ && error_.line == 0) {
    // Moved out first because fail_at() assigns to error_.message, which must not be the source of
    // its own new text.
    std::string m = std::move(error_.message);
    fail_at(m, i_);
  }
  return false;
}

// Matches the rest of a literal whose first letter the caller has consumed. A wrong byte is
// consumed before the failure, as fail_here() expects.
bool TextReader::ident(std::string_view rest) {
  for (char want : rest) {
    if (i_ >= n_) return fail_here(texts::eof_value);
    if (p_[i_++] != want) return fail_here(texts::expected_ident);
  }
  return true;
}

bool TextReader::lexed(base::JsonFault f) {
  if (f == base::JsonFault::none) return true;
  return fail_here(fault_text(f));
}

// The opening quote must already be consumed. scratch_ is lent as the decoding buffer, so treat
// out as short-lived: copy it or finish with it before the next string is read.
bool TextReader::string_body(std::string_view& out) {
  return lexed(base::read_json_string(text(), i_, &scratch_, out));
}

void TextReader::wipe_scratch() { base::wipe_text(scratch_); }

bool TextReader::number(Number& out) { return lexed(base::read_json_number(text(), i_, out)); }

// Reads a scalar to its end to name it in the message, so a syntax error inside it wins over the
// type error. In {"id":5}, with text wanted for id, the 5 is consumed and the error stands at
// column 7. Lists and maps are named without being entered.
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
    // The level is handed back here because callers return without close() when open() fails.
    ++depth_;
    return fail_peek(texts::recursion_limit);
  }
  ++i_;
  return true;
}

// Moves to the next element without reading it. The closing bracket stays unconsumed for
// end_seq(), so a further call at the end gives has = false again.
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
  // A bracket seen at this point follows a consumed comma, since one without a comma returned
  // above.
  if (c == ']') return fail_peek(texts::trailing_comma);
  if (c < 0) return fail_peek(texts::eof_value);
  has = true;
  return true;
}

// The counterpart of next_element() for maps: it also consumes the key, and leaves the closing
// brace for end_map().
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
  // Fixed-length readers stop after their last member, so a comma here means either a trailing
  // comma or one element too many.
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

// No scratch buffer is passed, as the text is not wanted. A fault in the string still fails the
// read.
bool TextReader::skip_string() {
  std::string_view unused;
  return lexed(base::read_json_string<std::string>(text(), i_, nullptr, unused));
}

bool TextReader::skip_number() {
  Number unused;
  return lexed(base::read_json_number(text(), i_, unused));
}

bool TextReader::skip_value() {
  // An explicit stack of the open brackets and braces, so depth costs no call stack.
  std::string& stack = skip_stack_;
  stack.clear();
  // The innermost open container, or 0. It is kept out of the stack, which holds just the
  // containers around it. In [{"a":1}] the stack holds [ while enclosing is {.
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
    // Directly after an opening bracket a comma is not accepted; after a finished value it is.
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
    // Closes as many containers as end here, such as both in }], before a comma or the next value
    // is taken.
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
    // A map member's key and colon are consumed here, so the outer loop meets nothing but values.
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
