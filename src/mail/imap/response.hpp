// IMAP server responses: framing and parsing, bytes in and objects out, no I/O.
//
//   Framer framer;                        // literal cap 629,145,600 bytes by default
//   framer.feed(bytes_from_socket);
//   while (auto frame = QM_TRY(framer.next())) {      // one whole response, literals included
//     Response r = QM_TRY(parse_response(*frame));
//     ...
//   }
//
// The framer finds where a response ends by following its literals ("{n}\r\n" then n bytes)
// exactly; it never searches the data for a tag. A literal above the cap is refused as soon as
// its announcement is seen, before any of its bytes are waited for, and so is a response that
// would grow past its budget (one message-sized literal and one line's worth by default; the
// client lowers it to what is left of a command's answer). A response is handed out without
// copying its bytes again. Status responses
// ("* OK ...", "A1 NO ...", "+ ...") carry human-readable text, in which a trailing "{n}" is
// text, not a literal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quillmere::mail::imap {

// The largest message a mail server may hand us in one literal.
inline constexpr std::uint64_t kMaxLiteral = 629145600;
// The longest run of a response between literals.
inline constexpr std::size_t kMaxLine = 8 * 1024 * 1024;
// The largest whole response, its literals included: one message and one line.
inline constexpr std::uint64_t kMaxResponse = kMaxLiteral + kMaxLine;

struct Value {
  enum class Type : std::uint8_t { Atom, Number, String, Nil, List };
  Type type = Type::Nil;
  // Atom: as sent (flags keep their backslash, "BODY[]" its brackets); Number: the digits;
  // String: the bytes of a quoted string (unescaped) or of a literal.
  std::string text;
  std::uint64_t number = 0;
  std::vector<Value> items;  // List
  bool literal = false;      // a String that came as a literal

  bool is_atom(std::string_view upper) const;  // an atom equal to it, ASCII case ignored
  // An atom or string's text, nothing for NIL (and for lists and numbers).
  std::optional<std::string> nstring() const;
};

enum class Status : std::uint8_t { Ok, No, Bad, Bye, Preauth };
std::string_view status_name(Status s);  // "Ok", "No", "Bad", "Bye", "PreAuth"

struct Response {
  enum class Kind : std::uint8_t { Tagged, Untagged, Continuation };
  Kind kind = Kind::Untagged;
  std::string tag;                  // Tagged only
  std::optional<Status> status;     // a status response
  std::optional<std::string> code;  // the response code inside "[...]", as sent
  std::optional<std::string> text;  // the human-readable text (continuation: its text)
  // Untagged data other than a status: the values after "*", e.g. 12 FETCH (...), or
  // LIST (\HasNoChildren) "/" INBOX, or CAPABILITY IMAP4rev1 ...
  std::vector<Value> data;
};

class Framer {
 public:
  explicit Framer(std::uint64_t literal_cap = kMaxLiteral, std::size_t line_cap = kMaxLine)
      : literal_cap_(literal_cap), line_cap_(line_cap), budget_(literal_cap + line_cap) {}

  // The most bytes the response being framed (and each one after it) may have.
  void set_budget(std::uint64_t bytes) { budget_ = bytes; }
  std::uint64_t budget() const { return budget_; }
  // The budget when none is set: a literal at the cap and a line.
  std::uint64_t full_budget() const { return literal_cap_ + line_cap_; }

  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole response, nothing while more bytes are needed, or the framing error
  // ("literal of {} bytes exceeds the limit of {} bytes", "response exceeds the limit of {}
  // bytes", "response line too long").
  Result<std::optional<std::string>> next();
  // Bytes received but not yet handed out.
  std::size_t buffered() const { return buf_.size() - start_; }

 private:
  void reset_response();

  std::uint64_t literal_cap_;
  std::size_t line_cap_;
  std::uint64_t budget_;
  std::string buf_;
  std::size_t start_ = 0;       // where the current response begins
  std::size_t scan_ = 0;        // where scanning goes on
  std::size_t line_start_ = 0;  // where the current run between literals begins
  std::uint64_t literal_left_ = 0;
  bool first_line_ = true;
  bool text_line_ = false;      // a status or continuation line: no literals
  bool in_quote_ = false;
  bool escaped_ = false;
};

// Parses one framed response; the failure text says what could not be read.
Result<Response> parse_response(std::string_view frame);

}  // namespace quillmere::mail::imap
