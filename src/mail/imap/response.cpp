#include "mail/imap/response.hpp"

#include <algorithm>
#include <cstring>

#include "base/helpers.hpp"

namespace quillmere::mail::imap {
namespace {

constexpr int kMaxDepth = 64;
constexpr std::size_t kFirstNodes = 64 * 1024;  // 512 KiB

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

}  // namespace

// One pass over the frame: values are appended to the response's nodes in order (a list before
// its values), quoted strings are unescaped where they stand (the result is never longer).
class Parser {
 public:
  static constexpr std::uint32_t kAtom = 0, kNumber = 1u << 30, kString = 2u << 30,
                                 kOther = 3u << 30, kTypeMask = 3u << 30;
  static constexpr std::uint32_t kLiteralBit = 1u << 31;
  // The largest frame whose offsets fit the nodes.
  static constexpr std::size_t kMaxFrame = (std::size_t{1} << 30) - 1;

  static Result<Response> parse(std::string&& frame) {
    Response r;
    r.frame_ = std::move(frame);
    QM_TRY(Parser(r).response());
    return r;
  }

 private:
  explicit Parser(Response& r) : r_(r), s_(r.frame_.data()), n_(r.frame_.size()) {}

 public:

  Result<void> response() {
    Response& r = r_;
    std::string_view s(s_, n_);
    if (n_ > kMaxFrame) return fail("response too large to parse");
    if (!s.empty() && s.front() == '+') {
      r.kind = Response::Kind::Continuation;
      p_ = 1;
      if (peek() == ' ') ++p_;
      r.text = std::string(rest_of_line());
      return {};
    }
    std::size_t sp = s.find(' ');
    if (sp == std::string_view::npos || sp == 0) return fail("missing tag");
    std::string_view tag = s.substr(0, sp);
    p_ = sp + 1;
    r.kind = tag == "*" ? Response::Kind::Untagged : Response::Kind::Tagged;
    if (r.kind == Response::Kind::Tagged) r.tag = std::string(tag);
    std::size_t word_end = s.find_first_of(" \r\n", p_);
    if (word_end == std::string_view::npos) word_end = n_;
    Status status{};
    if (is_status_word(s.substr(p_, word_end - p_), &status)) {
      r.status = status;
      p_ = word_end;
      if (peek() == ' ') {
        ++p_;
        if (peek() == '[') {
          std::size_t close = s.find(']', p_);
          std::size_t eol = s.find_first_of("\r\n", p_);
          if (close == std::string_view::npos || (eol != std::string_view::npos && close > eol))
            return fail("unterminated response code");
          r.code = std::string(s.substr(p_ + 1, close - p_ - 1));
          p_ = close + 1;
          if (peek() == ' ') ++p_;
        }
        r.text = std::string(rest_of_line());
      } else {
        r.text = std::string();
      }
      return {};
    }
    if (r.kind == Response::Kind::Tagged) return fail("tagged response without a status");
    // Values cost eight bytes each: a response may hold one per five of its bytes (and some
    // sixteen thousand besides), more than servers send (an address of an envelope is five
    // values in some thirty bytes, a UID of a search one in six), so that its values, growing,
    // stay within 2.4 times its size whatever it holds.
    limit_ = n_ / 5 + 16384;
    // A first room for one value per 32 bytes, for no more than kFirstNodes values: a frame that
    // is mostly a literal (a message's body) holds a handful, and a room for a quarter of the
    // body's size came to be resident beside it when it was let go. More values grow the room.
    r.nodes_.reserve(std::min<std::size_t>({limit_, n_ / 32 + 16, kFirstNodes}));
    for (;;) {
      while (peek() == ' ') ++p_;
      if (at_line_end()) break;
      QM_TRY(value(0));
    }
    return {};
  }

 private:
  char peek() const { return p_ < n_ ? s_[p_] : '\0'; }
  bool at_line_end() const { return p_ >= n_ || s_[p_] == '\r' || s_[p_] == '\n'; }

  std::string_view rest_of_line() {
    std::string_view s(s_, n_);
    std::size_t eol = s.find_first_of("\r\n", p_);
    if (eol == std::string_view::npos) eol = n_;
    std::string_view t = s.substr(p_, eol - p_);
    p_ = eol;
    return t;
  }

