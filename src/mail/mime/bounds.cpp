#include "mail/mime/bounds.hpp"

#include <cstring>
#include <vector>

#include "base/helpers.hpp"

namespace quillmere::mail::mime {
namespace {

bool wsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool ieq(std::string_view a, std::string_view b) { return base::ascii_iequals(a, b); }

// The header names whose values GMime reads as address lists, and their Resent- forms.
bool address_field(std::string_view name) {
  if (name.size() > 7 && ieq(name.substr(0, 7), "resent-")) name.remove_prefix(7);
  for (std::string_view n : {"from", "sender", "reply-to", "to", "cc", "bcc"})
    if (ieq(name, n)) return true;
  return false;
}

// Skips blanks, line ends and comments (nested, with quoted pairs).
std::size_t skip_cfws(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    if (wsp(s[i])) {
      ++i;
    } else if (s[i] == '(') {
      int depth = 0;
      for (; i < s.size(); ++i) {
        if (s[i] == '\\')
          ++i;
        else if (s[i] == '(')
          ++depth;
        else if (s[i] == ')' && --depth == 0)
          break;
      }
      if (i < s.size()) ++i;
    } else {
      break;
    }
  }
  return i;
}

std::string_view token(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && !wsp(s[i]) && std::strchr("/;=(\"", s[i]) == nullptr) ++i;
  return s.substr(start, i - start);
}

struct ContentType {
  bool present = false;  // a Content-Type header that reads as type/subtype
  std::string_view type, subtype;
  std::string boundary;
};

ContentType parse_content_type(std::string_view v) {
  ContentType ct;
  std::size_t i = skip_cfws(v, 0);
  ct.type = token(v, i);
  i = skip_cfws(v, i);
  if (ct.type.empty() || i >= v.size() || v[i] != '/') return ct;
  i = skip_cfws(v, i + 1);
  ct.subtype = token(v, i);
  if (ct.subtype.empty()) return ct;
  ct.present = true;
  while (i < v.size()) {
    // The next parameter: after a semicolon outside quotes and comments.
    bool quoted = false;
    for (; i < v.size(); ++i) {
      if (quoted && v[i] == '\\')
        ++i;
      else if (v[i] == '"')
        quoted = !quoted;
      else if (!quoted && v[i] == '(')
        i = skip_cfws(v, i) - 1;
      else if (!quoted && v[i] == ';')
        break;
    }
    if (i >= v.size()) break;
    i = skip_cfws(v, i + 1);
    std::string_view name = token(v, i);
    i = skip_cfws(v, i);
    if (i >= v.size() || v[i] != '=') continue;
    i = skip_cfws(v, i + 1);
    std::string value;
    if (i < v.size() && v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        if (v[i] != '\r' && v[i] != '\n') value.push_back(v[i]);
      }
      if (i < v.size()) ++i;
    } else {
      value = std::string(token(v, i));
    }
    if (ieq(name, "boundary") && ct.boundary.empty()) ct.boundary = std::move(value);
  }
  return ct;
}

class Scanner {
 public:
  explicit Scanner(std::string_view raw) : raw_(raw) {}

  Checked run() {
    out_.header_end = raw_.size();
    std::size_t pos = 0;
    while (pos < raw_.size() && out_.refusal == Refusal::None) {
      const char* nl =
          static_cast<const char*>(std::memchr(raw_.data() + pos, '\n', raw_.size() - pos));
      const std::size_t end = nl ? static_cast<std::size_t>(nl - raw_.data()) + 1 : raw_.size();
      std::string_view content = raw_.substr(pos, end - pos);
      while (!content.empty() && (content.back() == '\n' || content.back() == '\r'))
        content.remove_suffix(1);
      line(pos, end, content);
      pos = end;
    }
    if (out_.refusal == Refusal::None) finish_field();
    return std::move(out_);
  }

 private:
  enum class Mode { Header, Shadow, Body };
  struct Frame {
    std::string boundary;  // empty for a nested message
    bool digest = false;
  };

  void line(std::size_t pos, std::size_t end, std::string_view content) {
    if (content.starts_with("--") && !top_ && boundary_line(end, content)) return;
    if (mode_ == Mode::Body) return;
    if (content.empty()) {
      finish_field();
      if (mode_ == Mode::Header)
        end_block(end);
      else
        mode_ = Mode::Body;
      return;
    }
    if (content.front() == ' ' || content.front() == '\t') {
      if (field_start_ != std::string_view::npos) field_end_ = end;
    } else {
      finish_field();
      field_start_ = pos;
      field_end_ = end;
    }
    if (mode_ == Mode::Header) {
      if (end - block_start_ > kMaxHeaderBlock || field_end_ - field_start_ > kMaxHeaderField)
        out_.refusal = Refusal::HeaderTooLarge;
    }
  }

  // A line that starts with "--": a delimiter of an open multipart ends the entity it is in;
  // any other such line opens a shadow block. True when the line was taken.
  bool boundary_line(std::size_t end, std::string_view content) {
    std::string_view rest = content.substr(2);
    for (std::size_t i = frames_.size(); i-- > 0;) {
      const std::string& b = frames_[i].boundary;
      if (b.empty() || !rest.starts_with(b)) continue;
      finish_field();
      if (rest.substr(b.size()).starts_with("--")) {
        frames_.resize(i);
        mode_ = Mode::Shadow;
      } else {
        frames_.resize(i + 1);
        start_block(end, frames_[i].digest);
      }
      return true;
    }
    if (mode_ == Mode::Header) return false;
    finish_field();
    mode_ = Mode::Shadow;
    return true;
  }

