#include "mail/mime/render.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <type_traits>

#include "base/glib.hpp"
#include "base/helpers.hpp"
#include "crypto/crypto.hpp"
#include "mail/mime/gmime.hpp"
#include "records/json.hpp"
#include "store/contacts.hpp"
#include "store/messages.hpp"

namespace quillmere::mail::mime {
namespace {

template <class T>
using Ref = base::GRef<T>;

std::string lossy(std::string_view s) { return records::lossy_utf8(s); }

// A message parsed by GMime straight from the caller's bytes: the memory stream reads them in
// place (it never writes, and does not own them), so a parse adds no copy of the message.
class Parsed {
 public:
  explicit Parsed(std::string_view bytes) {
    init_gmime();
    array_ = g_byte_array_new();
    array_->data = reinterpret_cast<guint8*>(const_cast<char*>(bytes.data()));
    array_->len = static_cast<guint>(bytes.size());
    stream_.reset(g_mime_stream_mem_new_with_byte_array(array_));
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream_.get()), FALSE);
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream_.get()));
    message_.reset(g_mime_parser_construct_message(parser.get(), nullptr));
  }
  ~Parsed() {
    message_.reset();
    stream_.reset();
    array_->data = nullptr;
    array_->len = 0;
    g_byte_array_free(array_, TRUE);
  }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  GMimeMessage* get() const { return message_.get(); }
  explicit operator bool() const { return message_.get() != nullptr; }

 private:
  GByteArray* array_ = nullptr;
  Ref<GMimeStream> stream_;
  Ref<GMimeMessage> message_;
};

bool iequals(const char* a, std::string_view b) {
  return a && base::ascii_iequals(std::string_view(a), b);
}

bool is_type(GMimeObject* o, std::string_view type, std::string_view subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  return ct && iequals(g_mime_content_type_get_media_type(ct), type) &&
         iequals(g_mime_content_type_get_media_subtype(ct), subtype);
}

// The part's encoded bytes where they stand in the parsed message (GMime's parts are windows
// on the parser's memory stream), or nothing when GMime holds them elsewhere.
std::optional<std::string_view> encoded_in_place(GMimeDataWrapper* content) {
  GMimeStream* s = g_mime_data_wrapper_get_stream(content);
  if (!s || !GMIME_IS_STREAM_MEM(s)) return std::nullopt;
  GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(s));
  if (!a) return std::nullopt;
  const gint64 len = a->len;
  const gint64 start = s->bound_start, end = s->bound_end < 0 ? len : s->bound_end;
  if (start < 0 || end < start || end > len) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(a->data) + start,
                          static_cast<std::size_t>(end - start));
}

// At most how many bytes Base64 text decodes to: three for every four bytes that are not line
// ends or blanks (the decoder skips those, and writes no more than that for any other bytes). The
// room is filled before it is decoded into, so the decoder's own bound (about the size of the
// encoded text) would keep a third more than a large attachment in memory.
std::size_t base64_decoded_bound(std::string_view in) {
  std::size_t kept = in.size();
  for (char c : in) kept -= c == '\r' || c == '\n' || c == ' ' || c == '\t';
  return kept / 4 * 3 + 3;
}

// Content that stands as it is sent: no transfer encoding to undo.
bool unencoded(GMimeContentEncoding encoding) {
  switch (encoding) {
    case GMIME_CONTENT_ENCODING_DEFAULT:
    case GMIME_CONTENT_ENCODING_7BIT:
    case GMIME_CONTENT_ENCODING_8BIT:
    case GMIME_CONTENT_ENCODING_BINARY: return true;
    default: return false;
  }
}

// The part's content with its transfer encoding undone, decoded straight into the container
// it is kept in (Bytes for an attachment, a string for a text body): one copy, no more.
template <class Out>
Out decoded(GMimePart* part) {
  Out out;
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return out;
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  if (auto in = encoded_in_place(content)) {
    if (unencoded(encoding)) {
      out.assign(in->begin(), in->end());
      return out;
    }
    switch (encoding) {
      case GMIME_CONTENT_ENCODING_BASE64:
      case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
      case GMIME_CONTENT_ENCODING_UUENCODE: {
        GMimeEncoding state;
        g_mime_encoding_init_decode(&state, encoding);
        const std::size_t room = encoding == GMIME_CONTENT_ENCODING_BASE64
                                     ? base64_decoded_bound(*in)
                                     : g_mime_encoding_outlen(&state, in->size());
        const auto decode = [&](char* to) {
          return g_mime_encoding_flush(&state, in->data(), in->size(), to);
        };
        if constexpr (std::is_same_v<Out, std::string>) {
          // A string's room is not filled first: what the decoder leaves unwritten of it (a
          // quoted-printable text is shorter than its encoding) is never touched.
          out.resize_and_overwrite(room, [&](char* to, std::size_t) { return decode(to); });
        } else {
          out.resize(room);
          out.resize(decode(reinterpret_cast<char*>(out.data())));
        }
        return out;
      }
      default: break;
    }
  }
  Ref<GMimeStream> mem(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(content, mem.get()) < 0) return out;
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  out.assign(array->data, array->data + array->len);
  return out;
}

