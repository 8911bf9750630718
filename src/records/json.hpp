// The JSON layer under every record: a pull reader over one text (no tree), the parsed value of
// a command call, and the writer's primitives. Record readers and writers are built on these in
// records/record.hpp; most code only needs that header.
//
// Reader conventions: every reading function returns true on success. On failure it returns
// false and the reader holds exactly one error. Syntax errors carry their position at once;
// type, value, length, missing and duplicate errors are made without one (fail_late) and get the
// position of the last byte read when they leave the value reader that found them
// (fix_position), so that "missing field" points at the record's closing brace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json_text.hpp"
#include "base/secret.hpp"

namespace quillmere::records {

// A JSON number as the reader classifies it (base/json_text.hpp).
using Number = base::JsonNumber;

// The found text of a number ("integer `5`", "floating point `1.5`").
std::string found_number(const Number& n);

class TextReader {
 public:
  static constexpr int kDepth = 128;

  explicit TextReader(std::string_view text) : p_(text.data()), n_(text.size()) {}
  ~TextReader() { wipe_scratch(); }
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // The next byte, or -1 at the end of the text.
  int peek() const { return i_ < n_ ? static_cast<unsigned char>(p_[i_]) : -1; }
  // Skips space, tab, line feed and carriage return, then peeks.
  int peek_ws() {
    while (i_ < n_) {
      char c = p_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++i_;
      else
        return static_cast<unsigned char>(c);
    }
    return -1;
  }
  void eat() { ++i_; }
  std::size_t index() const { return i_; }
  std::string_view text() const { return {p_, n_}; }

  // Errors. Each returns false so that a reader can write `return r.fail_peek(...)`.
  bool fail_peek(std::string_view message);  // at the next byte (or the end)
  bool fail_here(std::string_view message);  // at the last byte read
  bool fail_late(std::string message);       // positioned later by fix_position
  bool fix_position();                       // gives a late error the current position
  bool failed() const { return has_error_; }
  const JsonError& error() const { return error_; }
  JsonError take_error() { return std::move(error_); }

  // Building blocks for value readers.
  // After the first letter of a literal was eaten: the remaining letters ("ull", "rue", "alse").
  bool ident(std::string_view rest);
  // After the opening quote was eaten: the string up to and including its closing quote, escapes
  // resolved and UTF-8 checked. The view points into the text or into the reader's scratch
  // buffer, and is valid until the next string is read.
  bool string_body(std::string_view& out);
  // Wipes the scratch buffer (after a secret was read through it).
  void wipe_scratch();
  // At a minus sign or a digit (not yet eaten).
  bool number(Number& out);
  // The peeked byte starts a value that is not what the reader wanted: reads enough of it to
  // name it and fails with "invalid type: {found}, expected {expecting}" (or the syntax error met
  // while reading it).
  bool invalid_type(std::string_view expecting);
  // Takes one unit of the nesting budget and eats the peeked bracket or brace.
  bool open();
  void close() { ++depth_; }
  // Sequence access: reports whether another element follows (has), handling the separators.
  bool next_element(bool& first, bool& has);
  // Map access: reports whether another key follows and reads it.
  bool next_key(bool& first, bool& has, std::string_view& key);
  bool colon();
  // The closing bracket or brace of a container whose reader succeeded.
  bool end_seq();
  bool end_map();
  // After a reader failed inside a container: eats its closer when that is the next byte, so a
  // late error gets the closer's position.
  void end_after_error(char closer) {
    if (peek_ws() == closer) ++i_;
  }
  // Skips one value of any kind (an undeclared member's), using no nesting budget. Its strings
  // and numbers are checked by the rules of the values read (escapes, UTF-8, a float's range),
  // so a text the reader takes is JSON throughout, skipped members included.
  bool skip_value();
  // After the top-level value: only whitespace may follow.
  bool finish();

 private:
  bool fail_at(std::string_view message, std::size_t index);
  // A fault of the lexical layer, named and positioned as the reader's error.
  bool lexed(base::JsonFault f);
  bool skip_string();
  bool skip_number();

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = kDepth;
  bool has_error_ = false;
  JsonError error_;
  // Escaped strings are put together here; it may hold a secret's text, so every block it
  // grows out of is wiped, and so is what it holds when the reader goes.
  base::WipedString scratch_;
  std::string skip_stack_;
};

// The parsed JSON value of a command call. Object keys are held once (a repeated key keeps the
// later value) and in byte order.
struct Value {
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v;

  bool is_null() const { return v.index() == 0; }
  const bool* boolean() const { return std::get_if<bool>(&v); }
  const std::string* string() const { return std::get_if<std::string>(&v); }
  const Array* array() const { return std::get_if<Array>(&v); }
  const Object* object() const { return std::get_if<Object>(&v); }
  // The member under key, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;
};

// Parses the JSON text of a call into one Value, by the reader's syntax rules (nesting budget
// included). The error carries its position.
Result<Value> parse_value(std::string_view text);
// What a reading error names as found for a parsed value.
std::string found_text(const Value& v);

// One member of a JSON object as written: its key (decoded) and where its value's text lies.
struct MemberSpan {
  std::string key;
  std::size_t begin = 0, end = 0;
};
// The top-level members of a JSON object text in the order written (a repeated key once per
// time it is written); nothing when the text is not one well-formed JSON object. Lets a caller
// take or replace one member's text and keep every other byte as it was written (numbers such
// as 5.0 or 1e3 included).
std::optional<std::vector<MemberSpan>> object_members(std::string_view text);
// The object text with the member's value replaced by `value_json` wherever the key is written,
// or the member added at the end when it is not there; nothing when the text is not an object.
std::optional<std::string> with_member(std::string_view object_json, std::string_view key,
                                       std::string_view value_json);

// Writer primitives: append to out.
void write_string(std::string_view s, std::string& out);
// The same string written in pieces, for one too large to hold beside its JSON:
// write_string_start (with the string's whole size, for the room), write_string_piece for each
// piece in order (escapes depend on no other byte, so a piece may end anywhere, inside a UTF-8
// character too), then the closing '"'.
void write_string_start(std::size_t size, std::string& out);
void write_string_piece(std::string_view piece, std::string& out);
void write_u64(std::uint64_t v, std::string& out);
void write_i64(std::int64_t v, std::string& out);
void write_value(const Value& v, std::string& out);

// True when s is well-formed UTF-8.
using base::valid_utf8;

}  // namespace quillmere::records
