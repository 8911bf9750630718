#include "mail/imap/response.hpp"

#include <cstring>

#include "base/helpers.hpp"

namespace quillmere::mail::imap {
namespace {

constexpr int kMaxDepth = 64;

bool is_status_word(std::string_view w, Status* out = nullptr) {
  static constexpr std::pair<std::string_view, Status> kWords[] = {
      {"OK", Status::Ok},   {"NO", Status::No},           {"BAD", Status::Bad},
      {"BYE", Status::Bye}, {"PREAUTH", Status::Preauth},
  };
  for (const auto& [word, status] : kWords) {
    if (base::ascii_iequals(w, word)) {
      if (out) *out = status;
      return true;
    }
  }
  return false;
}

// The first two words of a line decide whether it is a status or continuation line, whose
// remainder is free text.
bool is_text_line(std::string_view line) {
  if (!line.empty() && line.front() == '+') return true;
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view rest = line.substr(sp + 1);
  std::size_t end = rest.find_first_of(" \r\n");
  return is_status_word(rest.substr(0, end));
}

// "{n}" (or "{n+}", "~{n}") closing a line outside any quoted string: the literal's length.
struct LiteralMark {
  bool found = false;
  bool overflow = false;
  std::uint64_t size = 0;
};

LiteralMark literal_at_end(std::string_view seg) {
  if (!seg.empty() && seg.back() == '\r') seg.remove_suffix(1);
  if (seg.empty() || seg.back() != '}') return {};
  bool in_quote = false;
  bool escaped = false;
  for (char c : seg) {
    if (in_quote) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_quote = false;
    } else if (c == '"') {
      in_quote = true;
    }
  }
  if (in_quote) return {};
  std::size_t open = seg.rfind('{');
  if (open == std::string_view::npos) return {};
  std::string_view digits = seg.substr(open + 1, seg.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty()) return {};
  LiteralMark m;
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
    if (m.size > (UINT64_MAX - 9) / 10) {
      m.overflow = true;
      m.size = UINT64_MAX;
      break;
    }
    m.size = m.size * 10 + static_cast<std::uint64_t>(c - '0');
  }
  m.found = true;
  return m;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Response> response() {
    Response r;
    if (!s_.empty() && s_.front() == '+') {
      r.kind = Response::Kind::Continuation;
      p_ = 1;
      if (peek() == ' ') ++p_;
      r.text = std::string(rest_of_line());
      return r;
    }
    std::size_t sp = s_.find(' ');
    if (sp == std::string_view::npos || sp == 0) return fail("missing tag");
    std::string_view tag = s_.substr(0, sp);
    p_ = sp + 1;
    r.kind = tag == "*" ? Response::Kind::Untagged : Response::Kind::Tagged;
    if (r.kind == Response::Kind::Tagged) r.tag = std::string(tag);
    std::size_t word_end = s_.find_first_of(" \r\n", p_);
    if (word_end == std::string_view::npos) word_end = s_.size();
    Status status{};
    if (is_status_word(s_.substr(p_, word_end - p_), &status)) {
      r.status = status;
      p_ = word_end;
      if (peek() == ' ') {
        ++p_;
        if (peek() == '[') {
          std::size_t close = s_.find(']', p_);
          std::size_t eol = s_.find_first_of("\r\n", p_);
          if (close == std::string_view::npos || (eol != std::string_view::npos && close > eol))
            return fail("unterminated response code");
          r.code = std::string(s_.substr(p_ + 1, close - p_ - 1));
          p_ = close + 1;
          if (peek() == ' ') ++p_;
        }
        r.text = std::string(rest_of_line());
      } else {
        r.text = std::string();
      }
      return r;
    }
    if (r.kind == Response::Kind::Tagged) return fail("tagged response without a status");
    for (;;) {
      while (peek() == ' ') ++p_;
      if (at_line_end()) break;
      r.data.push_back(QM_TRY(value(0)));
    }
    return r;
  }

 private:
  char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  bool at_line_end() const { return p_ >= s_.size() || s_[p_] == '\r' || s_[p_] == '\n'; }

  std::string_view rest_of_line() {
    std::size_t eol = s_.find_first_of("\r\n", p_);
    if (eol == std::string_view::npos) eol = s_.size();
    std::string_view t = s_.substr(p_, eol - p_);
    p_ = eol;
    return t;
  }

  Result<Value> value(int depth) {
    if (depth > kMaxDepth) return fail("response nested too deeply");
    char c = peek();
    if (c == '(') return list(depth);
    if (c == '"') return quoted();
    if (c == '{' || (c == '~' && p_ + 1 < s_.size() && s_[p_ + 1] == '{')) return literal();
    if (c == ')') return fail("unexpected ')'");
    return atom();
  }

  Result<Value> list(int depth) {
    Value v;
    v.type = Value::Type::List;
    ++p_;
    for (;;) {
      while (peek() == ' ') ++p_;
      if (p_ >= s_.size() || at_line_end()) return fail("unterminated list");
      if (peek() == ')') {
        ++p_;
        return v;
      }
      v.items.push_back(QM_TRY(value(depth + 1)));
    }
  }

  Result<Value> quoted() {
    Value v;
    v.type = Value::Type::String;
    ++p_;
    for (;;) {
      if (p_ >= s_.size() || s_[p_] == '\r' || s_[p_] == '\n')
        return fail("unterminated quoted string");
      char c = s_[p_++];
      if (c == '"') return v;
      if (c == '\\') {
        if (p_ >= s_.size()) return fail("unterminated quoted string");
        c = s_[p_++];
      }
      v.text.push_back(c);
    }
  }

