// OpenPGP packet framing: headers and body lengths (old and new format, partial bodies),
// packets written and read back, the session-key packets at the head of a message, literal
// data packets, and the fields inside packets (MPIs, subpackets, signature parts).
#include "crypto/detail/packets.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace quillmere::crypto::detail {

namespace {

// One decoded length field. The header and the length together give the distance from the field to
// whatever follows it. When partial is set, length covers one chunk of the body and another length
// field comes right after that chunk.
struct LengthField {
  std::size_t header = 0;  // bytes of the length field
  std::size_t length = 0;
  bool partial = false;
};

// A new-format length field at pos (also used for partial body chunks).
std::optional<LengthField> new_length(ByteView d, std::size_t pos) {
  if (pos >= d.size()) return std::nullopt;
  std::uint8_t o1 = d[pos];
  if (o1 < 192) return LengthField{1, o1, false};
  // Two-byte form, for 192 to 8383. The bytes 0xC1 0x08 give (193 - 192) * 256 + 8 + 192 = 456.
  if (o1 < 224) {
    if (pos + 1 >= d.size()) return std::nullopt;
    return LengthField{2, (static_cast<std::size_t>(o1 - 192) << 8) + d[pos + 1] + 192, false};
  }
  if (o1 == 255) {
    if (pos + 4 >= d.size()) return std::nullopt;
    std::size_t len = (static_cast<std::size_t>(d[pos + 1]) << 24) |
                      (static_cast<std::size_t>(d[pos + 2]) << 16) |
                      (static_cast<std::size_t>(d[pos + 3]) << 8) | d[pos + 4];
    return LengthField{5, len, false};
  }
  // What is left is 224 to 254, a partial chunk whose size is a power of two held in the low five
  // bits: 0xE9 gives 1 << 9 = 512 bytes.
  return LengthField{1, std::size_t{1} << (o1 & 0x1F), true};
}

}  // namespace

// There is no bounds check here: the caller must know that pos + 3 lies inside d.
std::uint32_t be32(ByteView d, std::size_t pos) {
  return (static_cast<std::uint32_t>(d[pos]) << 24) |
         (static_cast<std::uint32_t>(d[pos + 1]) << 16) |
         (static_cast<std::uint32_t>(d[pos + 2]) << 8) | d[pos + 3];
}

