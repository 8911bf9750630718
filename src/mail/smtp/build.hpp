// Outgoing mail: the bytes of an Internet message from what the user composed.
//
//   std::string plain = QM_TRY(build_message(from, to, cc, subject, body, html, attachments));
//   std::string entity = build_body_part(body, html, attachments);      // for PGP/MIME
//   std::string signed_part = to_crlf(normalised(entity));
//   std::string msg = build_signed_message(from, to, cc, subject, signed_part, signature);
//
// Three layouts: plain (through GMime's builder), PGP/MIME encrypted and PGP/MIME signed
// (RFC 3156, written here byte for byte). Every multipart entity gets a boundary of its own:
// 24 lower-case hexadecimal digits from 12 fresh random bytes. Header values that come from
// the user lose every CR, LF, double quote and backslash in the PGP/MIME layouts, and every CR
// and LF in the plain one, so no value can start a header of its own. Every layout carries
// "Message-ID: <{32 hex digits}@{the sender's domain}>" (new_message_id), so replies thread to
// the copy the sender keeps; no Bcc or other header is written beyond From, To, Cc (when there
// are any), Subject, Date, Message-ID and MIME-Version. Pure functions: no state, no store, no
// network; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace quillmere::mail::smtp {

struct OutgoingAttachment {
  std::string filename;
  std::string content_type;  // as the interface sent it
  base::Bytes bytes;
};

using Addresses = std::vector<std::string>;

// Removes every carriage return, line feed, double quote and backslash.
std::string clean_header_value(std::string_view text);
// Every line feed becomes CR LF; carriage returns already there stay.
std::string to_crlf(std::string_view text);
// 24 lower-case hexadecimal digits from 12 random bytes.
std::string new_boundary();
// The current local time as RFC 2822 date-time with its numeric offset, English names
// ("Tue, 5 Mar 2024 09:04:05 +0100").
std::string rfc2822_now();
// "<{32 hex digits from 16 random bytes}@{domain}>": the domain of the sender's address, with
// only the characters a domain may have ("localhost" when nothing is left).
std::string new_message_id(std::string_view sender);

// The body entity: its MIME headers, a blank line and its content. An empty HTML body counts
// as none.
std::string build_body_part(std::string_view body, std::optional<std::string_view> html,
                            const std::vector<OutgoingAttachment>& attachments);

std::string build_encrypted_message(std::string_view from, const Addresses& to,
                                    const Addresses& cc, std::string_view subject,
                                    std::string_view armored);
std::string build_signed_message(std::string_view from, const Addresses& to, const Addresses& cc,
                                 std::string_view subject, std::string_view signed_part,
                                 std::string_view armored_signature);

// The plain layout. "add at least one recipient", "invalid From '{}': {}",
// "invalid recipient '{}': {}", "invalid Cc '{}': {}", "build message: {}".
Result<std::string> build_message(std::string_view from, const Addresses& to, const Addresses& cc,
                                  std::string_view subject, std::string_view body,
                                  std::optional<std::string_view> html,
                                  const std::vector<OutgoingAttachment>& attachments);

// A bare address (local part "@" domain, nothing else): the address, or the reason it is not
// one. The domain is a host name or an address literal in brackets.
Result<std::string> parse_bare_address(std::string_view text);

}  // namespace quillmere::mail::smtp
