/*
 * Builds outgoing mail as text in two ways. build_message parses the sender and each recipient,
 * assembles a GMime tree and lets GMime encode and write it, so bad input comes back as a failed
 * Result. The encrypted and signed builders join strings around an armored block they are given,
 * after header lines from header_block, and return plain strings. build_body_part makes an inner
 * MIME part in the same string style. Message-IDs and the joined boundaries come from fresh random
 * bytes, so equal input gives different text on each call.
 */
#include "mail/smtp/build.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/base64.hpp"
#include "base/glib.hpp"
#include "base/helpers.hpp"
#include "base/random.hpp"
#include "mail/mime/gmime.hpp"

namespace quillmere::mail::smtp {
namespace {

template <class T>
using Ref = base::GRef<T>;

// Unlike clean_header_value this keeps quotes and backslashes: build_message hands the result to
// GMime, which does its own quoting. Line breaks still have to go, as one left in a value could
// end its header line early.
std::string without_line_breaks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

// An empty list gives an empty string, which is why header_block tests cc before it writes a Cc
// line.
std::string joined(const Addresses& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += clean_header_value(list[i]);
  }
  return out;
}

// Stops after MIME-Version without the blank line that ends a header: the caller must add its
// Content-Type next and close the header itself.
std::string header_block(std::string_view from, const Addresses& to, const Addresses& cc,
                         std::string_view subject) {
  std::string h = "From: " + clean_header_value(from) + "\r\n";
  h += "To: " + joined(to) + "\r\n";
  if (!cc.empty()) h += "Cc: " + joined(cc) + "\r\n";
  h += "Subject: " + clean_header_value(subject) + "\r\n";
  h += "Date: " + rfc2822_now() + "\r\n";
  h += "Message-ID: " + new_message_id(from) + "\r\n";
  h += "MIME-Version: 1.0\r\n";
  return h;
}

// Lines hold 76 characters, the MIME limit, and the last one gets no CR LF, so the caller adds it.
// With 114 bytes the base64 text has 152 characters: two full lines with one break between them
// and no empty line after.
std::string base64_lines(const base::Bytes& bytes) {
  std::string b64 = base::base64_encode(bytes);
  std::string out;
  for (std::size_t i = 0; i < b64.size(); i += 76) {
    if (i) out += "\r\n";
    out.append(b64, i, 76);
  }
  return out;
}

// The boundary that follows must start on a line of its own, so a line end is added unless the
// block already has one. An empty block also gets one.
void append_armored(std::string& out, std::string_view armored) {
  out += armored;
  if (armored.empty() || armored.back() != '\n') out += "\r\n";
}

// A mailbox with an optional display name, as the plain layout's headers take it.
struct Mailbox {
  std::string name;
  std::string address;
};

// Line breaks go first, then GMime splits name from address, and parse_bare_address checks the
// address alone. Empty text, a list of two and a group all fail.
Result<Mailbox> parse_mailbox(std::string_view text) {
  init_gmime();
  std::string s = without_line_breaks(text);
  // A mailbox has colons only inside a quoted name, a comment or an address literal; a text of
  // many is groups inside groups, which GMime's parser would follow down until the stack ends.
  if (std::count(s.begin(), s.end(), ':') > 64) return fail("not a mailbox");
  InternetAddressList* raw = internet_address_list_parse(nullptr, s.c_str());
  if (!raw) return fail("no address");
  // From here the list is released on every return. The address and name pointers below belong to
  // it, so both are copied into strings before it goes.
  Ref<InternetAddressList> list(raw);
  if (internet_address_list_length(raw) != 1) return fail("not exactly one address");
  InternetAddress* a = internet_address_list_get_address(raw, 0);
  if (!INTERNET_ADDRESS_IS_MAILBOX(a)) return fail("a group, not a mailbox");
  const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
  // A missing address becomes an empty string, which parse_bare_address refuses.
  std::string address = addr ? addr : "";
  auto bare = parse_bare_address(address);
  if (!bare) return fail(std::move(bare.error()));
  const char* name = internet_address_get_name(a);
  return Mailbox{name ? name : "", address};
}

bool token_char(unsigned char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!token_char(c)) return false;
  return true;
}