Bytes decoded_content(GMimePart* part) { return decoded<Bytes>(part); }

// The content of a part without transfer encoding, where it stands in the parsed message.
std::optional<std::string_view> unencoded_in_place(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content || !unencoded(g_mime_data_wrapper_get_encoding(content))) return std::nullopt;
  return encoded_in_place(content);
}

// Where `bytes` stand in `source`, when they are in the caller's bytes themselves (not in a
// flattened copy of them).
std::optional<Stretch> stretch_in(std::string_view source, std::string_view bytes) {
  const std::less_equal<const char*> not_after;
  if (!not_after(source.data(), bytes.data()) ||
      !not_after(bytes.data() + bytes.size(), source.data() + source.size()))
    return std::nullopt;
  return Stretch{static_cast<std::size_t>(bytes.data() - source.data()), bytes.size()};
}

// Where the part's content stands in `source` when it is shown as it stands there: no transfer
// encoding, valid UTF-8 (no charset to convert from, nothing to repair), and in the source.
std::optional<Stretch> in_source(GMimePart* part, std::string_view source) {
  auto in = unencoded_in_place(part);
  if (!in || !records::valid_utf8(*in)) return std::nullopt;
  return stretch_in(source, *in);
}

// What is given a text's pieces in order; it answers whether it wants more (no more pieces are
// made once it does not: a reader of the text's start makes only the start).
using PieceTaker = std::function<bool(std::string_view)>;

// `bytes` converted by `cd` to UTF-8 and given to `each` in pieces of at most kConvertPiece
// bytes, each ending at the end of a character; false when they do not convert cleanly (then
// what was given is not the whole text). The converter is left reset.
constexpr std::size_t kConvertPiece = 1 << 20;
bool convert_pieces(iconv_t cd, std::string_view bytes, const PieceTaker& each) {
  std::string room(kConvertPiece, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  bool input_done = false, clean = true;
  for (;;) {
    char* at = room.data();
    std::size_t out_left = room.size();
    // The input first, then the sequence that ends the converter's state.
    const std::size_t rc = input_done ? iconv(cd, nullptr, nullptr, &at, &out_left)
                                      : iconv(cd, &in, &in_left, &at, &out_left);
    const auto wrote = static_cast<std::size_t>(at - room.data());
    const bool failed = rc == static_cast<std::size_t>(-1);
    const bool full = failed && errno == E2BIG && wrote > 0;
    if (failed && !full) {
      clean = false;
      break;
    }
    if (wrote > 0 && !each(std::string_view(room.data(), wrote))) break;
    if (full) continue;
    if (input_done) break;
    input_done = true;
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  return clean;
}

// The size of what `bytes` convert to by `cd` (up to a NUL, as a C string has it), when they
// convert cleanly to valid UTF-8; each piece ends at the end of a character, so the text is valid
// when each piece is.
std::optional<std::size_t> converted_size(iconv_t cd, std::string_view bytes) {
  std::size_t size = 0;
  bool ended = false, valid = true;
  // Read to the end whatever the NUL: the whole must convert cleanly.
  const bool clean = convert_pieces(cd, bytes, [&](std::string_view piece) {
    if (ended) return true;
    if (const auto nul = piece.find('\0'); nul != std::string_view::npos) {
      piece = piece.substr(0, nul);
      ended = true;
    }
    valid = valid && records::valid_utf8(piece);
    size += piece.size();
    return true;
  });
  if (!clean || !valid) return std::nullopt;
  return size;
}

GMimeContentEncoding encoding_of(Converted::From d) {
  return d == Converted::From::Base64 ? GMIME_CONTENT_ENCODING_BASE64
                                        : GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
}

// `bytes` with their transfer encoding undone, given to `each` a piece at a time (as the whole
// decoding gives them: the decoder keeps its state from one piece of input to the next).
void decode_pieces(Converted::From decode, std::string_view bytes, const PieceTaker& each) {
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, encoding_of(decode));
  std::string room(g_mime_encoding_outlen(&state, kConvertPiece), '\0');
  std::size_t at = 0;
  do {
    const std::string_view in = bytes.substr(at, kConvertPiece);
    at += in.size();
    const std::size_t n = at < bytes.size()
                              ? g_mime_encoding_step(&state, in.data(), in.size(), room.data())
                              : g_mime_encoding_flush(&state, in.data(), in.size(), room.data());
    if (n > 0 && !each(std::string_view(room.data(), n))) return;
  } while (at < bytes.size());
}

// Whether text given in pieces is valid UTF-8 as a whole: a character cut at a piece's end is
// checked once its rest has come.
class Utf8Pieces {
 public:
  void feed(std::string_view piece) {
    if (!valid_) return;
    if (!cut_.empty()) {
      const std::size_t take = std::min(piece.size(), length(cut_[0]) - cut_.size());
      cut_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (cut_.size() < length(cut_[0])) return;
      valid_ = records::valid_utf8(cut_);
      cut_.clear();
    }
    // A lead byte among the last three whose character goes on past the piece.
    std::size_t end = piece.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, piece.size()); ++back) {
      const auto c = static_cast<unsigned char>(piece[piece.size() - back]);
      if (c < 0x80) break;
      if (c >= 0xC0) {
        if (length(piece[piece.size() - back]) > back) end = piece.size() - back;
        break;
      }
    }
    cut_.assign(piece.substr(end));
    valid_ = valid_ && records::valid_utf8(piece.substr(0, end));
  }
  bool valid() const { return valid_ && cut_.empty(); }

 private:
  // The length of the character a lead byte starts (1 for a byte no character starts with, which
  // the check then refuses).
  static std::size_t length(char lead) {
    const auto c = static_cast<unsigned char>(lead);
    return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  }
  std::string cut_;
  bool valid_ = true;
};

