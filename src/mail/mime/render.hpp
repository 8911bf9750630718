// Outside mail as the store keeps it and the interface shows it.
//
//   RenderedMessage r = render_incoming_message(raw, key, sender_keys, sender_keys);
//   // r.text always set; r.html is data for a sandboxed view, never run or fetched here
//
// Pure computation: no network, no store, no lock; it never fails. A "good" verdict covers
// exactly what is shown: for a signed message the text, HTML and attachments come from the
// signed bytes alone, never from anything around them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "crypto/state.hpp"
#include "mail/mime/bounds.hpp"
#include "records/sharing.hpp"
#include "store/db.hpp"

namespace quillmere::mail::mime {

using records::SigVerdict;
using base::Bytes;

struct RenderedAttachment {
  std::string filename;  // may be empty
  std::string mime;
  Bytes bytes;           // decoded, never empty
};

// Where a body stands in the bytes it was rendered from.
struct Stretch {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// Whether a body that needs nothing done to it (no transfer encoding to undo, valid UTF-8) is
// copied into the rendering or left where it stands: then the rendering names its stretch of
// the source instead (text_at, html_at), and the caller reads it there for as long as it keeps
// the source. A large message is then held once, not twice. A body of a decrypted message is
// always copied (its plaintext is gone when the rendering returns).
enum class Unencoded : std::uint8_t { Copied, LeftInSource };

// A text made from its stretch of the source as it is read (text_pieces), a piece at a time, so
// that it is never held whole beside the source: one in another charset that stands there as it
// is sent (no transfer encoding to undo) and converts cleanly to UTF-8, a quoted-printable or
// Base64 one that decodes to valid UTF-8, or the text of an HTML body that stands there (the
// stretch is the body's). Only a text of kInPlaceBytes or more (which the store writes in place)
// is left so when the source is kept; a smaller one is a string of its own.
struct Converted {
  enum class From : std::uint8_t { Charset, QuotedPrintable, Base64, Html };
  Stretch at;
  std::string charset;  // the converter's name for it; empty for a decoded text
  std::size_t size = 0;  // of the UTF-8 text
  From from = From::Charset;
};

// The text and HTML shown: each its own string, or a stretch of the source (the text possibly
// converted from it).
struct ShownBody {
  std::string text;                 // empty when text_at or text_converted is set
  std::optional<std::string> html;  // nothing when html_at is set
  std::optional<Stretch> text_at;
  std::optional<Stretch> html_at;
  std::optional<Converted> text_converted;

