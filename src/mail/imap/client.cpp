/*
 * Sends tagged IMAP commands over a mail stream and reads the answers up to each command's
 * completion. A Command collects its line as alternating text and literal parts; run() refuses an
 * invalid one, then exchange() writes the parts and waits for the server's go-ahead before each
 * literal. Incoming bytes go through the framer and parser in read_response(), which also keeps
 * the announced capabilities up to date. The framer's byte budget is shared state: it is narrowed
 * for an answer and has to be put back to the full budget afterwards.
 */
#include "mail/imap/client.hpp"

#include <cstdio>

#include "base/helpers.hpp"
#include "base/secret.hpp"
#include "mail/transport/connect.hpp"

namespace quillmere::mail::imap {
namespace {

// The kind travels as an offset in the error code, which failure_of reads back: No is 2 in the
// enum, so its code is 2002.
Error failure(Failure kind, std::string text) {
  return Error(std::move(text), ErrorKind::Network, kFailureCodeBase + static_cast<int>(kind));
}

// A stream failure keeps its root (a time-out stays recognisable) under "io: {}".
Error io_failure(Error e) {
  // The text is built before the error is moved from on the next line.
  std::string text = "io: " + e.outer();
  return std::move(e).context(std::move(text));
}

std::string status_detail(const Response& r) {
  return "code: " + debug_text(r.code) + ", info: " + debug_text(r.text);
}

// Runs of spaces separate words and yield no empty ones: "capability  Idle" gives "CAPABILITY" and
// "IDLE". Only ASCII letters change case.
std::vector<std::string> words_upper(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) {
      std::string w(s.substr(i, j - i));
      for (char& c : w)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      out.push_back(std::move(w));
    }
    i = j;
  }
  return out;
}

}  // namespace

std::optional<Failure> failure_of(const Error& e) {
  // Validate serves as the upper bound, so it must stay the last enumerator; a kind added after it
  // would not be recognised.
  int c = e.code() - kFailureCodeBase;
  if (e.kind() != ErrorKind::Network || c < 0 || c > static_cast<int>(Failure::Validate))
    return std::nullopt;
  return static_cast<Failure>(c);
}