  void start_block(std::size_t at, bool in_digest) {
    mode_ = Mode::Header;
    block_start_ = at;
    in_digest_ = in_digest;
    ct_ = ContentType{};
    saw_ct_ = false;
  }

  void push(Frame f) {
    frames_.push_back(std::move(f));
    if (frames_.size() > static_cast<std::size_t>(kMaxNesting)) out_.refusal = Refusal::TooDeep;
  }

  void end_block(std::size_t end) {
    if (top_) {
      out_.header_end = end;
      out_.top_signed = ct_.present && ieq(ct_.type, "multipart") && ieq(ct_.subtype, "signed");
      top_ = false;
    }
    const bool multipart = ct_.present && ieq(ct_.type, "multipart");
    const bool message = ct_.present ? ieq(ct_.type, "message") && !ieq(ct_.subtype, "partial") &&
                                           !ieq(ct_.subtype, "external-body")
                                     : in_digest_;
    if (multipart && !ct_.boundary.empty()) {
      push({ct_.boundary, ieq(ct_.subtype, "digest")});
      mode_ = Mode::Body;
    } else if (message) {
      push({});
      start_block(end, false);
    } else {
      // Without a type GMime might still find a message here: its lines are looked at.
      mode_ = ct_.present ? Mode::Body : Mode::Shadow;
    }
  }

  void finish_field() {
    if (field_start_ == std::string_view::npos) return;
    std::string_view field = raw_.substr(field_start_, field_end_ - field_start_);
    const std::size_t start = field_start_;
    field_start_ = std::string_view::npos;
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = field.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (mode_ == Mode::Header && !saw_ct_ && ieq(name, "content-type")) {
      saw_ct_ = true;
      ct_ = parse_content_type(field.substr(colon + 1));
    }
    if (address_field(name)) flatten_groups(start + colon + 1, start + field.size());
  }

  void blank(std::size_t from, std::size_t to) {
    if (out_.flattened.empty()) out_.flattened.assign(raw_);
    for (std::size_t k = from; k < to; ++k)
      if (out_.flattened[k] != '\r' && out_.flattened[k] != '\n') out_.flattened[k] = ' ';
  }

  // Groups lose their names, colons and semicolons when the field has groups inside groups,
  // more than kMaxGroups of them or too many hidden colons; see the header. A field with a few
  // plain groups ("undisclosed-recipients:;") is left as it is, so it costs no copy.
  void flatten_groups(std::size_t from, std::size_t to) {
    if (walk_groups(from, to, false)) walk_groups(from, to, true);
  }

  // One reading of the field; with `apply`, the blanking. Answers whether it needs it.
  bool walk_groups(std::size_t from, std::size_t to, bool apply) {
    bool quoted = false, angle = false, literal = false;
    int comment = 0;
    std::size_t open = 0, groups = 0, colons = 0, item = from;  // colons: hidden ones
    bool needed = false;
    for (std::size_t i = from; i < to; ++i) {
      const char c = raw_[i];
      // A colon that this reading takes for quoted or commented text, past the cap, goes, in
      // case GMime reads that text otherwise.
      const bool hidden = quoted || comment > 0 || angle || literal;
      if (c == ':' && hidden && ++colons > kMaxGroupColons) {
        needed = true;
        if (apply) blank(i, i + 1);
        continue;
      }
      if (quoted) {
        if (c == '\\')
          ++i;
        else if (c == '"')
          quoted = false;
        continue;
      }
      if (comment > 0) {
        if (c == '\\')
          ++i;
        else if (c == '(')
          ++comment;
        else if (c == ')')
          --comment;
        continue;
      }
      if (c == '(') {
        comment = 1;
      } else if (c == '"') {
        quoted = true;
      } else if (angle) {
        // A comma ends it too, so an unclosed bracket cannot hide the rest of the field.
        if (c == '>' || c == ',') angle = false;
        if (c == ',') item = i + 1;
      } else if (literal) {
        if (c == ']') literal = false;
      } else if (c == '<') {
        angle = true;
      } else if (c == '[') {
        literal = true;
      } else if (c == ',') {
        item = i + 1;
      } else if (c == ':') {
        if (apply) blank(item, i + 1);
        if (open > 0 || ++groups > kMaxGroups) needed = true;
        ++open;
        item = i + 1;
      } else if (c == ';') {
        if (open > 0) {
          if (apply) blank(i, i + 1);
          --open;
        }
        item = i + 1;
      }
    }
    return needed;
  }

  std::string_view raw_;
  Checked out_;
  std::vector<Frame> frames_;
  Mode mode_ = Mode::Header;
  bool top_ = true;
  std::size_t block_start_ = 0;
  bool in_digest_ = false;
  ContentType ct_;
  bool saw_ct_ = false;
  std::size_t field_start_ = std::string_view::npos;
  std::size_t field_end_ = 0;
};

}  // namespace

Checked check_before_parse(std::string_view raw) { return Scanner(raw).run(); }

}  // namespace quillmere::mail::mime