  Result<Value> literal() {
    if (peek() == '~') ++p_;
    ++p_;  // '{'
    std::uint64_t n = 0;
    std::size_t digits = 0;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') {
      if (n > (UINT64_MAX - 9) / 10) return fail("literal length out of range");
      n = n * 10 + static_cast<std::uint64_t>(s_[p_] - '0');
      ++p_;
      ++digits;
    }
    if (peek() == '+') ++p_;
    if (digits == 0 || peek() != '}') return fail("malformed literal");
    ++p_;
    if (peek() == '\r') ++p_;
    if (peek() != '\n') return fail("malformed literal");
    ++p_;
    if (n > s_.size() - p_) return fail("literal longer than the response");
    Value v;
    v.type = Value::Type::String;
    v.literal = true;
    v.text = std::string(s_.substr(p_, static_cast<std::size_t>(n)));
    p_ += static_cast<std::size_t>(n);
    return v;
  }

  Result<Value> atom() {
    std::size_t start = p_;
    int brackets = 0;
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c == '\r' || c == '\n') break;
      if (brackets == 0 && (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{')) break;
      if (c == '[') ++brackets;
      if (c == ']' && brackets > 0) --brackets;
      ++p_;
    }
    if (p_ == start) return fail("unexpected character in response");
    Value v;
    v.text = std::string(s_.substr(start, p_ - start));
    if (base::ascii_iequals(v.text, "NIL")) {
      v.type = Value::Type::Nil;
      v.text.clear();
      return v;
    }
    bool digits = v.text.size() <= 19;
    for (char c : v.text)
      if (c < '0' || c > '9') digits = false;
    if (digits) {
      v.type = Value::Type::Number;
      for (char c : v.text) v.number = v.number * 10 + static_cast<std::uint64_t>(c - '0');
      return v;
    }
    v.type = Value::Type::Atom;
    return v;
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

}  // namespace

bool Value::is_atom(std::string_view upper) const {
  return type == Type::Atom && base::ascii_iequals(text, upper);
}

std::optional<std::string> Value::nstring() const {
  if (type == Type::String || type == Type::Atom || type == Type::Number) return text;
  return std::nullopt;
}

std::string_view status_name(Status s) {
  switch (s) {
    case Status::Ok: return "Ok";
    case Status::No: return "No";
    case Status::Bad: return "Bad";
    case Status::Bye: return "Bye";
    case Status::Preauth: return "PreAuth";
  }
  return "?";
}

void Framer::feed(std::span<const std::uint8_t> bytes) {
  buf_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void Framer::reset_response() {
  scan_ = line_start_ = start_;
  literal_left_ = 0;
  first_line_ = true;
  text_line_ = false;
}

Result<std::optional<std::string>> Framer::next() {
  // Drop what was handed out once nothing of the current response depends on positions.
  if (start_ > 0 && (start_ == buf_.size() || start_ >= 64 * 1024)) {
    buf_.erase(0, start_);
    scan_ -= start_;
    line_start_ -= start_;
    start_ = 0;
  }
  auto over_budget = [&] {
    return fail("response exceeds the limit of " + std::to_string(budget_) + " bytes");
  };
  for (;;) {
    if (literal_left_ > 0) {
      std::size_t avail = buf_.size() - scan_;
      if (avail < literal_left_) {
        scan_ += avail;
        literal_left_ -= avail;
        return std::optional<std::string>();
      }
      scan_ += static_cast<std::size_t>(literal_left_);
      literal_left_ = 0;
      line_start_ = scan_;
    }
    const char* base = buf_.data();
    const void* hit = scan_ < buf_.size() ? std::memchr(base + scan_, '\n', buf_.size() - scan_)
                                          : nullptr;
    if (!hit) {
      scan_ = buf_.size();
      if (buf_.size() - line_start_ > line_cap_) return fail("response line too long");
      if (buf_.size() - start_ > budget_) return over_budget();
      return std::optional<std::string>();
    }
    std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    if (lf - line_start_ > line_cap_) return fail("response line too long");
    if (lf + 1 - start_ > budget_) return over_budget();
    std::string_view seg(base + line_start_, lf - line_start_);
    if (first_line_) {
      text_line_ = is_text_line(seg);
      first_line_ = false;
    }
    if (!text_line_) {
      LiteralMark m = literal_at_end(seg);
      if (m.found) {
        if (m.overflow || m.size > literal_cap_)
          return fail("literal of " + (m.overflow ? std::string("too many") : std::to_string(m.size)) +
                      " bytes exceeds the limit of " + std::to_string(literal_cap_) + " bytes");
        // The literal and the line after it must fit what is left of the budget.
        if (m.size > budget_ - (lf + 1 - start_)) return over_budget();
        scan_ = lf + 1;
        line_start_ = scan_;
        literal_left_ = m.size;
        // Room for the whole literal at once, so the buffer is not copied as it grows.
        if (buf_.capacity() < scan_ + m.size) buf_.reserve(scan_ + static_cast<std::size_t>(m.size) + 4096);
        continue;
      }
    }
    std::size_t end = lf + 1;
    std::string out;
    if (end - start_ < 64 * 1024) {
      out = buf_.substr(start_, end - start_);
      start_ = end;
    } else {
      // A large response: the buffer itself becomes the frame, and only what follows it (less
      // than one read) is copied.
      if (start_ > 0) {
        buf_.erase(0, start_);
        end -= start_;
        start_ = 0;
      }
      std::string rest = buf_.substr(end);
      buf_.resize(end);
      out = std::move(buf_);
      buf_ = std::move(rest);
    }
    reset_response();
    return std::optional<std::string>(std::move(out));
  }
}

Result<Response> parse_response(std::string_view frame) { return Parser(frame).response(); }

}  // namespace quillmere::mail::imap