// The attachment's content type when it reads as type/subtype (parameters allowed), else none.
std::optional<std::pair<std::string, std::string>> media_type(std::string_view text) {
  // Only the part before the first ';' is judged, and parameters are dropped from the result: "
  // Text/Plain ; x=1" gives "text" and "plain". A second '/' stays in the subtype and fails
  // is_token.
  std::string_view main = text.substr(0, text.find(';'));
  while (!main.empty() && (main.back() == ' ' || main.back() == '\t')) main.remove_suffix(1);
  while (!main.empty() && (main.front() == ' ' || main.front() == '\t')) main.remove_prefix(1);
  std::size_t slash = main.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view type = main.substr(0, slash), sub = main.substr(slash + 1);
  if (!is_token(type) || !is_token(sub)) return std::nullopt;
  // Looks at the whole text, so a line break inside the dropped parameters refuses the type too.
  for (char c : text)
    if (c == '\r' || c == '\n') return std::nullopt;
  return std::pair{base::ascii_lower(type), base::ascii_lower(sub)};
}

// The text must be set before the encoding is chosen, because GMime scans the content to find one
// that fits 7-bit transport. The caller owns the returned object.
GMimeObject* text_part(const char* subtype, std::string_view text) {
  GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
  std::string s(text);
  g_mime_text_part_set_text(part, s.c_str());
  g_mime_text_part_set_charset(part, "utf-8");
  GMimeContentEncoding best =
      g_mime_part_get_best_content_encoding(GMIME_PART(part), GMIME_ENCODING_CONSTRAINT_7BIT);
  g_mime_part_set_content_encoding(GMIME_PART(part), best);
  return GMIME_OBJECT(part);
}

}  // namespace

// Quotes and backslashes go as well as line breaks because build_body_part puts the result between
// quotes, as in name="...", where either would end or alter the quoted value.
std::string clean_header_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n' && c != '"' && c != '\\') out.push_back(c);
  return out;
}

// Puts a CR before each LF, so the text is taken to have bare LF line ends.
std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Gives 24 hex digits. Nothing compares them with the content they separate; their randomness
// alone keeps the two apart.
std::string new_boundary() { return base::hex_encode(base::random_bytes(12)); }

std::string new_message_id(std::string_view sender) {
  std::size_t at = sender.rfind('@');
  std::string domain;
  if (at != std::string_view::npos)
    for (char c : sender.substr(at + 1))
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '[' ||
          c == ']' || c == ':')
        domain.push_back(c);
  if (domain.empty()) domain = "localhost";
  return "<" + base::hex_encode(base::random_bytes(16)) + "@" + domain + ">";
}

// Day and month names come from fixed tables, since the header needs English names whatever the
// locale.
std::string rfc2822_now() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The sign is taken off before dividing, so that hours and minutes both print as positive
  // numbers: -12600 seconds is -210 minutes, giving '-', 3 and 30, printed "-0330".
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec, sign, off / 60, off % 60);
  return buf;
}

// The result starts with its own Content-Type header, so it can stand as a part inside another
// multipart. Body and HTML are copied unchanged under an 8bit label, so their line ends must
// already be CR LF.
std::string build_body_part(std::string_view body, std::optional<std::string_view> html,
                            const std::vector<OutgoingAttachment>& attachments) {
  const std::string kPlainHead =
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  std::string inner;
  if (html && !html->empty()) {
    const std::string b = new_boundary();
    // Plain text comes before HTML because multipart/alternative lists its versions from simplest
    // to richest, and readers prefer the last one they can show.
    inner = "Content-Type: multipart/alternative; boundary=\"" + b + "\"\r\n\r\n--" + b +
            "\r\n" + kPlainHead;
    inner += body;
    inner += "\r\n--" + b +
             "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: "
             "8bit\r\n\r\n";
    inner += *html;
    inner += "\r\n--" + b + "--\r\n";
  } else {
    inner = kPlainHead;
    inner += body;
  }
  if (attachments.empty()) return inner;

  const std::string m = new_boundary();
  std::string out = "Content-Type: multipart/mixed; boundary=\"" + m + "\"\r\n\r\n--" + m + "\r\n";
  // The inner part goes in with its headers and becomes the first part of the mixed one. Its
  // boundary, if it has one, differs from this one, so the two levels cannot be confused.
  out += inner;
  out += "\r\n";
  for (const auto& a : attachments) {
    const std::string name = clean_header_value(a.filename);
    out += "--" + m + "\r\nContent-Type: " + clean_header_value(a.content_type) + "; name=\"" +
           name + "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
           "filename=\"" + name + "\"\r\n\r\n";
    out += base64_lines(a.bytes);
    out += "\r\n";
  }
  out += "--" + m + "--\r\n";
  return out;
}