  // The text and HTML read from the source they were rendered from, wherever they stand (a
  // converted text is read with text_pieces or text_of instead).
  std::string_view text_in(std::string_view source) const {
    return text_at ? source.substr(text_at->offset, text_at->length) : std::string_view(text);
  }
  std::size_t text_size() const {
    return text_converted ? text_converted->size : text_at ? text_at->length : text.size();
  }
  std::optional<std::string_view> html_in(std::string_view source) const {
    if (html_at) return source.substr(html_at->offset, html_at->length);
    if (html) return std::string_view(*html);
    return std::nullopt;
  }
};

struct RenderedMessage : ShownBody {
  std::vector<RenderedAttachment> attachments;
  bool encrypted = false;
  SigVerdict sig = SigVerdict::None;
};

struct RenderedBody : ShownBody {
  std::vector<RenderedAttachment> attachments;
};

// The shown text read from the source it was rendered from, given to `each` in order: in one
// piece, or in pieces of up to about 1 MiB for a converted one (at most the first `limit` bytes:
// a converted text is made only as far as that).
void text_pieces(const ShownBody& shown, std::string_view source,
                 const std::function<void(std::string_view)>& each,
                 std::size_t limit = std::string_view::npos);
// The shown text as a string, whatever its form.
std::string text_of(const ShownBody& shown, std::string_view source,
                    std::size_t limit = std::string_view::npos);

// The shown text as a string of its own, made from the source's own room when the text stands
// in it as it is (nothing is copied into new room either way).
std::string take_text(std::string source, ShownBody& shown);

inline constexpr std::string_view kUndecryptableNotice =
    "\xF0\x9F\x94\x92 This message is PGP-encrypted, but it couldn't be decrypted with your key "
    "here (it may be encrypted to a different key).";
inline constexpr std::string_view kNoReadableText = "(This message has no readable text part.)";
// Messages refused before parsing (bounds.hpp): deeper than kMaxNesting, or a header beyond
// kMaxHeaderField / kMaxHeaderBlock.
inline constexpr std::string_view kTooDeep =
    "(This message is nested too deeply to be shown: more than 64 levels of parts.)";
inline constexpr std::string_view kHeaderTooLarge =
    "(This message's header is too large to be shown: more than 256 KiB in one field or 1 MiB in "
    "all.)";

RenderedMessage render_incoming_message(std::string_view raw, const crypto::UnlockedKey& key,
                                        const std::vector<std::string>& signer_keys,
                                        const std::vector<std::string>& sender_keys,
                                        Unencoded unencoded = Unencoded::Copied);

// The same in two steps, so that a caller holding the key holder's lock for the key lets it go
// before the rendering: open_incoming_message is the only step that uses the key.
//
//   auto opened = [&] { auto guard = state.lock(); return open_incoming_message(raw, *guard.get(),
//   keys); }(); RenderedMessage r = render_opened_message(raw, std::move(opened), keys);
struct OpenedMessage {
  bool encrypted = false;       // an armoured message was found
  crypto::Decrypted decrypted;  // its plaintext, when it opened
  // What is shown instead when it did not: the size refusal's own text, or the key's notice.
  std::optional<std::string> notice;
};
OpenedMessage open_incoming_message(std::string_view raw, const crypto::UnlockedKey& key,
                                    const std::vector<std::string>& signer_keys);
RenderedMessage render_opened_message(std::string_view raw, OpenedMessage opened,
                                      const std::vector<std::string>& sender_keys,
                                      Unencoded unencoded = Unencoded::Copied);

// The plaintext of an incoming message is refused beyond this many MiB, or 8 times its armoured
// size when that is more (up to the 600 MiB of every decryption): no legitimate message unpacks
// further, while a compressed bomb of a few KiB is stopped before it holds up its caller.
inline constexpr std::size_t kIncomingLimitMib = 64;
std::size_t incoming_limit_mib(std::size_t armored_size);

// The first armoured OpenPGP message in the text, markers included.
std::optional<std::string> extract_armored_message(std::string_view raw);
RenderedBody render_mime_message(std::string_view bytes, Unencoded unencoded = Unencoded::Copied);
// A Content-Type or MIME-Version header among the first 25 lines.
bool looks_like_mime(std::string_view text);

// RFC 3156: "good" when the detached signature verifies over the first part's exact bytes
// with one of the keys, "none" otherwise.
SigVerdict verify_pgp_mime_signature(std::string_view bytes,
                                     const std::vector<std::string>& sender_keys);
// (signed content, signature) of a multipart/signed message.
std::optional<std::pair<std::string, std::string>> split_multipart_signed(std::string_view bytes);
// The bytes between the first delimiter line of the body and the CR LF before the next one.
std::optional<std::string_view> extract_signed_part(std::string_view bytes,
                                                    std::string_view boundary);

// The stored contact key of the message's sender: zero or one armoured key.
Result<std::vector<std::string>> sender_contact_keys(store::Connection& db,
                                                     std::string_view message_id);

// Envelope fields of a raw message, from its header block alone; never fails (an unreadable
// message, or one whose header is refused, gives empty fields).
struct MailAddress {
  std::string email;
  std::optional<std::string> name;
};
struct MessageAddresses {
  std::string from_email;
  std::vector<MailAddress> to;
  std::vector<MailAddress> cc;
  std::string subject;
  std::string date;  // RFC 3339 with the header's own offset ("Z" for zero), or empty
  std::optional<std::string> from_name;
};
MessageAddresses parse_message_addresses(std::string_view raw);
// RFC 2047 words of a header value decoded, invalid UTF-8 replaced by U+FFFD.
std::string decode_header_text(std::string_view raw);

}  // namespace quillmere::mail::mime
