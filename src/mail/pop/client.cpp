/*
 * Downloads a POP3 mailbox over a mail stream, handing each listed message to a sink as soon as it
 * has been read. Pop3Reader sits at the bottom and cuts the stream's bytes into lines; the reply,
 * listing and message readers build on it, and pop3_download runs them in protocol order: connect,
 * greeting, login, UIDL, then one RETR per entry. The dialogue is in lockstep, a command being
 * written only once the previous reply has been read, so one reader must serve the whole session
 * because it may hold bytes read ahead. Each stage gets its own deadline, and a failure before
 * QUIT ends the download with that error.
 */
#include "mail/pop/client.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "mail/transport/connect.hpp"
#include "records/json.hpp"
#include "records/sharing.hpp"

namespace quillmere::mail::pop {
namespace {

// Matches the space and characters 9 to 13. Bytes of 0x80 and above never match, so trimming or
// splitting cannot break a UTF-8 character.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The view points into the local t, so the result has to be copied out before returning.
std::string trimmed(std::string_view s) {
  std::string t = records::lossy_utf8(s);
  std::string_view v = t;
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  return std::string(v);
}

std::string_view without_line_end(std::string_view l) {
  while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
  return l;
}

// Room of its own from the system, not the heap's: only what is written of it is resident, and
// it goes back to the system whole once let go, whatever its size (the heap keeps blocks of up to
// 32 MiB once they are let go).
class OwnRoom {
 public:
  static std::optional<OwnRoom> make(std::size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return std::nullopt;
    return OwnRoom(static_cast<char*>(p), size);
  }
  // The source is left with a null pointer, which its destructor skips; the mapping is thus
  // released once, by the last holder.
  OwnRoom(OwnRoom&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(o.size_), used_(o.used_) {}
  OwnRoom& operator=(OwnRoom&&) = delete;
  ~OwnRoom() {
    if (data_) munmap(data_, size_);
  }

  std::size_t left() const { return size_ - used_; }
  // Does no bounds check: the caller makes sure beforehand that left() covers the bytes.
  void append(std::string_view bytes) {
    std::memcpy(data_ + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  std::string_view written() const { return {data_, used_}; }

 private:
  OwnRoom(char* data, std::size_t size) : data_(data), size_(size) {}
  char* data_;
  std::size_t size_, used_ = 0;
};

// Runs a step with the stream's deadline set to the stage's end.
template <class F>
auto timed(MailStream& s, std::string_view label, std::chrono::milliseconds limit, F&& step) {
  return run_stage(label, limit, [&](Clock::time_point deadline) {
    s.set_deadline(deadline);
    auto r = step();
    // Errors come back as values, so this runs after a failed step too, and no expired deadline
    // stays on the stream for what follows.
    s.set_deadline(std::nullopt);
    return r;
  });
}

Result<void> command(MailStream& s, Pop3Reader& r, std::string_view line) {
  QM_TRY(pop3_write_line(s, line));
  return pop3_expect_ok(r);
}

// Accepts an optional plus sign and then digits only; an empty text or a lone "+" gives nothing.
std::optional<std::uint32_t> listing_number(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v stays far below the 64-bit limit however long the token:
    // 4294967295 passes, 4294967296 is refused at its last digit.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Returns the line with its line feed, so with a nonzero max an empty result means the stream has
// ended, while a blank line still holds its line end. A last line without a line feed is returned
// as it stands.
Result<std::string> Pop3Reader::line(std::size_t max, bool* cut) {
  std::string out;
  if (cut) *cut = false;
  for (;;) {
    if (pos_ == buf_.size()) {
      if (eof_) return out;
      std::array<std::uint8_t, 8192> chunk{};
      std::size_t n = QM_TRY(stream_.read_some(chunk));
      if (n == 0) {
        eof_ = true;
        return out;
      }
      buf_.assign(reinterpret_cast<const char*>(chunk.data()), n);
      pos_ = 0;
    }
    std::size_t nl = buf_.find('\n', pos_);
    std::size_t end = nl == std::string::npos ? buf_.size() : nl + 1;
    std::size_t room = max > out.size() ? max - out.size() : 0;
    std::size_t take = std::min(end - pos_, room);
    if (take < end - pos_ && cut) *cut = true;
    out.append(buf_, pos_, take);
    // The whole line is consumed even when only part is kept, so the next call starts on a fresh
    // line. With max 5, "abcdefg\n" gives "abcde", sets cut and drops the rest.
    pos_ = end;
    if (nl != std::string::npos) return out;
  }
}

Result<void> ensure_no_crlf(std::string_view field, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos)
    return fail(std::string(field) + " must not contain CR or LF");
  return {};
}

Result<void> pop3_write_line(MailStream& s, std::string_view line) {
  std::string out(line);
  out += "\r\n";
  return s.write_all(out);
}

Result<void> pop3_expect_ok(Pop3Reader& r) {
  std::string line = QM_TRY(r.line(kMaxReplyLine));
  if (!records::valid_utf8(line)) return fail("stream did not contain valid UTF-8");
  if (!line.starts_with("+OK")) return fail("POP3 error: " + trimmed(line));
  return {};
}

std::vector<UidlEntry> parse_uidl(const std::vector<std::string>& lines) {
  std::vector<UidlEntry> out;
  for (const std::string& l : lines) {
    std::vector<std::string_view> tokens;
    std::string_view rest = l;
    while (!rest.empty()) {
      while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
      std::size_t n = 0;
      while (n < rest.size() && !is_space(rest[n])) ++n;
      if (n) tokens.push_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    // A usable entry needs a number and an identifier; further tokens are ignored, and an unusable
    // line is skipped without failing the listing.
    if (tokens.size() < 2) continue;
    auto number = listing_number(tokens[0]);
    if (!number) continue;
    out.push_back({*number, std::string(tokens[1])});
  }
  return out;
}

Result<std::vector<std::string>> pop3_read_multiline(Pop3Reader& r, std::size_t max_lines,
                                                     std::size_t max_bytes) {
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  for (std::size_t n = 0;; ++n) {
    bool cut = false;
    std::string raw = QM_TRY(r.line(kMaxReplyLine, &cut));
    if (raw.empty()) return fail("POP3 listing cut short by the server");
    std::string_view l = without_line_end(raw);
    // Tested before the leading dot is removed: "." ends the listing, whereas ".." is a stuffed
    // line whose content is ".". It also precedes the line limit, so exactly max_lines lines are
    // accepted.
    if (l == ".") return lines;
    bytes += raw.size();
    if (n == max_lines) return fail("POP3 listing exceeds " + std::to_string(max_lines) + " lines");
    if (bytes > max_bytes) return fail("POP3 listing exceeds " + std::to_string(max_bytes) + " bytes");
    if (l.starts_with('.')) l.remove_prefix(1);
    // An overlong or 8-bit listing line cannot be used; it is passed over, not fatal.
    if (cut || !records::valid_utf8(l)) continue;
    lines.emplace_back(l);
  }
}

Result<std::string> pop3_read_message(Pop3Reader& r, std::size_t cap) {
  // A message of up to kFirstPiece bytes is gathered in its string. A larger one goes on in
  // pieces of room of their own, joined once at the end, each let go as it is copied: a message
  // never sits in memory twice over, as a doubling buffer's copies would leave it, and the join
  // holds the message and one piece.
  constexpr std::size_t kFirstPiece = 1024 * 1024, kPiece = 4 * 1024 * 1024;
  std::string first;
  first.reserve(kFirstPiece);
  std::vector<OwnRoom> pieces;
  std::size_t total = 0;
  for (;;) {
    bool cut = false;
    // The 3 spare bytes leave room for a stuffed dot and the line end, so a cut line is certain to
    // exceed the cap. With cap 10, 8 characters plus CR LF just fit, and arrive as 11 bytes if
    // stuffed.
    std::string raw = QM_TRY(r.line(cap + 3, &cut));
    if (raw.empty()) return fail("RETR response cut short by the server");
    std::string_view l = without_line_end(raw);
    if (l == "." && !cut) break;
    if (l.starts_with('.')) l.remove_prefix(1);
    if (cut || total + l.size() + 2 > cap)
      return fail("RETR response exceeds " + std::to_string(cap) + " bytes");
    // Line ends are counted as the two bytes written below, even if the server sent a bare LF, so
    // total is the exact size of the joined message.
    total += l.size() + 2;
    // Once a piece exists, nothing more goes into first, even a short line that would fit;
    // otherwise lines would end up out of order.
    if (pieces.empty() && first.size() + l.size() + 2 <= kFirstPiece) {
      first += l;
      first += "\r\n";
      continue;
    }
    if (pieces.empty() || pieces.back().left() < l.size() + 2) {
      // A line is never split between pieces, so one longer than kPiece gets a piece of its own
      // size.
      auto room = OwnRoom::make(std::max(kPiece, l.size() + 2));
      if (!room) return fail("RETR: no memory for a message of " + std::to_string(total) + " bytes");
      pieces.push_back(std::move(*room));
    }
    pieces.back().append(l);
    pieces.back().append("\r\n");
  }
  if (pieces.empty()) return first;
  std::string out;
  out.reserve(total);
  out += first;
  std::string().swap(first);
  for (OwnRoom& p : pieces) {
    out += p.written();
    // Takes the mapping over and unmaps it at the end of this pass, rather than when the vector
    // goes.
    OwnRoom gone = std::move(p);
  }
  return out;
}

Result<std::uint64_t> pop3_download(const store::ExternalAccountInput& a,
                                    const std::function<Result<void>()>& listed,
                                    const Pop3Sink& sink, std::chrono::milliseconds stage) {
  // A line break in either value would end the command early and send the remainder as another
  // command, so both are checked before connecting.
  QM_TRY(ensure_no_crlf("username", a.inUsername));
  QM_TRY(ensure_no_crlf("password", a.inPassword.view()));
  const auto port = static_cast<std::uint16_t>(a.inPort);
  const bool upgrade = a.inSecurity == "starttls";
  MailStream s = QM_TRY(run_stage("connect", stage, [&](Clock::time_point deadline) {
    return upgrade ? starttls_upgrade(a.inHost, port, a.tlsPinnedCert, Dialogue::Pop3, deadline)
                   : connect_mail_stream(a.inHost, port, a.inSecurity, a.tlsPinnedCert, deadline);
  }));
  s.set_deadline(std::nullopt);
  Pop3Reader reader(s);
  // After a STARTTLS upgrade the server sends no second greeting, so waiting for one here would
  // only run out the stage.
  if (!upgrade) {
    auto greeting = timed(s, "greeting", stage, [&] { return pop3_expect_ok(reader); });
    if (!greeting) return fail(std::move(greeting.error()).context("greeting"));
  }
  QM_TRY(timed(s, "login", stage, [&] { return command(s, reader, "USER " + a.inUsername); }));
  QM_TRY(timed(s, "login", stage,
               [&] { return command(s, reader, "PASS " + std::string(a.inPassword.view())); }));
  std::vector<UidlEntry> entries = parse_uidl(
      QM_TRY(timed(s, "UIDL", stage, [&]() -> Result<std::vector<std::string>> {
        QM_TRY(command(s, reader, "UIDL"));
        return pop3_read_multiline(reader);
      })));
  // Runs once login and listing have succeeded and before the first RETR, even for an empty
  // mailbox; an error from it stops the download.
  QM_TRY(listed());
  std::uint64_t retrieved = 0;
  for (const UidlEntry& e : entries) {
    // The time limit applies to each message separately, so a large mailbox may take many times
    // the stage in all.
    std::string raw = QM_TRY(timed(s, "RETR", stage, [&]() -> Result<std::string> {
      QM_TRY(command(s, reader, "RETR " + std::to_string(e.number)));
      return pop3_read_message(reader);
    }));
    ++retrieved;
    // Called outside the timed stage, so time spent in the sink does not count against the server.
    // An error here leaves the remaining entries unfetched.
    QM_TRY(sink(Pop3Message{e.uid, std::move(raw)}));
  }
  (void)pop3_write_line(s, "QUIT");
  // The outcome of QUIT is ignored and its reply not awaited, since the sink has already accepted
  // all the messages counted. No DELE is sent, so they stay on the server.
  return retrieved;
}

}  // namespace quillmere::mail::pop