  Result<std::size_t> add(std::uint32_t a, std::uint32_t b) {
    auto& nodes = r_.nodes_;
    if (nodes.size() >= limit_) return fail("response holds too many values");
    if (nodes.size() == nodes.capacity()) {
      // Doubling, and to the limit at once where a doubling would stop short of it by less than
      // what is held: the old and the new block together stay within 1.5 times the limit.
      std::size_t want = std::max<std::size_t>(16, nodes.size() * 2);
      if (want >= limit_ || limit_ - want < nodes.size()) want = limit_;
      nodes.reserve(want);
    }
    nodes.push_back({a, b});
    return nodes.size() - 1;
  }

  Result<void> value(int depth) {
    if (depth > kMaxDepth) return fail("response nested too deeply");
    char c = peek();
    if (c == '(') return list(depth);
    if (c == '"') return quoted();
    if (c == '{' || (c == '~' && p_ + 1 < n_ && s_[p_ + 1] == '{')) return literal();
    if (c == ')') return fail("unexpected ')'");
    return atom();
  }

  Result<void> list(int depth) {
    std::size_t at = QM_TRY(add(0, kOther));
    ++p_;
    for (;;) {
      while (peek() == ' ') ++p_;
      if (p_ >= n_ || at_line_end()) return fail("unterminated list");
      if (peek() == ')') {
        ++p_;
        r_.nodes_[at].a = static_cast<std::uint32_t>(r_.nodes_.size());
        return {};
      }
      QM_TRY(value(depth + 1));
    }
  }

  Result<void> quoted() {
    ++p_;
    const std::size_t start = p_;
    std::size_t w = p_;
    for (;;) {
      if (p_ >= n_ || s_[p_] == '\r' || s_[p_] == '\n') return fail("unterminated quoted string");
      char c = s_[p_++];
      if (c == '"') break;
      if (c == '\\') {
        if (p_ >= n_) return fail("unterminated quoted string");
        c = s_[p_++];
      }
      s_[w++] = c;
    }
    QM_TRY(add(static_cast<std::uint32_t>(start), kString | static_cast<std::uint32_t>(w - start)));
    return {};
  }