std::string build_encrypted_message(std::string_view from, const Addresses& to,
                                    const Addresses& cc, std::string_view subject,
                                    std::string_view armored) {
  const std::string b = new_boundary();
  std::string out = header_block(from, to, cc, subject);
  // RFC 3156 asks for exactly two parts in this order: the version part, then the armored data.
  out += "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"" +
         b + "\"\r\n\r\n";
  out += "This is an OpenPGP/MIME encrypted message (RFC 3156).\r\n";
  out += "--" + b +
         "\r\nContent-Type: application/pgp-encrypted\r\nContent-Description: PGP/MIME version "
         "identification\r\n\r\nVersion: 1\r\n";
  out += "--" + b +
         "\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
         "Content-Description: OpenPGP encrypted message\r\n"
         "Content-Disposition: inline; filename=\"encrypted.asc\"\r\n\r\n";
  append_armored(out, armored);
  out += "--" + b + "--\r\n";
  return out;
}

// The signature covers signed_part byte for byte, its headers included, so the caller must pass
// the very text that was signed. The fixed micalg means that the signature must have been made
// with SHA-512.
std::string build_signed_message(std::string_view from, const Addresses& to, const Addresses& cc,
                                 std::string_view subject, std::string_view signed_part,
                                 std::string_view armored_signature) {
  const std::string b = new_boundary();
  std::string out = header_block(from, to, cc, subject);
  out += "Content-Type: multipart/signed; micalg=\"pgp-sha512\"; "
         "protocol=\"application/pgp-signature\"; boundary=\"" + b + "\"\r\n\r\n";
  out += "This is an OpenPGP/MIME signed message (RFC 3156).\r\n";
  out += "--" + b + "\r\n";
  out += signed_part;
  // This leading CR LF belongs to the boundary under MIME rules, not to the signed part, so it
  // does not disturb the signature.
  out += "\r\n--" + b +
         "\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
         "Content-Description: OpenPGP digital signature\r\n"
         "Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n";
  append_armored(out, armored_signature);
  out += "--" + b + "--\r\n";
  return out;
}

