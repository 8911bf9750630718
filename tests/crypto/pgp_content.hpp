// OpenPGP content of a chosen shape for tests: packets, literal data and compressed data
// (deflate, optionally with bytes after the stream's end), to be sealed as the encrypted data of
// a message with crypto::detail::encrypt_packets. Link ZLIB::ZLIB.
//
//   Bytes content = deflated(literal(std::string(8 << 20, '\0')));
//   auto message = sealed_content(content, {cert});
#pragma once

#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/detail/data_packet.hpp"
#include "crypto/detail/packets.hpp"
#include "crypto/detail/rnp_util.hpp"

namespace quillmere::testing {

using base::Bytes;

// A new-format packet with a definite length.
inline Bytes packet(std::uint8_t tag, const Bytes& body) {
  Bytes out;
  crypto::detail::append_packet(out, tag, body);
  return out;
}

// A literal data packet (format "b", no name, date zero) of the given content.
inline Bytes literal(std::string_view content) {
  Bytes body{'b', 0, 0, 0, 0, 0};
  body.insert(body.end(), content.begin(), content.end());
  return packet(crypto::detail::tag::literal, body);
}

// A compressed data packet (deflate) of content, with `padding` after the stream's end.
inline Bytes deflated(const Bytes& content, const Bytes& padding = {}) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  Bytes body{1};  // deflate
  body.resize(1 + deflateBound(&z, static_cast<uLong>(content.size())));
  z.next_in = const_cast<Bytef*>(content.data());
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = body.data() + 1;
  z.avail_out = static_cast<uInt>(body.size() - 1);
  const int rc = deflate(&z, Z_FINISH);
  body.resize(1 + z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  body.insert(body.end(), padding.begin(), padding.end());
  return packet(8, body);
}

// A binary message to the recipients whose encrypted data holds exactly content.
inline Bytes sealed_content(const Bytes& content, const std::vector<std::string>& recipients) {
  const base::ByteView parts[] = {base::ByteView(content)};
  auto m = crypto::detail::encrypt_packets(parts, recipients);
  if (!m) throw std::runtime_error("encrypt packets: " + m.error().chain());
  return std::move(*m);
}

// The same, ASCII-armoured.
inline std::string armored_content(const Bytes& content,
                                   const std::vector<std::string>& recipients) {
  auto armored = crypto::detail::enarmor(sealed_content(content, recipients), "message");
  if (!armored) throw std::runtime_error("armour: " + armored.error().chain());
  return std::move(*armored);
}

}  // namespace quillmere::testing