// The size of what `bytes` decode to, when it is valid UTF-8.
std::optional<std::size_t> decoded_size(Converted::From decode, std::string_view bytes) {
  std::size_t size = 0;
  Utf8Pieces check;
  decode_pieces(decode, bytes, [&](std::string_view piece) {
    size += piece.size();
    check.feed(piece);
    return true;
  });
  if (!check.valid()) return std::nullopt;
  return size;
}

// `bytes` converted by `cd` to UTF-8 straight into the text (no buffer of the converter's own
// to copy it from), up to a NUL as a C string has it; nothing when they do not convert cleanly.
// The room is for the longest any character grows into; what it does not use is never touched.
std::optional<std::string> converted_in_place(iconv_t cd, std::string_view bytes) {
  std::string out;
  bool clean = false;
  out.resize_and_overwrite(4 * bytes.size() + 16, [&](char* p, std::size_t n) {
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size(), out_left = n;
    char* at = p;
    clean = iconv(cd, &in, &in_left, &at, &out_left) != static_cast<std::size_t>(-1) &&
            iconv(cd, nullptr, nullptr, &at, &out_left) != static_cast<std::size_t>(-1);
    return clean ? static_cast<std::size_t>(at - p) : 0;
  });
  if (!clean) return std::nullopt;
  if (auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  if (!records::valid_utf8(out)) return lossy(out);
  return out;
}

// A text part's content in UTF-8: its charset converted when the charset is known, the bytes
// as they are (invalid sequences repaired) when it is not. With a source, content that is shown
// as it stands there is named by its stretch instead (in_source). Content without transfer
// encoding is converted from where it stands, and a decoded copy goes before the converted
// text is copied, so that no more than the source and two texts are held at once.
struct PartText {
  std::string text;
  std::optional<Stretch> at;
  std::optional<Converted> converted;
};
enum class Convert : std::uint8_t { Now, WhenRead };
PartText part_text(GMimePart* part, std::optional<std::string_view> source,
                   Convert convert = Convert::Now) {
  if (source)
    if (auto at = in_source(part, *source)) return {{}, at, std::nullopt};
  // A large quoted-printable or Base64 text in the source that decodes to valid UTF-8 is decoded
  // as it is read.
  if (convert == Convert::WhenRead && source)
    if (GMimeDataWrapper* content = g_mime_part_get_content(part)) {
      const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
      const auto decode = encoding == GMIME_CONTENT_ENCODING_BASE64 ? Converted::From::Base64
                          : encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE
                              ? Converted::From::QuotedPrintable
                              : Converted::From::Charset;
      auto in = decode == Converted::From::Charset ? std::nullopt : encoded_in_place(content);
      if (in && in->size() >= store::kInPlaceBytes)
        if (auto at = stretch_in(*source, *in))
          if (auto size = decoded_size(decode, *in); size && *size > 0)
            return {{}, std::nullopt, Converted{*at, {}, *size, decode}};
    }
  std::string raw;
  std::string_view bytes;
  if (auto in = unencoded_in_place(part)) {
    bytes = *in;
  } else {
    raw = decoded<std::string>(part);
    bytes = raw;
  }
  if (records::valid_utf8(bytes))
    return {raw.empty() ? std::string(bytes) : std::move(raw), std::nullopt, std::nullopt};
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  if (charset) {
    const char* canon = g_mime_charset_canon_name(charset);
    if (canon && !iequals(canon, "utf-8")) {
      iconv_t cd = g_mime_iconv_open("UTF-8", canon);
      if (cd != reinterpret_cast<iconv_t>(-1)) {
        // A large text standing in the source is converted as it is read, when it converts as
        // cleanly as the whole conversion below must.
        if (convert == Convert::WhenRead && source && raw.empty() &&
            bytes.size() >= store::kInPlaceBytes)
          if (auto at = stretch_in(*source, bytes))
            if (auto size = converted_size(cd, bytes); size && *size > 0) {
              g_mime_iconv_close(cd);
              return {{}, std::nullopt, Converted{*at, canon, *size}};
            }
        auto text = converted_in_place(cd, bytes);
        // What does not convert cleanly takes the library's own way of skipping what it cannot.
        if (!text) {
          iconv(cd, nullptr, nullptr, nullptr, nullptr);
          base::GText converted(g_mime_iconv_strndup(cd, bytes.data(), bytes.size()));
          if (converted) text = lossy(converted.get());
        }
        g_mime_iconv_close(cd);
        if (text) {
          std::string().swap(raw);
          return {std::move(*text), std::nullopt, std::nullopt};
        }
      }
    }
  }
  return {lossy(bytes), std::nullopt, std::nullopt};
}

enum class Leaf { Text, Html, Binary, Message, Multipart };

struct Entry {
  GMimeObject* object;
  Leaf kind;
};

struct Walk {
  std::vector<Entry> attachments;
  GMimePart* text = nullptr;
  GMimePart* html = nullptr;
  bool too_deep = false;
};

bool disposition_is(GMimeObject* o, std::string_view want) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(o);
  return d && iequals(g_mime_content_disposition_get_disposition(d), want);
}

