// The POP3 client: one download of the whole maildrop with each message's unique-id, each
// message handed on as soon as it has arrived, so one download holds one message at a time.
//
//   std::uint64_t n = QM_TRY(pop3_download(account, [&] { return ready(); },
//                                          [&](Pop3Message m) { return keep(std::move(m)); }));
//
// Only USER, PASS, UIDL, RETR and QUIT are sent: nothing is ever deleted or marked on the
// server. A message is returned only when its terminator line arrived; a connection that ends
// inside a listing or a message fails the download. Message lines are bytes: an 8-bit line
// does not stop the download, and no line length is imposed inside a message beyond the
// message cap. Blocking: run on a worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mail/transport/stream.hpp"
#include "store/external_accounts.hpp"

namespace quillmere::mail::pop {

inline constexpr std::size_t kMaxMessageBytes = 629145600;
inline constexpr std::chrono::milliseconds kStageLimit{120000};
// Longest status or listing line kept; a longer listing line is passed over.
inline constexpr std::size_t kMaxReplyLine = 65536;
// The most lines, and bytes, one listing may have: "POP3 listing exceeds {} lines" ("... bytes").
inline constexpr std::size_t kMaxListingLines = 100000;
inline constexpr std::size_t kMaxListingBytes = 16 * 1024 * 1024;

struct UidlEntry {
  std::uint32_t number = 0;
  std::string uid;
};

struct Pop3Message {
  std::string uid;
  std::string raw;  // every line ended by CR LF, dot-stuffing undone
};

// Buffered reading of one connection (8192 bytes at a time).
class Pop3Reader {
 public:
  explicit Pop3Reader(MailStream& s) : stream_(s) {}
  // One line with its LF; empty at the end of the stream. A line longer than `max` is cut
  // there and the rest of it is read and dropped; `cut` tells.
  Result<std::string> line(std::size_t max, bool* cut = nullptr);

 private:
  MailStream& stream_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;  // the server closed: no further read is tried
};

Result<void> ensure_no_crlf(std::string_view field, std::string_view value);
Result<void> pop3_write_line(MailStream& s, std::string_view line);
Result<void> pop3_expect_ok(Pop3Reader& r);
// The listing's usable lines (number and unique-id), in order.
std::vector<UidlEntry> parse_uidl(const std::vector<std::string>& lines);
// Body of a multi-line reply up to the "." line, byte-stuffing undone, within the caps.
Result<std::vector<std::string>> pop3_read_multiline(Pop3Reader& r,
                                                     std::size_t max_lines = kMaxListingLines,
                                                     std::size_t max_bytes = kMaxListingBytes);
Result<std::string> pop3_read_message(Pop3Reader& r, std::size_t cap = kMaxMessageBytes);

// Logs in, reads the listing, calls `listed` once (before the first RETR), then retrieves every
// listed message and hands each to `sink` as it arrives, in listing order; answers the number
// retrieved. A failure of `listed` or `sink` ends the download with that failure; messages
// handed on before any failure stay handed on.
using Pop3Sink = std::function<Result<void>(Pop3Message)>;
Result<std::uint64_t> pop3_download(const store::ExternalAccountInput& account,
                                    const std::function<Result<void>()>& listed,
                                    const Pop3Sink& sink,
                                    std::chrono::milliseconds stage = kStageLimit);

}  // namespace quillmere::mail::pop
