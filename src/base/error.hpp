// The back end's error value and result type.
//
// A failing operation returns Result<T>. The Error keeps the underlying failure (a database,
// I/O, JSON or plain text error) and the context messages added where it passed a layer; the
// last one added is the outermost. error_text() gives what a command answers: the outermost
// message alone.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillmere::base {

enum class ErrorKind : std::uint8_t {
  Text,      // a plain message made by our own code
  Database,  // the database library; code is its result code
  Io,        // the system; code is the errno value
  Json,      // the record reader; line/column tell where (line 0: no position)
  Network,   // the HTTP or mail transport
  Crypto,    // the OpenPGP library
};

// A JSON reading error: a message and where it was found. Line counts from 1; line 0 means the
// error has no position (for example a problem found in an already parsed value).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Text, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  static Error text(std::string message) { return Error(std::move(message)); }
  static Error io(int errno_value);                       // the system's message for errno
  static Error io(int errno_value, std::string message);  // with our own wording
  static Error database(int code, std::string message) {
    return Error(std::move(message), ErrorKind::Database, code);
  }
  static Error json(JsonError e);

  // Adds a context message; it becomes the outermost.
  Error& context(std::string message) & {
    contexts_.push_back(std::move(message));
    return *this;
  }
  Error&& context(std::string message) && {
    contexts_.push_back(std::move(message));
    return std::move(*this);
  }

  ErrorKind kind() const { return kind_; }
  int code() const { return code_; }
  // The underlying failure's own message, before any context.
  const std::string& root_message() const { return message_; }
  const std::vector<std::string>& contexts() const { return contexts_; }
  // The underlying failure as it displays: for a JSON error with a position,
  // "{} at line {} column {}".
  std::string root_display() const;
  // The plain display: the outermost message only.
  std::string outer() const { return contexts_.empty() ? root_display() : contexts_.back(); }
  // The alternate display: the whole chain, outermost first, joined with ": ".
  std::string chain() const;

 private:
  std::string message_;
  std::vector<std::string> contexts_;
  ErrorKind kind_ = ErrorKind::Text;
  int code_ = 0;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

// A result that cannot be dropped unread. It is a std::expected in every other respect.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The operand of QM_TRY: a result made by the call itself, never a named one.
// (Returned by value: a reference to the call's temporary would not outlive the statement.)
template <class R>
std::remove_cvref_t<R> try_operand(R&& r) {
  static_assert(!std::is_lvalue_reference_v<R>, "QM_TRY takes a call, not a named result");
  return std::move(r);
}

// The text a command answers for a failure: the outermost message only.
std::string error_text(Error e);

}  // namespace quillmere::base

namespace quillmere {
using base::Error;
using base::error_text;
using base::ErrorKind;
using base::fail;
using base::JsonError;
using base::Result;
}  // namespace quillmere

// QM_TRY(expr): evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value (for Result<void>, nothing). It takes the call itself, never a
// named result (that would move out of a variable still in scope):
//   auto rows = QM_TRY(list_rows(db));      // yes
//   auto r = list_rows(db); QM_TRY(r);      // refused at compile time
#define QM_TRY(...)                                                       \
  ({                                                                      \
    auto&& qm_try_r_ = ::quillmere::base::try_operand(__VA_ARGS__);        \
    if (!qm_try_r_) return std::unexpected(std::move(qm_try_r_).error()); \
    std::move(qm_try_r_).value();                                         \
  })

// QM_TRY_CTX(expr, context): as QM_TRY, adding a context message on failure.
#define QM_TRY_CTX(expr, ctx)                                                          \
  ({                                                                                   \
    auto&& qm_try_r_ = ::quillmere::base::try_operand(expr);                           \
    if (!qm_try_r_) return std::unexpected(std::move(qm_try_r_.error()).context(ctx)); \
    std::move(qm_try_r_).value();                                                      \
  })