std::string debug_text(const std::optional<std::string>& s) {
  if (!s) return "None";
  std::string out = "Some(\"";
  // Reading the bytes as unsigned keeps those from 0x80 up out of the control range below, so
  // UTF-8 text passes through unchanged.
  for (unsigned char c : *s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\")";
}

// The three refused characters cannot stand in a quoted string, and a line break would end the
// command line early. Otherwise a"b becomes "a\"b" with its quotes.
Result<std::string> quote(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0')
      return fail(failure(Failure::Validate,
                          std::string("validate: invalid character in input: '") + c + "'"));
  }
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The first part is plain text, and each literal is followed by an empty text part, so
// parts_.back() is always text that raw() and the announcements can extend.
Command::Command(std::string_view words) : name_(words) {
  parts_.push_back({std::string(words), false});
}

Command& Command::raw(std::string_view text) {
  parts_.back().text += " ";
  parts_.back().text += text;
  return *this;
}

Command& Command::string(std::string_view value) {
  auto q = quote(value);
  if (!q) {
    // Only the first bad value is kept as the reason; the value itself is not added to the parts.
    if (!invalid_) invalid_ = q.error().outer();
    return *this;
  }
  bool eight_bit = false;
  for (unsigned char c : value)
    if (c >= 0x80) eight_bit = true;
  if (!eight_bit) return raw(*q);
  // Quoted strings are 7-bit: other values travel as literals.
  parts_.back().text += " {" + std::to_string(value.size()) + "}";
  // The count announced is in bytes: "Entwürfe" in UTF-8 goes out as {9}. The empty part takes the
  // text that follows the literal.
  parts_.push_back({std::string(value), true});
  parts_.push_back({std::string(), false});
  return *this;
}

void Command::wipe() {
  for (auto& p : parts_) base::secure_wipe(p.text.data(), p.text.size());
  if (invalid_) base::secure_wipe(invalid_->data(), invalid_->size());
}

Command& Command::literal(std::span<const std::uint8_t> bytes) {
  parts_.back().text += " {" + std::to_string(bytes.size()) + "}";
  parts_.push_back({std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true});
  parts_.push_back({std::string(), false});
  return *this;
}

ImapClient::ImapClient(MailStream stream, std::uint64_t literal_cap)
    : stream_(std::move(stream)), framer_(literal_cap) {}

bool ImapClient::has_capability(std::string_view name) const {
  if (!capabilities_) return false;
  for (const auto& c : *capabilities_)
    if (base::ascii_iequals(c, name)) return true;
  return false;
}

// Each announcement replaces the list as a whole, so a capability missing from the newest one no
// longer counts. The code "CAPABILITY IMAP4rev1 MOVE" leaves IMAP4REV1 and MOVE.
void ImapClient::note_capabilities(const Response& r) {
  if (r.code) {
    auto words = words_upper(*r.code);
    if (!words.empty() && words.front() == "CAPABILITY") {
      words.erase(words.begin());
      capabilities_ = std::move(words);
    }
  }
  if (r.kind == Response::Kind::Untagged && !r.status && !r.data().empty() &&
      r.data()[0].is_atom("CAPABILITY")) {
    std::vector<std::string> caps;
    bool first = true;
    // The first value is the word CAPABILITY itself and is skipped.
    for (Value v : r.data()) {
      if (first) {
        first = false;
        continue;
      }
      if (auto t = v.nstring())
        for (auto& w : words_upper(*t)) caps.push_back(std::move(w));
    }
    capabilities_ = std::move(caps);
  }
}

// Adds to what out already holds, so an answer spread over several SEARCH lines is collected
// whole. "SEARCH 4 0 9" adds 4 and 9.
Result<void> search_uids(const Response& r, std::vector<std::uint32_t>& out) {
  ValueList data = r.data();
  auto it = data.begin();
  if (it == data.end() || !(*it).is_atom("SEARCH")) return {};
  for (++it; it != data.end(); ++it) {
    Value v = *it;
    if (v.type() == Value::Type::Number && v.number() > 0 && v.number() <= UINT32_MAX)
      out.push_back(static_cast<std::uint32_t>(v.number()));
  }
  return {};
}

Result<std::optional<Response>> ImapClient::read_response(std::uint64_t* frame_bytes,
                                                          std::optional<std::uint64_t> budget) {
  // Calls itself once without a budget, then restores the full one on success and failure alike.
  if (budget) {
    framer_.set_budget(*budget);
    auto r = read_response(frame_bytes);
    framer_.set_budget(framer_.full_budget());
    return r;
  }
  for (;;) {
    // The framer is asked before the stream, since one read may have brought several responses;
    // reading first could block while a complete one is waiting.
    auto frame = framer_.next();
    if (!frame) {
      // The kind is told from the framer's wording, so these prefixes must stay in step with its
      // messages.
      const std::string& t = frame.error().outer();
      Failure kind = t.starts_with("literal of ") || t.starts_with("response exceeds ")
                         ? Failure::TooLarge
                         : Failure::Parse;
      return fail(failure(kind, "parse: " + frame.error().outer()));
    }
    if (*frame) {
      // The size is taken before the frame is moved into the parser.
      if (frame_bytes) *frame_bytes = (*frame)->size();
      auto r = parse_frame(std::move(**frame));
      if (!r) return fail(failure(Failure::Parse, "parse: " + r.error().outer()));
      note_capabilities(*r);
      return std::optional<Response>(std::move(*r));
    }
    if (chunk_.empty()) chunk_.resize(64 * 1024);
    auto n = stream_.read_some(chunk_);
    if (!n) return fail(io_failure(std::move(n.error())));
    // End of stream gives an empty result, even in the middle of a response; exchange() reports it
    // as a lost connection.
    if (*n == 0) return std::optional<Response>();
    framer_.feed(std::span(chunk_.data(), *n));
  }
}

// Expects a response that has a status, and moves from it when that is OK.
Result<Response> ImapClient::complete(Response& tagged) {
  switch (*tagged.status) {
    case Status::Ok: return std::move(tagged);
    case Status::No: return fail(failure(Failure::No, "no response: " + status_detail(tagged)));
    case Status::Bad: return fail(failure(Failure::Bad, "bad response: " + status_detail(tagged)));
    default:
      return fail(failure(Failure::Io, "io: status: " + std::string(status_name(*tagged.status)) +
                                           ", code: " + debug_text(tagged.code) +
                                           ", information: " + debug_text(tagged.text)));
  }
}

Result<Response> ImapClient::run(const Command& command, const Untagged& on_untagged,
                                 std::uint64_t answer_cap) {
  if (command.invalid()) return fail(failure(Failure::Validate, *command.invalid()));
  auto r = exchange(command, on_untagged, answer_cap);
  // Runs whatever the outcome was, since exchange() leaves its narrowed budget in the framer.
  framer_.set_budget(framer_.full_budget());
  // Only an idle time-out gets the command's name as its text; other failures pass unchanged.
  if (!r && is_idle_timeout(r.error()) && stream_.idle_limit())
    return fail(std::move(r.error()).context(timed_out_text(command.name(), *stream_.idle_limit())));
  return r;
}

Result<Response> ImapClient::exchange(const Command& command, const Untagged& on_untagged,
                                      std::uint64_t answer_cap) {
  std::string tag = "A" + std::to_string(next_tag_++);
  // Command lines may carry a password: each copy is wiped once it has gone out.
  auto write = [&](std::string bytes) -> Result<void> {
    auto w = stream_.write_all(bytes);
    base::secure_wipe(bytes.data(), bytes.size());
    if (!w) return fail(io_failure(std::move(w.error())));
    return {};
  };
  // Reads until the completion of this command, or, while `await_continuation`, until the
  // server's go-ahead for a literal.
  std::uint64_t answered = 0;
  auto read_until = [&](bool await_continuation) -> Result<std::optional<Response>> {
    for (;;) {
      // Each response may use what is left of the answer's allowance.
      std::uint64_t left = answer_cap - answered;
      bool answer_binds = left < framer_.full_budget();
      framer_.set_budget(answer_binds ? left : framer_.full_budget());
      std::uint64_t size = 0;
      auto read = read_response(&size);
      if (!read) {
        // Whether the answer's cap or the framer's own limit was hit shows only in answer_binds;
        // the text is replaced just in the first case.
        if (answer_binds && read.error().outer().starts_with("parse: response exceeds"))
          return fail(failure(Failure::TooLarge, "parse: the answer to " + command.name() +
                                                     " exceeds " + std::to_string(answer_cap) +
                                                     " bytes"));
        return fail(std::move(read.error()));
      }
      answered += size;
      auto r = std::move(*read);
      if (!r) return fail(failure(Failure::ConnectionLost, "connection lost"));
      if (r->kind == Response::Kind::Continuation) {
        // An empty result is the go-ahead; the caller tells it from a completion by that.
        if (await_continuation) return std::optional<Response>();
        continue;
      }
      if (r->kind == Response::Kind::Tagged) {
        if (r->tag == tag) return std::optional<Response>(std::move(*r));
        continue;  // a completion of an earlier command
      }
      // An error from the callback ends the exchange at once, without waiting for the completion.
      if (on_untagged) QM_TRY(on_untagged(*r));
    }
  };

  std::string line = tag + " ";
  const auto& parts = command.parts();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    if (!part.literal) {
      line += part.text;
      continue;
    }
    // A synchronising literal: its announcement ends the line so far; its bytes go out once
    // the server says to go ahead. A completion instead of the go-ahead is the answer.
    line += "\r\n";
    QM_TRY(write(std::move(line)));
    line.clear();
    auto early = QM_TRY(read_until(true));
    // The server has finished the command without taking the literal, so neither its bytes nor the
    // remaining parts are sent.
    if (early) return complete(*early);
    QM_TRY(write(part.text));
  }
  line += "\r\n";
  QM_TRY(write(std::move(line)));
  // Without a literal to wait for, read_until gives either a completion or an error, so done is
  // never empty here.
  auto done = QM_TRY(read_until(false));
  return complete(*done);
}

}  // namespace quillmere::mail::imap