Result<std::string> build_message(std::string_view from, const Addresses& to, const Addresses& cc,
                                  std::string_view subject, std::string_view body,
                                  std::optional<std::string_view> html,
                                  const std::vector<OutgoingAttachment>& attachments) {
  if (to.empty()) return fail("add at least one recipient");
  init_gmime();
  Ref<GMimeMessage> msg(g_mime_message_new(TRUE));
  auto sender = parse_mailbox(from);
  if (!sender) return fail("invalid From '" + std::string(from) + "': " + sender.error().outer());
  g_mime_message_add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_FROM, sender->name.c_str(),
                             sender->address.c_str());
  const std::string subj = without_line_breaks(subject);
  g_mime_message_set_subject(msg.get(), subj.c_str(), "utf-8");
  // Stops at the first entry that does not parse and quotes it in the error, so no message is
  // built with a recipient left out.
  auto add = [&](const Addresses& list, GMimeAddressType type,
                 const char* what) -> Result<void> {
    for (const auto& entry : list) {
      auto m = parse_mailbox(entry);
      if (!m) return fail(std::string(what) + " '" + entry + "': " + m.error().outer());
      g_mime_message_add_mailbox(msg.get(), type, m->name.c_str(), m->address.c_str());
    }
    return {};
  };
  QM_TRY(add(to, GMIME_ADDRESS_TYPE_TO, "invalid recipient"));
  QM_TRY(add(cc, GMIME_ADDRESS_TYPE_CC, "invalid Cc"));

  // Kept in step with attachments by index. An entry is empty when the given type does not read as
  // type/subtype, and that attachment then goes out as application/octet-stream.
  std::vector<std::optional<std::pair<std::string, std::string>>> types;
  for (const auto& a : attachments) types.push_back(media_type(a.content_type));

  // The root grows outward: the text part, then an alternative around it if there is HTML, then a
  // mixed around that if there are attachments. Each multipart takes its own reference to what is
  // added, so resetting root afterwards does not free the inner part.
  Ref<GMimeObject> root(text_part("plain", body));
  if (html && !html->empty()) {
    Ref<GMimeMultipart> alt(g_mime_multipart_new_with_subtype("alternative"));
    g_mime_multipart_add(alt.get(), root.get());
    Ref<GMimeObject> h(text_part("html", *html));
    g_mime_multipart_add(alt.get(), h.get());
    root.reset(GMIME_OBJECT(alt.release()));
  }
  if (!attachments.empty()) {
    Ref<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), root.get());
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      const auto& a = attachments[i];
      const auto& t = types[i];
      Ref<GMimePart> part(g_mime_part_new_with_type(t ? t->first.c_str() : "application",
                                                    t ? t->second.c_str() : "octet-stream"));
      Ref<GMimeStream> mem(g_mime_stream_mem_new_with_buffer(
          reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()));
      // DEFAULT says that the bytes in the stream are not encoded yet; the BASE64 set on the part
      // below tells GMime how to encode them on writing.
      Ref<GMimeDataWrapper> content(
          g_mime_data_wrapper_new_with_stream(mem.get(), GMIME_CONTENT_ENCODING_DEFAULT));
      g_mime_part_set_content(part.get(), content.get());
      g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
      g_mime_object_set_disposition(GMIME_OBJECT(part.get()), "attachment");
      const std::string name = without_line_breaks(a.filename);
      if (!name.empty()) g_mime_part_set_filename(part.get(), name.c_str());
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
    }
    root.reset(GMIME_OBJECT(mixed.release()));
  }
  g_mime_message_set_mime_part(msg.get(), root.get());

  base::GTime now(g_date_time_new_now_local());
  if (!now) return fail("build message: the local time is unknown");
  g_mime_message_set_date(msg.get(), now.get());
  const std::string id = new_message_id(sender->address);
  g_mime_object_set_header(GMIME_OBJECT(msg.get()), "Message-ID", id.c_str(), nullptr);

  // Cloning null copies GMime's default options, so the CR LF setting applies to this write alone.
  GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  Ref<GMimeStream> out(g_mime_stream_mem_new());
  gssize n = g_mime_object_write_to_stream(GMIME_OBJECT(msg.get()), options, out.get());
  // Freed before the result is checked, so the failure return does not leak it.
  g_mime_format_options_free(options);
  if (n < 0) return fail("build message: writing the message failed");
  // The array belongs to the stream, so its bytes are copied into the returned string while the
  // stream still lives.
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// Takes an address without name or angle brackets and returns it unchanged. The last '@' splits
// it, and bytes from 0x80 up pass in both halves, so UTF-8 addresses are accepted.
Result<std::string> parse_bare_address(std::string_view text) {
  if (text.empty()) return fail("empty address");
  std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return fail("missing '@'");
  std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
  if (local.empty()) return fail("empty local part");
  if (domain.empty()) return fail("empty domain");
  for (unsigned char c : local)
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '(' || c == ')' || c == ',' ||
        c == ';' || c == '\\' || c == '"' || c == '[' || c == ']')
      return fail("invalid character in local part");
  if (domain.front() == '[') {
    // The shortest literal is one character between brackets, so "[]" fails on its size.
    if (domain.back() != ']' || domain.size() < 3) return fail("invalid address literal");
    for (char c : domain.substr(1, domain.size() - 2))
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':'))
        return fail("invalid address literal");
    return std::string(text);
  }
  std::size_t start = 0;
  // The test is <= so that a trailing dot is caught: for "a.org." start reaches 6, the size, and
  // the empty last label fails. Without that dot, start ends one past the size and the loop stops.
  while (start <= domain.size()) {
    std::size_t end = domain.find('.', start);
    if (end == std::string_view::npos) end = domain.size();
    std::string_view label = domain.substr(start, end - start);
    if (label.empty() || label.size() > 63) return fail("invalid domain");
    if (label.front() == '-' || label.back() == '-') return fail("invalid domain");
    for (unsigned char c : label)
      if (!(std::isalnum(c) || c == '-' || c >= 0x80)) return fail("invalid domain");
    start = end + 1;
  }
  return std::string(text);
}

}  // namespace quillmere::mail::smtp