// The parts in order: the first inline text/plain is the text body, the first inline
// text/html the HTML body; in a multipart/alternative only the first text and the first HTML
// alternative count and the others are dropped; every other part is an attachment.
void walk(GMimeObject* o, int depth, bool in_alternative, Walk& w) {
  if (depth > kMaxNesting) {
    w.too_deep = true;
    return;
  }
  if (GMIME_IS_MULTIPART(o)) {
    GMimeMultipart* mp = GMIME_MULTIPART(o);
    bool alternative = is_type(o, "multipart", "alternative");
    int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n && !w.too_deep; ++i)
      walk(g_mime_multipart_get_part(mp, i), depth + 1, alternative, w);
    return;
  }
  if (GMIME_IS_MESSAGE_PART(o)) {
    w.attachments.push_back({o, Leaf::Message});
    return;
  }
  if (!GMIME_IS_PART(o)) return;
  GMimePart* part = GMIME_PART(o);
  bool attachment = disposition_is(o, "attachment");
  if (!attachment && is_type(o, "text", "plain")) {
    if (!w.text) {
      w.text = part;
      return;
    }
    if (in_alternative) return;
    w.attachments.push_back({o, Leaf::Text});
    return;
  }
  if (!attachment && is_type(o, "text", "html")) {
    if (!w.html) {
      w.html = part;
      return;
    }
    if (in_alternative) return;
    w.attachments.push_back({o, Leaf::Html});
    return;
  }
  w.attachments.push_back({o, is_type(o, "text", "html")    ? Leaf::Html
                              : is_type(o, "text", "plain") ? Leaf::Text
                                                            : Leaf::Binary});
}

// The length of the white space (an ASCII or a Unicode space) that `rest` starts with, or 0.
std::size_t space_len(std::string_view rest) {
  const auto c = static_cast<unsigned char>(rest[0]);
  if (c == ' ' || (c >= 9 && c <= 13)) return 1;
  for (std::string_view u : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                             "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"})
    if (rest.starts_with(u)) return u.size();
  if (rest.size() >= 3 && rest.substr(0, 2) == "\xE2\x80" &&
      static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8A)
    return 3;
  return 0;
}

