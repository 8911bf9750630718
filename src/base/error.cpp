/*
 * Builds errors from errno values and JSON failures, and renders them as text. The root message
 * stays apart from the contexts, so a caller can show the outermost message alone or the whole
 * chain.
 */
#include "base/error.hpp"

#include <cstring>

namespace quillmere::base {

Error Error::io(int errno_value) {
  // The system's own wording, with the number as the system's tools print it.
  std::string m = std::strerror(errno_value);
  m += " (os error " + std::to_string(errno_value) + ")";
  return Error(std::move(m), ErrorKind::Io, errno_value);
}

Error Error::io(int errno_value, std::string message) {
  return Error(std::move(message), ErrorKind::Io, errno_value);
}

Error Error::json(JsonError e) {
  Error out(std::move(e.message), ErrorKind::Json, 0);
  out.line_ = e.line;
  out.column_ = e.column;
  return out;
}

std::string Error::root_display() const {
  if (kind_ == ErrorKind::Json && line_ != 0)
    return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
  return message_;
}

std::string Error::chain() const {
  std::string out;
  // Contexts are stored innermost first, hence the backward walk: "a" then "b" added over "x"
  // reads "b: a: x".
  for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += root_display();
  return out;
}

std::string error_text(Error e) { return e.outer(); }

}  // namespace quillmere::base