  Result<void> literal() {
    if (peek() == '~') ++p_;
    ++p_;  // '{'
    std::uint64_t n = 0;
    std::size_t digits = 0;
    while (p_ < n_ && s_[p_] >= '0' && s_[p_] <= '9') {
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
    if (n > n_ - p_) return fail("literal longer than the response");
    QM_TRY(add(static_cast<std::uint32_t>(p_) | kLiteralBit,
               kString | static_cast<std::uint32_t>(n)));
    p_ += static_cast<std::size_t>(n);
    return {};
  }

  Result<void> atom() {
    std::size_t start = p_;
    int brackets = 0;
    while (p_ < n_) {
      char c = s_[p_];
      if (c == '\r' || c == '\n') break;
      if (brackets == 0 && (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{')) break;
      if (c == '[') ++brackets;
      if (c == ']' && brackets > 0) --brackets;
      ++p_;
    }
    if (p_ == start) return fail("unexpected character in response");
    std::string_view t(s_ + start, p_ - start);
    if (base::ascii_iequals(t, "NIL")) {
      QM_TRY(add(0, kOther | 1));
      return {};
    }
    bool digits = t.size() <= 19;
    for (char c : t)
      if (c < '0' || c > '9') digits = false;
    QM_TRY(add(static_cast<std::uint32_t>(start),
               (digits ? kNumber : kAtom) | static_cast<std::uint32_t>(t.size())));
    return {};
  }

  Response& r_;
  char* s_;
  std::size_t n_;
  std::size_t p_ = 0;
  std::size_t limit_ = 0;
};

namespace {
using P = Parser;
bool is_list(const Response::Node& n) { return (n.b & P::kTypeMask) == P::kOther && !(n.b & 1); }
}  // namespace

Value::Type Value::type() const {
  if (!r_) return Type::Nil;
  const auto& n = r_->nodes_[i_];
  switch (n.b & P::kTypeMask) {
    case P::kAtom: return Type::Atom;
    case P::kNumber: return Type::Number;
    case P::kString: return Type::String;
    default: return (n.b & 1) ? Type::Nil : Type::List;
  }
}

std::string_view Value::text() const {
  if (!r_) return {};
  const auto& n = r_->nodes_[i_];
  if ((n.b & P::kTypeMask) == P::kOther) return {};
  return std::string_view(r_->frame_).substr(n.a & ~P::kLiteralBit, n.b & ~P::kTypeMask);
}

std::uint64_t Value::number() const {
  if (type() != Type::Number) return 0;
  std::uint64_t v = 0;
  for (char c : text()) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

bool Value::literal() const {
  if (!r_) return false;
  const auto& n = r_->nodes_[i_];
  return (n.b & P::kTypeMask) == P::kString && (n.a & P::kLiteralBit);
}

ValueList Value::items() const {
  if (!r_ || !is_list(r_->nodes_[i_])) return ValueList(nullptr, 0, 0);
  return ValueList(r_, i_ + 1, r_->nodes_[i_].a);
}

bool Value::is_atom(std::string_view upper) const {
  return type() == Type::Atom && base::ascii_iequals(text(), upper);
}

std::optional<std::string> Value::nstring() const {
  Type t = type();
  if (t == Type::String || t == Type::Atom || t == Type::Number) return std::string(text());
  return std::nullopt;
}

ValueList::iterator& ValueList::iterator::operator++() {
  const auto& n = r_->nodes_[i_];
  i_ = is_list(n) ? n.a : i_ + 1;
  return *this;
}

std::size_t ValueList::size() const {
  std::size_t k = 0;
  for (auto it = begin(); it != end(); ++it) ++k;
  return k;
}

Value ValueList::operator[](std::size_t k) const {
  for (auto it = begin(); it != end(); ++it, --k)
    if (k == 0) return *it;
  return Value(nullptr, 0);
}

std::string Response::take_text(Value v) {
  std::string_view t = v.text();
  std::string out;
  if (t.size() < frame_.size() / 2) {
    out = std::string(t);
  } else {
    // The frame becomes the text, moved within its own buffer: a body is not copied again.
    std::size_t off = static_cast<std::size_t>(t.data() - frame_.data());
    std::size_t len = t.size();
    out = std::move(frame_);
    out.resize(off + len);
    out.erase(0, off);
  }
  // Swapped with empty ones: assigning `{}` keeps the room they had.
  std::string().swap(frame_);
  std::vector<Node>().swap(nodes_);
  return out;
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
  feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void Framer::feed(std::string_view bytes) {
  const std::size_t need = buf_.size() + bytes.size();
  if (need > buf_.capacity()) {
    // The buffer grows with what arrives, never by an announcement alone. Doubling, but not
    // past the end of a literal being received (and the line after it): a body of n bytes
    // peaks below twice its size while it arrives.
    // A buffer on its way past 33 MiB skips the sizes from 1 MiB up: those come from the C
    // library's heap, which keeps them once let go (its largest threshold for blocks of their
    // own is 32 MiB), so the message's own room would stand beside them; a block of its own holds
    // only what is written of it and goes back to the system whole.
    constexpr std::size_t kOwnBlock = 33 * 1024 * 1024, kSkipFrom = 1024 * 1024;
    std::size_t want = std::max(need, buf_.capacity() * 2);
    if (literal_left_ > 0) {
      std::size_t literal_end = scan_ + static_cast<std::size_t>(literal_left_) + 4096;
      if (literal_end > kOwnBlock && want > kSkipFrom) want = std::max(want, kOwnBlock);
      if (need <= literal_end) want = std::min(want, literal_end);
    }
    // A string of its own for the new room (reserve would round a request below twice the
    // old capacity up to that).
    std::string grown;
    grown.reserve(want);
    grown.append(buf_);
    buf_.swap(grown);
  }
  buf_.append(bytes);
}

void Framer::reset_response() {
  scan_ = line_start_ = start_;
  literal_left_ = 0;
  text_bytes_ = 0;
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
      if (text_bytes_ + (buf_.size() - line_start_) > line_cap_)
        return fail("response line too long");
      if (buf_.size() - start_ > budget_) return over_budget();
      return std::optional<std::string>();
    }
    std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    // The cap counts every byte of the response outside its literals, so that empty literals
    // cannot restart it.
    if (text_bytes_ + (lf - line_start_) > line_cap_) return fail("response line too long");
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
        text_bytes_ += lf + 1 - line_start_;
        scan_ = lf + 1;
        line_start_ = scan_;
        literal_left_ = m.size;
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

Result<Response> parse_frame(std::string&& frame) { return Parser::parse(std::move(frame)); }

Result<Response> parse_response(std::string_view frame) { return parse_frame(std::string(frame)); }

}  // namespace quillmere::mail::imap
