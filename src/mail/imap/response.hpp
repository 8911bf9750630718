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
// copying its bytes again, and the parser keeps them as they are. Status responses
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
// The most bytes of one response outside its literals.
inline constexpr std::size_t kMaxLine = 8 * 1024 * 1024;
// The largest whole response, its literals included: one message and one line.
inline constexpr std::uint64_t kMaxResponse = kMaxLiteral + kMaxLine;

class Response;
class ValueList;
class Parser;

// One value of a parsed response: a small handle into the response that holds it, valid while
// that response lives and is not moved. Its text is a view of the response's own bytes, so a
// response costs its frame and eight bytes per value.
class Value {
 public:
  enum class Type : std::uint8_t { Atom, Number, String, Nil, List };
  Value() = default;  // NIL
  Type type() const;
  // Atom: as sent (flags keep their backslash, "BODY[]" its brackets); Number: the digits;
  // String: the bytes of a quoted string (unescaped) or of a literal; empty otherwise.
  std::string_view text() const;
  std::uint64_t number() const;  // Number: its value (at most 19 digits)
  bool literal() const;          // a String that came as a literal
  ValueList items() const;       // List: its values; empty otherwise

  bool is_atom(std::string_view upper) const;  // an atom equal to it, ASCII case ignored
  // An atom, number or string's text, nothing for NIL and lists.
  std::optional<std::string> nstring() const;

 private:
  friend class Response;
  friend class ValueList;
  Value(const Response* r, std::uint32_t i) : r_(r), i_(i) {}
  const Response* r_ = nullptr;
  std::uint32_t i_ = 0;
};

// The values of a list (or of a response's data), walked in order; size() and [] walk too.
class ValueList {
 public:
  class iterator {
   public:
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    Value operator*() const { return Value(r_, i_); }
    iterator& operator++();
    iterator operator++(int) {
      iterator t = *this;
      ++*this;
      return t;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    friend class ValueList;
    iterator(const Response* r, std::uint32_t i) : r_(r), i_(i) {}
    const Response* r_ = nullptr;
    std::uint32_t i_ = 0;
  };
  iterator begin() const { return iterator(r_, first_); }
  iterator end() const { return iterator(r_, end_); }
  bool empty() const { return first_ == end_; }
  std::size_t size() const;
  Value operator[](std::size_t k) const;

 private:
  friend class Response;
  friend class Value;
  ValueList(const Response* r, std::uint32_t first, std::uint32_t end)
      : r_(r), first_(first), end_(end) {}
  const Response* r_;
  std::uint32_t first_, end_;
};

enum class Status : std::uint8_t { Ok, No, Bad, Bye, Preauth };
std::string_view status_name(Status s);  // "Ok", "No", "Bad", "Bye", "PreAuth"

class Response {
 public:
  enum class Kind : std::uint8_t { Tagged, Untagged, Continuation };
  Kind kind = Kind::Untagged;
  std::string tag;                  // Tagged only
  std::optional<Status> status;     // a status response
  std::optional<std::string> code;  // the response code inside "[...]", as sent
  std::optional<std::string> text;  // the human-readable text (continuation: its text)

  Response() = default;
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;

  // Untagged data other than a status: the values after "*", e.g. 12 FETCH (...), or
  // LIST (\HasNoChildren) "/" INBOX, or CAPABILITY IMAP4rev1 ...
  ValueList data() const { return ValueList(this, 0, static_cast<std::uint32_t>(nodes_.size())); }
  // The text of one of this response's strings, taken out of the frame without copying a large
  // one; the response's values are no longer usable afterwards.
  std::string take_text(Value v);

 private:
  friend class Value;
  friend class ValueList;
  friend class Parser;

 public:
  // A value in eight bytes. Scalars: where their text lies in the frame, with the type in the
  // top bits of the length; a list: the index after its last value.
  struct Node {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
  };

 private:
  std::string frame_;
  std::vector<Node> nodes_;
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
  void feed(std::string_view bytes);
  // The next whole response, nothing while more bytes are needed, or the framing error
  // ("literal of {} bytes exceeds the limit of {} bytes", "response exceeds the limit of {}
  // bytes", "response line too long").
  Result<std::optional<std::string>> next();
  // Bytes received but not yet handed out.
  std::size_t buffered() const { return buf_.size() - start_; }
  // The bytes of memory the framer holds room for.
  std::size_t reserved() const { return buf_.capacity(); }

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
  std::size_t text_bytes_ = 0;  // bytes of the response outside literals, before line_start_
  bool first_line_ = true;
  bool text_line_ = false;      // a status or continuation line: no literals
  bool in_quote_ = false;
  bool escaped_ = false;
};

// Parses one framed response; the failure text says what could not be read. A response with
// more values than one per five bytes (and some sixteen thousand) is refused ("response holds too many
// values"), so its parsed form stays within a small multiple of its size.
Result<Response> parse_response(std::string_view frame);
// The same, keeping the frame's bytes instead of copying them.
Result<Response> parse_frame(std::string&& frame);

}  // namespace quillmere::mail::imap