// What stands outside the tags, with each run of white space between pieces made one blank,
// given to `each` a piece of up to kConvertPiece bytes at a time; answers its size (of what was
// given, when `each` wanted no more before the end). The HTML is
// read once: runs of plain text and tags whole, and at a byte that may start white space, with
// the next three bytes of the text in sight (a Unicode space may stand across a tag).
std::size_t html_text_pieces(std::string_view html, const PieceTaker& each) {
  std::string out;
  out.reserve(std::min(kConvertPiece, html.size()));
  std::size_t size = 0;
  bool more = true;
  const auto give = [&] {
    size += out.size();
    more = each(out);
    out.clear();
  };
  const auto put = [&](char c) {
    out.push_back(c);
    if (out.size() == kConvertPiece) give();
  };
  std::size_t in = 0;
  bool skipping = false;
  char ahead[3];
  std::size_t seen = 0;
  const auto fill = [&](std::size_t want) {
    while (seen < want && in < html.size()) {
      const char c = html[in++];
      if (c == '<') skipping = true;
      else if (c == '>') skipping = false;
      else if (!skipping) ahead[seen++] = c;
    }
  };
  const auto drop = [&](std::size_t n) {
    for (std::size_t i = n; i < seen; ++i) ahead[i - n] = ahead[i];
    seen -= n;
  };
  // Bytes that are no tag's end or start and start no white space: a run of them outside a
  // tag, with nothing in sight before it, is taken whole.
  const auto plain = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c != '<' && c != '>' && c != ' ' && (c < 9 || c > 13) && c != 0xC2 && c != 0xE1 &&
           c != 0xE2 && c != 0xE3;
  };
  const auto put_run = [&](std::string_view run) {
    while (!run.empty() && more) {
      const std::size_t n = std::min(run.size(), kConvertPiece - out.size());
      out.append(run.substr(0, n));
      run.remove_prefix(n);
      if (out.size() == kConvertPiece) give();
    }
  };
  // A run of white space is a blank only once something has been written and more follows.
  bool written = false, pending_space = false;
  while (more) {
    if (seen == 0 && skipping) {
      // Up to the tag's end.
      const void* end = std::memchr(html.data() + in, '>', html.size() - in);
      in = end ? static_cast<std::size_t>(static_cast<const char*>(end) - html.data()) : html.size();
    } else if (seen == 0) {
      std::size_t end = in;
      while (end < html.size() && plain(html[end])) ++end;
      if (end > in) {
        if (pending_space) put(' ');
        pending_space = false;
        put_run(html.substr(in, end - in));
        written = true;
        in = end;
      }
    }
    fill(1);
    if (seen == 0) break;
    // Only a Unicode space takes more than its first byte to know.
    if (!plain(ahead[0]) && static_cast<unsigned char>(ahead[0]) >= 0x80) fill(3);
    if (const std::size_t n = space_len(std::string_view(ahead, seen))) {
      pending_space = written;
      drop(n);
      continue;
    }
    if (pending_space) put(' ');
    pending_space = false;
    put(ahead[0]);
    written = true;
    drop(1);
  }
  if (!out.empty() && more) give();
  return size;
}

// The same as one string (its room: at most the body's size, which the text never passes).
std::string html_to_text(std::string_view html) {
  std::string text;
  text.reserve(html.size());
  html_text_pieces(html, [&](std::string_view piece) {
    text += piece;
    return true;
  });
  return text;
}

RenderedAttachment attachment_of(GMimeObject* o, Bytes content) {
  RenderedAttachment a;
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(o);
  const char* filename = d ? g_mime_content_disposition_get_parameter(d, "filename") : nullptr;
  bool has_type = g_mime_object_get_header(o, "Content-Type") != nullptr;
  if (!filename && has_type) filename = g_mime_object_get_content_type_parameter(o, "name");
  // The sender's name without its folders or control characters.
  a.filename = filename ? base::safe_file_name(lossy(filename)) : "attachment";
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  if (!has_type || !ct) {
    a.mime = "application/octet-stream";
  } else {
    const char* type = g_mime_content_type_get_media_type(ct);
    const char* sub = g_mime_content_type_get_media_subtype(ct);
    a.mime = lossy(type ? type : "");
    if (sub && *sub) a.mime += "/" + lossy(sub);
  }
  a.bytes = std::move(content);
  return a;
}

std::vector<RenderedAttachment> attachments_of(const Walk& w) {
  std::vector<RenderedAttachment> out;
  for (const Entry& e : w.attachments) {
    if (e.kind == Leaf::Message || e.kind == Leaf::Multipart) continue;
    const char* cid = g_mime_object_get_content_id(e.object);
    if (cid && disposition_is(e.object, "inline")) continue;
    Bytes content = decoded_content(GMIME_PART(e.object));
    if (content.empty()) continue;
    out.push_back(attachment_of(e.object, std::move(content)));
  }
  return out;
}

GMimeObject* find_signature_part(const Walk& w) {
  for (const Entry& e : w.attachments)
    if (e.kind == Leaf::Binary && is_type(e.object, "application", "pgp-signature"))
      return e.object;
  return nullptr;
}

