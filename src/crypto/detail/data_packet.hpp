// The integrity-protected encrypted data packet (version 1: CFB, then the modification detection
// code over the plaintext), read and written in one streaming pass on OpenSSL, with the packet
// grammar of the message inside checked on the way. Internal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/detail/session_key.hpp"

namespace quillmere::crypto::detail {

using base::Bytes;
using base::ByteView;

// Bytes read piece by piece: read answers 0 at the end (also after a failure, which the source
// tells in its own way).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(std::uint8_t* buf, std::size_t len) = 0;
};

// Bytes of a view, then nothing.
class ViewSource : public ByteSource {
 public:
  explicit ViewSource(ByteView v) : v_(v) {}
  std::size_t read(std::uint8_t* buf, std::size_t len) override;

 private:
  ByteView v_;
};

// The body of one packet, read from its source after the header: definite lengths, partial
// chunks (new format) and the open length of old-format packets, which runs to the end of the
// source. bad(): the source ended inside the body or a chunk header was malformed.
class PacketBody : public ByteSource {
 public:
  std::size_t read(std::uint8_t* buf, std::size_t len) override;
  bool bad() const { return bad_; }
  bool partial() const { return partial_ || open_; }

 private:
  friend std::optional<PacketBody> next_packet(ByteSource&, std::uint8_t&, bool&);
  ByteSource* from_ = nullptr;
  std::size_t left_ = 0;
  bool partial_ = false;  // more chunks follow this one
  bool open_ = false;     // old-format open length
  bool done_ = false;
  bool bad_ = false;
};

// The next packet's tag and body reader; nothing at the end of src, with bad set when what is
// there is no packet header.
std::optional<PacketBody> next_packet(ByteSource& src, std::uint8_t& tag, bool& bad);

// Whether this code encrypts and decrypts with the symmetric algorithm (AES, Camellia).
bool handles_cipher(std::uint8_t algo);
// Bytes at the start of the packet's body that opens_with looks at: version, prefix.
inline constexpr std::size_t kDataHeadBytes = 1 + 16 + 2;
// Whether the body starts with version 1 and a prefix that decrypts with key (its last two
// bytes repeated).
bool opens_with(ByteView body_start, const SessionKey& key);

// Bad: malformed or failed the check; Overloaded: more signature packets (or more bytes of
// them) than any real message carries, refused before they could take up memory.
enum class OpenStatus { Ok, Bad, Stopped, Overloaded };

struct OpenedData {
  OpenStatus status = OpenStatus::Ok;
  // The message's signature packets, each as a whole new-format packet.
  std::vector<Bytes> signatures;
};

// Reads the packet's whole body from body, decrypts it, holds what it carries to the grammar of
// one message (a literal; a compressed message; signatures then a message; one-pass signatures,
// a message and as many signatures), hands the literal's content to sink as it comes, and checks
// the modification detection code at the end. Bad: malformed, truncated, not one message, or
// the check failed. Stopped: sink answered false. Decompression stops after inflate_cap bytes.
// Bytes after the end mark of a compressed packet's stream (padding) belong to that packet and
// are dropped.
OpenedData open_data(PacketBody& body, const SessionKey& key,
                     const std::function<bool(ByteView)>& sink, std::size_t inflate_cap);

// Writes an integrity-protected encrypted data packet (header included) to out: with a definite
// length when the size of the plaintext is given, else in partial chunks. Plaintext goes in by
// write; finish writes the check. Each answers false once out has answered false.
class DataWriter {
 public:
  DataWriter(const SessionKey& key, std::function<bool(ByteView)> out,
             std::optional<std::size_t> plain_size);
  ~DataWriter();
  DataWriter(const DataWriter&) = delete;
  DataWriter& operator=(const DataWriter&) = delete;

  bool write(ByteView plain);
  bool finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A binary message to the recipients whose encrypted data holds exactly the given bytes, in
// order (packets the caller made): encrypt_bytes's pipeline without its literal packet, for
// content of a given shape. Recipients whose keys only the library seals to: "encrypt body".
Result<Bytes> encrypt_packets(std::span<const ByteView> content,
                              const std::vector<std::string>& recipients);

// The header of a literal data packet of the given content size: format, empty file name, date
// zero.
Bytes literal_header(char format, std::size_t size);

// A literal data packet of unknown length (format, empty file name, date zero) written into a
// DataWriter in partial chunks.
class LiteralWriter {
 public:
  LiteralWriter(DataWriter& to, char format);
  ~LiteralWriter();
  LiteralWriter(const LiteralWriter&) = delete;
  LiteralWriter& operator=(const LiteralWriter&) = delete;
  bool write(ByteView data);
  bool finish();

 private:
  bool chunk(ByteView held, ByteView more);
  DataWriter& to_;
  Bytes buf_;  // plaintext: wiped over its whole capacity when done
  bool started_ = false;
};

// A fresh random AES-256 session key.
SessionKey new_session_key();

}  // namespace quillmere::crypto::detail
