// The IMAP client: tagged commands over a MailStream, the responses framed and parsed by
// response.hpp, untagged responses handed to the caller as they arrive between a command and
// its tagged completion.
//
//   ImapClient client(std::move(stream));
//   Command list("LIST");
//   list.string("").string("*");                       // values are always quoted or literals
//   Response done = QM_TRY(client.run(list, [&](Response& r) -> Result<void> {
//     if (!r.data.empty() && r.data[0].is_atom("LIST")) names.push_back(...);
//     return {};
//   }));
//
// Failures carry the texts below as their outermost message, and the failure kind in the
// error's code (failure_of). A stream failure keeps its root, so a stage deadline that ran out
// is still recognised (is_timeout) under the "io: {}" text. A connection that stays idle past
// the stream's idle limit during a command fails as "{} timed out after {}s" with the command's
// words ("LIST timed out after 120s").
//   "io: {}"                 socket or TLS failure (the system's text with its number)
//   "bad response: {}"       tagged BAD: "code: {}, info: {}" in debug form
//   "no response: {}"        tagged NO, the same detail
//   "connection lost"        the server closed the connection before the completion
//   "parse: {}"              a response that cannot be read (a literal above the cap too, and
//                            an answer larger than the command allows: "parse: the answer to
//                            {} exceeds {} bytes")
//   "validate: {}"           a value with CR, LF or NUL: nothing was sent
// Another tagged status (BYE, PREAUTH) is an I/O failure:
//   "io: status: {}, code: {}, information: {}".
// Not thread-safe: one thread drives a client at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mail/imap/response.hpp"
#include "mail/transport/stream.hpp"

namespace quillmere::mail::imap {

enum class Failure : std::uint8_t { Io, Bad, No, ConnectionLost, Parse, TooLarge, Validate };
inline constexpr int kFailureCodeBase = 2000;
// The kind of an IMAP client failure, nothing for other errors.
std::optional<Failure> failure_of(const Error& e);

// The debug form of an optional text: None, or Some("...") with backslash escapes.
std::string debug_text(const std::optional<std::string>& s);

// One command. Its words and syntax are our own fixed text (raw); every value that comes from
// outside goes through string(), which quotes it (a backslash doubled, a double quote escaped)
// or, for values with bytes outside printable ASCII, sends it as a literal. A value with a
// carriage return, line feed or NUL makes the command invalid: run() then sends nothing.
class Command {
 public:
  explicit Command(std::string_view words);
  // The command's words as given ("UID FETCH"), without its values.
  const std::string& name() const { return name_; }
  Command& raw(std::string_view text);
  Command& string(std::string_view value);
  // A literal of the given bytes (APPEND's message).
  Command& literal(std::span<const std::uint8_t> bytes);

  const std::optional<std::string>& invalid() const { return invalid_; }
  // Overwrites the command's text (for commands that carry a password).
  void wipe();

  struct Part {
    std::string text;  // appended to the line
    bool literal = false;
  };
  const std::vector<Part>& parts() const { return parts_; }

 private:
  std::string name_;
  std::vector<Part> parts_;
  std::optional<std::string> invalid_;
};

// The quoted form of a value, or the validation text.
Result<std::string> quote(std::string_view value);

// The most bytes of the answers that carry no mail: the greeting, CAPABILITY, LOGIN, SELECT,
// EXAMINE, STATUS, the folder commands, APPEND, a STORE, EXPUNGE or MOVE of one message, and
// LOGOUT ("parse: the answer to {} exceeds {} bytes"; the greeting's "greeting read failed:
// response exceeds the limit of {} bytes").
inline constexpr std::uint64_t kMaxSmallAnswer = 1024 * 1024;
// The most bytes of an answer with a line or a number for each message of a mailbox: a UID
// SEARCH, and a STORE or EXPUNGE over a range (some eight million UIDs, a million lines).
inline constexpr std::uint64_t kMaxPerMessageAnswer = 64 * 1024 * 1024;

// Appends the UIDs of an untagged SEARCH response (other responses add nothing; 0 and numbers
// above 32 bits are passed over).
Result<void> search_uids(const Response& r, std::vector<std::uint32_t>& out);

class ImapClient {
 public:
  explicit ImapClient(MailStream stream, std::uint64_t literal_cap = kMaxLiteral);
  ImapClient(ImapClient&&) noexcept = default;
  ImapClient& operator=(ImapClient&&) noexcept = default;

  MailStream& stream() { return stream_; }

  // The next response, or nothing when the server closed the connection. `frame_bytes`, when
  // given, receives the response's size on the wire. A response above `budget` bytes is
  // refused ("parse: response exceeds the limit of {} bytes").
  Result<std::optional<Response>> read_response(std::uint64_t* frame_bytes = nullptr,
                                                std::optional<std::uint64_t> budget = {});

  using Untagged = std::function<Result<void>(Response&)>;
  // Sends the command and reads until its tagged completion; answers the OK completion. All
  // responses from the command to its completion together may have at most `answer_cap` bytes
  // (the commands that bring mail or lists name theirs); the one that would pass it is refused
  // as soon as that is known.
  Result<Response> run(const Command& command, const Untagged& on_untagged = {},
                       std::uint64_t answer_cap = kMaxSmallAnswer);

  // The capabilities the server last announced (greeting code, untagged CAPABILITY, a
  // completion's code), upper-cased; nothing when it has announced none.
  const std::optional<std::vector<std::string>>& capabilities() const { return capabilities_; }
  bool has_capability(std::string_view name) const;

 private:
  Result<Response> exchange(const Command& command, const Untagged& on_untagged,
                            std::uint64_t answer_cap);
  Result<Response> complete(Response& tagged);
  void note_capabilities(const Response& r);

  MailStream stream_;
  Framer framer_;
  std::vector<std::uint8_t> chunk_;  // one read from the stream
  std::uint32_t next_tag_ = 1;
  std::optional<std::vector<std::string>> capabilities_;
};

}  // namespace quillmere::mail::imap