std::string_view as_text(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

crypto::ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Whether a delimiter line ends at `at`: optional blanks (transport padding), then CR LF.
bool delimiter_line_ends(std::string_view bytes, std::size_t at) {
  while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t')) ++at;
  return bytes.substr(at).starts_with("\r\n");
}

// A multipart/signed message taken apart with one parse: the signed bytes exactly as they
// stand, the signature's content, and the signature part as an attachment.
struct SignedParts {
  std::string_view content;  // within the bytes taken apart
  Bytes signature;
  std::optional<RenderedAttachment> signature_file;
};

std::optional<SignedParts> signed_parts(std::string_view bytes) {
  Checked checked = check_before_parse(bytes);
  if (checked.refusal != Refusal::None || !checked.top_signed) return std::nullopt;
  Parsed m(checked.bytes(bytes));
  GMimeObject* top = m ? g_mime_message_get_mime_part(m.get()) : nullptr;
  if (!top || !is_type(top, "multipart", "signed")) return std::nullopt;
  const char* boundary = g_mime_object_get_content_type_parameter(top, "boundary");
  if (!boundary) return std::nullopt;
  Walk w;
  walk(top, 0, false, w);
  if (w.too_deep) return std::nullopt;
  GMimeObject* sig = find_signature_part(w);
  if (!sig) return std::nullopt;
  auto content = extract_signed_part(bytes, boundary);
  if (!content) return std::nullopt;
  SignedParts out{*content, decoded_content(GMIME_PART(sig)), std::nullopt};
  if (!out.signature.empty()) out.signature_file = attachment_of(sig, out.signature);
  return out;
}

struct Verified {
  SigVerdict sig = SigVerdict::None;
  std::string_view signed_content;  // within the bytes verified
  std::optional<RenderedAttachment> signature;
};

Verified verify(std::string_view bytes, const std::vector<std::string>& keys) {
  Verified v;
  if (keys.empty()) return v;
  auto split = signed_parts(bytes);
  if (!split) return v;
  if (!crypto::verify_detached(as_bytes(split->content), split->signature, keys)) return v;
  v.sig = SigVerdict::Good;
  v.signed_content = split->content;
  v.signature = std::move(split->signature_file);
  return v;
}

// Rendering of a message whose signature may have verified: with "good", what is shown is
// the signed entity alone (and the signature file), so no unsigned text sits under the verdict.
// A body left in the source is named by its stretch of `bytes`.
void render_checked(std::string_view bytes, const std::vector<std::string>& keys,
                    RenderedMessage& out, bool keep_sig, Unencoded unencoded) {
  Verified v = verify(bytes, keys);
  const std::string_view shown = v.sig == SigVerdict::Good ? v.signed_content : bytes;
  RenderedBody body = render_mime_message(shown, unencoded);
  if (v.signature) body.attachments.push_back(std::move(*v.signature));
  const auto from_bytes = [&](std::optional<Stretch> at) {
    if (at) at->offset += static_cast<std::size_t>(shown.data() - bytes.data());
    return at;
  };
  out.text = std::move(body.text);
  out.html = std::move(body.html);
  out.text_at = from_bytes(body.text_at);
  out.html_at = from_bytes(body.html_at);
  out.text_converted = std::move(body.text_converted);
  if (out.text_converted)
    out.text_converted->at = *from_bytes(out.text_converted->at);
  out.attachments = std::move(body.attachments);
  if (!keep_sig) out.sig = v.sig;
}

// The store's RFC 3339 UTC form ("2024-01-01T10:00:00+00:00"), as the IMAP refresh writes it.
// Formatted by GLib: any year the header can name (1 to 9999) fits, none overflows a clock.
std::string rfc3339_utc(GDateTime* dt) {
  base::GTime utc(g_date_time_to_utc(dt));
  if (!utc) return {};
  base::GText text(g_date_time_format(utc.get(), "%Y-%m-%dT%H:%M:%S+00:00"));
  return text ? std::string(text.get()) : std::string();
}

// Every mailbox of the list in order, groups flattened; a walk with its own stack, so no
// nesting of groups can exhaust the thread's.
void add_addresses(InternetAddressList* list, std::vector<MailAddress>& out) {
  if (!list) return;
  std::vector<std::pair<InternetAddressList*, int>> stack{{list, 0}};
  while (!stack.empty()) {
    auto& [current, next] = stack.back();
    if (next >= internet_address_list_length(current)) {
      stack.pop_back();
      continue;
    }
    InternetAddress* a = internet_address_list_get_address(current, next++);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a));
      if (members) stack.emplace_back(members, 0);
      continue;
    }
    const char* email = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
    if (!email || !*email) continue;
    MailAddress m{lossy(email), std::nullopt};
    const char* name = internet_address_get_name(a);
    if (name && *name) m.name = lossy(name);
    out.push_back(std::move(m));
  }
}

}  // namespace

std::optional<std::string> extract_armored_message(std::string_view raw) {
  static constexpr std::string_view kBegin = "-----BEGIN PGP MESSAGE-----";
  static constexpr std::string_view kEnd = "-----END PGP MESSAGE-----";
  // The markers are ASCII, which the repair of invalid sequences never touches: they stand at
  // the same places in the raw bytes, and only the block itself is repaired (no copy of the
  // whole message).
  std::size_t begin = raw.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  std::size_t end = raw.find(kEnd, begin);
  if (end == std::string_view::npos) return std::nullopt;
  return lossy(raw.substr(begin, end + kEnd.size() - begin));
}