void put_be16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_be32(Bytes& out, std::uint64_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Leading zero bytes are dropped so that the bit count is exact: 00 01 FF is written as 00 09 01
// FF. An empty or all-zero value becomes the two count bytes 00 00 and nothing else.
void append_mpi(Bytes& out, ByteView value) {
  std::size_t i = 0;
  while (i < value.size() && value[i] == 0) ++i;
  ByteView v = value.subspan(i);
  std::size_t bits = 0;
  if (!v.empty()) {
    int top = 8;
    while (top > 0 && !(v[0] & (1u << (top - 1)))) --top;
    bits = (v.size() - 1) * 8 + static_cast<std::size_t>(top);
  }
  put_be16(out, bits);
  out.insert(out.end(), v.begin(), v.end());
}

// Returns the position just past the number, or nothing if it runs over the end. The bit count is
// rounded up to whole bytes, so 9 bits take 2 bytes and the result is pos + 4.
std::optional<std::size_t> skip_mpi(ByteView d, std::size_t pos) {
  if (pos + 2 > d.size()) return std::nullopt;
  std::size_t bits = (static_cast<std::size_t>(d[pos]) << 8) | d[pos + 1];
  std::size_t end = pos + 2 + (bits + 7) / 8;
  if (end > d.size()) return std::nullopt;
  return end;
}

std::optional<std::size_t> skip_len_prefixed(ByteView d, std::size_t pos) {
  if (pos >= d.size()) return std::nullopt;
  std::size_t end = pos + 1 + d[pos];
  if (end > d.size()) return std::nullopt;
  return end;
}

// Reads as far as the area is well formed and returns what it has by then, so a broken tail gives
// a shorter list and no error. The positions stored are relative to area, not to the packet around
// it.
std::vector<Subpacket> subpackets(ByteView area) {
  std::vector<Subpacket> out;
  std::size_t pos = 0;
  while (pos < area.size()) {
    auto lf = new_length(area, pos);
    // The length counts the type byte, so zero cannot be valid; letting it through would make
    // lf->length - 1 wrap round below.
    if (!lf || lf->partial || lf->length == 0) break;
    std::size_t start = pos + lf->header;
    if (start + lf->length > area.size()) break;
    // The top bit of the type byte is the critical flag and not part of the type, so it is masked
    // off.
    out.push_back({static_cast<std::uint8_t>(area[start] & 0x7F), start + 1, lf->length - 1});
    pos = start + lf->length;
  }
  return out;
}

// Records where the two subpacket areas lie without copying them. With hashed_len 10, the hashed
// area is bytes 6 to 15, the unhashed count sits at 16 and the unhashed area starts at 18.
std::optional<SigV4> parse_sig(ByteView body) {
  if (body.size() < 6 || body[0] != 4) return std::nullopt;
  SigV4 s;
  s.type = body[1];
  s.pk_algo = body[2];
  s.hash_algo = body[3];
  s.hashed_len = (static_cast<std::size_t>(body[4]) << 8) | body[5];
  s.hashed_start = 6;
  // The extra 2 keeps the unhashed count, read just below, inside the body.
  if (s.hashed_start + s.hashed_len + 2 > body.size()) return std::nullopt;
  std::size_t u = s.hashed_start + s.hashed_len;
  s.unhashed_len = (static_cast<std::size_t>(body[u]) << 8) | body[u + 1];
  s.unhashed_start = u + 2;
  if (s.unhashed_start + s.unhashed_len > body.size()) return std::nullopt;
  return s;
}

Bytes key_hash_prefix(ByteView public_body) {
  Bytes out{0x99};
  put_be16(out, public_body.size());
  out.insert(out.end(), public_body.begin(), public_body.end());
  return out;
}

// The reverse of new_length, in the shortest form that fits and never partial. For 456, v is 264,
// which gives 1 + 192 = 0xC1 and then 0x08.
void append_length(Bytes& out, std::size_t len) {
  if (len < 192) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else if (len < 8384) {
    std::size_t v = len - 192;
    out.push_back(static_cast<std::uint8_t>((v >> 8) + 192));
    out.push_back(static_cast<std::uint8_t>(v));
  } else {
    out.push_back(255);
    put_be32(out, len);
  }
}

const EVP_CIPHER* cfb_cipher(std::uint8_t algo) {
  static const CiphersById ciphers{{7, "AES-128-CFB"},      {8, "AES-192-CFB"},
                                   {9, "AES-256-CFB"},      {11, "CAMELLIA-128-CFB"},
                                   {12, "CAMELLIA-192-CFB"}, {13, "CAMELLIA-256-CFB"}};
  return ciphers[algo];
}

// The offsets in the result are absolute in d. For a partial packet body_len is not filled in,
// since the body lies in pieces; packet_body joins them.
std::optional<PacketRef> read_packet(ByteView d, std::size_t pos) {
  if (pos >= d.size()) return std::nullopt;
  std::uint8_t b = d[pos];
  if (!(b & 0x80)) return std::nullopt;
  PacketRef p;
  p.start = pos;
  if (b & 0x40) {
    p.tag = b & 0x3F;
    auto lf = new_length(d, pos + 1);
    if (!lf) return std::nullopt;
    p.first_body = pos + 1 + lf->header;
    if (!lf->partial) {
      p.body_len = lf->length;
      p.end = p.first_body + lf->length;
      if (p.end > d.size()) return std::nullopt;
      return p;
    }
    p.partial = true;
    // This may already point past the end of d; new_length then returns nothing and the packet is
    // refused.
    std::size_t at = p.first_body + lf->length;
    while (true) {
      auto next = new_length(d, at);
      if (!next) return std::nullopt;
      at += next->header + next->length;
      if (at > d.size()) return std::nullopt;
      // The first length that is not partial closes the body, even when it is zero.
      if (!next->partial) break;
    }
    p.end = at;
    return p;
  }
  p.tag = (b >> 2) & 0x0F;
  std::size_t lt = b & 3;
  std::size_t len = 0;
  std::size_t hdr = 0;
  // Old-format length type 3 carries no length at all: the packet takes everything up to the end
  // of the data.
  if (lt == 3) {
    p.first_body = pos + 1;
    p.body_len = d.size() - p.first_body;
    p.end = d.size();
    return p;
  }
  hdr = lt == 0 ? 1 : lt == 1 ? 2 : 4;
  if (pos + 1 + hdr > d.size()) return std::nullopt;
  for (std::size_t i = 0; i < hdr; ++i) len = (len << 8) | d[pos + 1 + i];
  p.first_body = pos + 1 + hdr;
  p.body_len = len;
  p.end = p.first_body + len;
  if (p.end > d.size()) return std::nullopt;
  return p;
}

// Needs the same d that read_packet was given, because the offsets are used without checking them
// again.
Bytes packet_body(ByteView d, const PacketRef& p) {
  if (!p.partial)
    return Bytes(d.begin() + static_cast<std::ptrdiff_t>(p.first_body),
                 d.begin() + static_cast<std::ptrdiff_t>(p.first_body + p.body_len));
  Bytes out;
  // The first piece's length field sits just before its body; read_packet checked them all.
  std::size_t at = p.start + 1;
  while (at < p.end) {
    auto lf = new_length(d, at);
    if (!lf) break;
    std::size_t body = at + lf->header;
    out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(body),
               d.begin() + static_cast<std::ptrdiff_t>(body + lf->length));
    at = body + lf->length;
    if (!lf->partial) break;
  }
  return out;
}

// All or nothing: one malformed packet fails the whole list, while empty data gives an empty list.
// Each packet ends past its start, so the loop moves on every time.
Result<std::vector<PacketRef>> split_packets(ByteView data) {
  std::vector<PacketRef> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto p = read_packet(data, pos);
    if (!p) return fail("malformed packet");
    out.push_back(*p);
    pos = p->end;
  }
  return out;
}

void append_packet(Bytes& out, std::uint8_t tag, ByteView body) {
  out.push_back(static_cast<std::uint8_t>(0xC0 | tag));
  append_length(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// The length written includes the type byte, as subpackets expects: a body of 4 bytes gets length
// 5.
void append_subpacket(Bytes& area, std::uint8_t type, ByteView body) {
  append_length(area, body.size() + 1);
  area.push_back(type);
  area.insert(area.end(), body.begin(), body.end());
}

// Hash id 2 is SHA-1, which gives 20 bytes. A failed digest comes back as an empty value, so
// callers have to check the size.
Bytes v4_fingerprint(ByteView public_body) {
  Bytes prefix = key_hash_prefix(public_body);
  std::array<ByteView, 1> parts{ByteView(prefix)};
  auto d = pgp_digest(2, parts);
  return d ? *d : Bytes{};
}

// Walks the algorithm's own fields to find where the public part ends. A secret key body begins
// with the same fields, so this also tells where its secret part starts.
Result<std::size_t> public_body_length(ByteView b) {
  if (b.size() < 6 || b[0] != 4) return fail("unsupported key version");
  std::size_t pos = 6;
  std::optional<std::size_t> at = pos;
  // Once a field does not fit, at is empty and later calls do nothing, so one check after the
  // switch is enough.
  auto mpis = [&](int n) {
    for (int i = 0; i < n && at; ++i) at = skip_mpi(b, *at);
  };
  switch (b[5]) {
    case 1:
    case 2:
    case 3:
      mpis(2);
      break;
    case 16:
      mpis(3);
      break;
    case 17:
      mpis(4);
      break;
    case 19:
    case 22:
      at = skip_len_prefixed(b, pos);
      mpis(1);
      break;
    case 18:
      at = skip_len_prefixed(b, pos);
      mpis(1);
      if (at) at = skip_len_prefixed(b, *at);
      break;
    default:
      return fail("unsupported key algorithm");
  }
  if (!at) return fail("malformed key");
  return *at;
}

// Can be called again with a longer prefix of the same message after NeedMore, because scan is
// cleared on entry. Ok means the first packet that is not a session key or marker packet was
// reached; its header byte is enough, its body need not have arrived.
EskStatus scan_esk(ByteView data, EskScan& scan) {
  scan = {};
  std::size_t pos = 0;
  while (true) {
    if (pos >= data.size()) return EskStatus::NeedMore;
    if (!(data[pos] & 0x80)) return EskStatus::Bad;
    std::uint8_t b = data[pos];
    std::uint8_t t = (b & 0x40) ? (b & 0x3F) : ((b >> 2) & 0x0F);
    if (t != tag::pkesk && t != tag::skesk && t != tag::marker) {
      scan.data_start = pos;
      scan.data_tag = t;
      return EskStatus::Ok;
    }
    auto p = read_packet(data, pos);
    // The header bit was checked above, so read_packet can only have failed by running out of
    // data.
    if (!p) return EskStatus::NeedMore;
    if (p->partial) return EskStatus::Bad;
    if (t == tag::pkesk) {
      EskScan::Pkesk k;
      k.start = p->start;
      k.end = p->end;
      // Ten bytes hold the version, the 8-byte key id and the algorithm. For other packets the
      // start and end are still recorded, but no key id.
      if (p->body_len >= 10 && data[p->first_body] == 3) {
        k.keyid_at = p->first_body + 1;
        k.keyid.assign(data.begin() + static_cast<std::ptrdiff_t>(k.keyid_at),
                       data.begin() + static_cast<std::ptrdiff_t>(k.keyid_at + 8));
      }
      scan.pkesks.push_back(std::move(k));
    }
    pos = p->end;
  }
}

Result<void> zero_pkesk_keyids(Bytes& message) {
  EskScan scan;
  if (scan_esk(message, scan) != EskStatus::Ok) return fail("malformed message");
  for (const auto& k : scan.pkesks) {
    // Zero stands for no key id recorded. A real one cannot be at offset 0, as a packet header and
    // the version byte come before it.
    if (k.keyid_at == 0) continue;
    std::fill_n(message.begin() + static_cast<std::ptrdiff_t>(k.keyid_at), 8, 0);
  }
  return {};
}

base::SecretBytes literal_packet(char format, ByteView data) {
  // Written once into a buffer of its final size, so no partial copy of the plaintext is freed.
  Bytes out;
  // At most 12 bytes go in front of the data: the tag, up to 5 length bytes, the format, the name
  // length and a 4-byte date. A smaller reserve could make the vector move and leave plaintext
  // behind.
  out.reserve(data.size() + 12);
  out.push_back(static_cast<std::uint8_t>(0xC0 | tag::literal));
  append_length(out, data.size() + 6);
  out.push_back(static_cast<std::uint8_t>(format));
  out.push_back(0);  // empty file name
  put_be32(out, 0);  // date zero
  out.insert(out.end(), data.begin(), data.end());
  base::SecretBytes result(out.data(), out.size());
  base::secure_wipe(out.data(), out.size());
  return result;
}

// Changes one byte in place, so no length in the stream moves. The packets that may stand before
// the literal data are one-pass signatures, signatures and markers; others are an error.
Result<void> set_literal_format(std::span<std::uint8_t> stream, char format) {
  std::size_t pos = 0;
  while (pos < stream.size()) {
    auto p = read_packet(stream, pos);
    if (!p) return fail("malformed packet");
    if (p->tag == tag::literal) {
      // A literal packet with an empty body at the very end has first_body equal to the stream
      // size, where there is no format byte to set.
      if (p->first_body >= stream.size()) return fail("malformed packet");
      stream[p->first_body] = static_cast<std::uint8_t>(format);
      return {};
    }
    if (p->tag != tag::one_pass && p->tag != tag::signature && p->tag != tag::marker)
      return fail("unexpected packet");
    pos = p->end;
  }
  return fail("no literal data");
}

}  // namespace quillmere::crypto::detail