bool looks_like_mime(std::string_view text) {
  std::size_t pos = 0;
  for (int line = 0; line < 25 && pos <= text.size(); ++line) {
    std::size_t nl = text.find('\n', pos);
    std::string_view l = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (l.size() >= 13 && (base::ascii_iequals(l.substr(0, 13), "content-type:") ||
                           base::ascii_iequals(l.substr(0, 13), "mime-version:")))
      return true;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

void text_pieces(const ShownBody& shown, std::string_view source,
                 const std::function<void(std::string_view)>& each, std::size_t limit) {
  if (!shown.text_converted) {
    const std::string_view text = shown.text_in(source).substr(0, limit);
    if (!text.empty()) each(text);
    return;
  }
  const Converted& c = *shown.text_converted;
  const std::string_view bytes = source.substr(c.at.offset, c.at.length);
  std::size_t left = std::min(limit, c.size);
  if (left == 0) return;
  const auto limited = [&](std::string_view piece) {
    piece = piece.substr(0, left);
    left -= piece.size();
    if (!piece.empty()) each(piece);
    return left > 0;
  };
  switch (c.from) {
    case Converted::From::QuotedPrintable:
    case Converted::From::Base64: decode_pieces(c.from, bytes, limited); return;
    case Converted::From::Html: html_text_pieces(bytes, limited); return;
    case Converted::From::Charset: break;
  }
  init_gmime();
  iconv_t cd = g_mime_iconv_open("UTF-8", c.charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return;
  convert_pieces(cd, bytes, limited);
  g_mime_iconv_close(cd);
}

std::string text_of(const ShownBody& shown, std::string_view source, std::size_t limit) {
  std::string out;
  out.reserve(std::min(limit, shown.text_size()));
  text_pieces(shown, source, [&](std::string_view piece) { out += piece; }, limit);
  return out;
}

std::string take_text(std::string source, ShownBody& shown) {
  if (shown.text_converted) {
    std::string text = text_of(shown, source);
    shown.text_converted.reset();
    return text;
  }
  if (!shown.text_at) return std::move(shown.text);
  const Stretch at = *shown.text_at;
  shown.text_at.reset();
  // A text much shorter than its source (beside a large attachment) is copied, so that the
  // source's room goes.
  if (at.length < source.size() / 2)
    return std::string(std::string_view(source).substr(at.offset, at.length));
  source.resize(at.offset + at.length);
  source.erase(0, at.offset);
  return source;
}

RenderedBody render_mime_message(std::string_view bytes, Unencoded unencoded) {
  RenderedBody out;
  Checked checked = check_before_parse(bytes);
  if (checked.refusal != Refusal::None) {
    out.text = std::string(checked.refusal == Refusal::TooDeep ? kTooDeep : kHeaderTooLarge);
    return out;
  }
  Parsed m(checked.bytes(bytes));
  GMimeObject* top = m ? g_mime_message_get_mime_part(m.get()) : nullptr;
  if (!top) {
    out.text = lossy(bytes);
    return out;
  }
  Walk w;
  walk(top, 0, false, w);
  if (w.too_deep) {
    out.text = std::string(kTooDeep);
    return out;
  }
  const auto source = unencoded == Unencoded::LeftInSource ? std::optional(bytes) : std::nullopt;
  if (w.html) {
    PartText html = part_text(w.html, source);
    if (html.at) out.html_at = html.at;
    else out.html = std::move(html.text);
  }
  if (w.text) {
    PartText text = part_text(w.text, source, Convert::WhenRead);
    out.text = std::move(text.text);
    out.text_at = text.at;
    out.text_converted = std::move(text.converted);
  } else if (w.html) {
    // A large HTML body's text is made from it as it is read, when the body stands in the source.
    const std::string_view html = *out.html_in(bytes);
    const std::size_t size = out.html_at && html.size() >= store::kInPlaceBytes
                                 ? html_text_pieces(html, [](std::string_view) { return true; })
                                 : 0;
    if (size > 0) out.text_converted = Converted{*out.html_at, {}, size, Converted::From::Html};
    else out.text = html_to_text(html);
  } else {
    out.text = std::string(kNoReadableText);
  }
  out.attachments = attachments_of(w);
  return out;
}

std::optional<std::string_view> extract_signed_part(std::string_view bytes,
                                                    std::string_view boundary) {
  // The body starts after the header block; a delimiter counts only at the start of a line and
  // followed by nothing but padding, as the parser reads it, so a boundary text in a header or
  // inside a line cannot move the signed range away from the part that is shown.
  std::size_t body = bytes.find("\r\n\r\n");
  if (body == std::string_view::npos) return std::nullopt;
  body += 4;
  const std::string delimiter = "--" + std::string(boundary);
  std::size_t at = body;
  std::size_t start = std::string_view::npos;
  while ((at = bytes.find(delimiter, at)) != std::string_view::npos) {
    bool line_start = at == body || bytes[at - 1] == '\n';
    if (line_start && delimiter_line_ends(bytes, at + delimiter.size())) {
      start = bytes.find("\r\n", at + delimiter.size()) + 2;
      break;
    }
    at += delimiter.size();
  }
  if (start == std::string_view::npos) return std::nullopt;
  const std::string closing = "\r\n" + delimiter;
  at = start;
  while ((at = bytes.find(closing, at)) != std::string_view::npos) {
    std::size_t after = at + closing.size();
    if (bytes.substr(after).starts_with("--") || delimiter_line_ends(bytes, after))
      return bytes.substr(start, at - start);
    at = after;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> split_multipart_signed(std::string_view bytes) {
  auto parts = signed_parts(bytes);
  if (!parts) return std::nullopt;
  return std::pair{std::string(parts->content), std::string(as_text(parts->signature))};
}

SigVerdict verify_pgp_mime_signature(std::string_view bytes,
                                     const std::vector<std::string>& sender_keys) {
  return verify(bytes, sender_keys).sig;
}

std::size_t incoming_limit_mib(std::size_t armored_size) {
  const std::size_t mib = (armored_size + (1u << 20) - 1) >> 20;
  return std::clamp<std::size_t>(8 * mib, kIncomingLimitMib, crypto::kMaxPlaintext >> 20);
}

OpenedMessage open_incoming_message(std::string_view raw, const crypto::UnlockedKey& key,
                                    const std::vector<std::string>& signer_keys) {
  OpenedMessage out;
  auto block = extract_armored_message(raw);
  if (!block) return out;
  out.encrypted = true;
  // The plaintext as decrypted, line ends untouched, so a signed entity inside it can be
  // checked over its exact bytes.
  auto decrypted =
      crypto::decrypt_and_verify_within(key, crypto::decryption_key_list(key), as_bytes(*block),
                                        signer_keys, incoming_limit_mib(block->size()));
  if (!decrypted) {
    // A plaintext refused for its size says so; any other failure is the key's notice.
    std::string why = base::error_text(decrypted.error());
    out.notice = why.starts_with("decrypted output exceeds ") ? std::move(why)
                                                              : std::string(kUndecryptableNotice);
    return out;
  }
  out.decrypted = std::move(*decrypted);
  return out;
}

RenderedMessage render_opened_message(std::string_view raw, OpenedMessage opened,
                                      const std::vector<std::string>& sender_keys,
                                      Unencoded unencoded) {
  RenderedMessage out;
  if (!opened.encrypted) {
    render_checked(raw, sender_keys, out, false, unencoded);
    return out;
  }
  out.encrypted = true;
  const crypto::Decrypted& decrypted = opened.decrypted;
  if (opened.notice || !records::valid_utf8(as_text(decrypted.plaintext))) {
    out.text = opened.notice ? std::move(*opened.notice) : std::string(kUndecryptableNotice);
    return out;
  }
  std::string_view plaintext = as_text(decrypted.plaintext);
  out.sig = decrypted.verdict;
  if (looks_like_mime(plaintext)) {
    // The plaintext goes when this returns: its bodies are copied.
    render_checked(plaintext, sender_keys, out, out.sig != SigVerdict::None, Unencoded::Copied);
    return out;
  }
  auto text = crypto::utf8_text(decrypted.plaintext);
  out.text = text ? std::move(*text) : lossy(plaintext);
  return out;
}

RenderedMessage render_incoming_message(std::string_view raw, const crypto::UnlockedKey& key,
                                        const std::vector<std::string>& signer_keys,
                                        const std::vector<std::string>& sender_keys,
                                        Unencoded unencoded) {
  return render_opened_message(raw, open_incoming_message(raw, key, signer_keys), sender_keys,
                               unencoded);
}

Result<std::vector<std::string>> sender_contact_keys(store::Connection& db,
                                                     std::string_view message_id) {
  std::vector<std::string> keys;
  auto email = QM_TRY(store::message_sender_email(db, message_id));
  if (!email) return keys;
  auto key = QM_TRY(store::contact_key_for_email(db, *email));
  if (key) keys.push_back(std::move(*key));
  return keys;
}

std::string decode_header_text(std::string_view raw) {
  std::string text = lossy(raw);
  if (text.find("=?") == std::string::npos) return text;
  init_gmime();
  base::GText decoded(g_mime_utils_header_decode_text(nullptr, text.c_str()));
  return decoded ? lossy(decoded.get()) : text;
}

MessageAddresses parse_message_addresses(std::string_view raw) {
  MessageAddresses out;
  Checked checked = check_before_parse(raw);
  if (checked.refusal == Refusal::HeaderTooLarge) return out;
  // The header block alone: the body says nothing here and is not parsed.
  Parsed m(checked.bytes(raw).substr(0, checked.header_end));
  if (!m) return out;
  std::vector<MailAddress> from;
  add_addresses(g_mime_message_get_from(m.get()), from);
  if (!from.empty()) {
    out.from_email = from.front().email;
    out.from_name = from.front().name;
  }
  add_addresses(g_mime_message_get_addresses(m.get(), GMIME_ADDRESS_TYPE_TO), out.to);
  add_addresses(g_mime_message_get_addresses(m.get(), GMIME_ADDRESS_TYPE_CC), out.cc);
  if (const char* subject = g_mime_message_get_subject(m.get())) out.subject = lossy(subject);
  if (GDateTime* date = g_mime_message_get_date(m.get())) out.date = rfc3339_utc(date);
  return out;
}

}  // namespace quillmere::mail::mime
