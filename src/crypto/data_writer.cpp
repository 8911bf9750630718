// Writing integrity-protected encrypted data in one pass: CFB (cfb_encrypt.cpp) with SHA-1 of the
// plaintext beside it (on a second thread for large content) and the modification detection
// code at the end; the literal data packet inside, in partial chunks when its size is unknown.
#include <openssl/evp.h>

#include <array>

#include "base/openssl.hpp"
#include "base/random.hpp"
#include "crypto/detail/cfb_encrypt.hpp"
#include "crypto/detail/data_packet.hpp"
#include "crypto/detail/data_parts.hpp"
#include "crypto/detail/packets.hpp"

namespace quillmere::crypto::detail {

using namespace data;
using base::SecretBytes;

struct DataWriter::State {
  std::function<bool(ByteView)> out;
  bool partial = false;
  bool failed = false;
  CfbEncrypt cfb;
  base::EvpMdCtx sha{EVP_MD_CTX_new()};
  // Encrypted body not yet written (not cleared when it grows: every byte is written first).
  std::unique_ptr<std::uint8_t[]> buf;
  std::size_t cap = 0, len = 0;

  bool emit(ByteView bytes) {
    if (!failed && !out(bytes)) failed = true;
    return !failed;
  }
  ByteView pending() const { return ByteView(buf.get(), len); }
  void reserve(std::size_t n) {
    if (n <= cap) return;
    std::size_t size = std::max(n, 2 * cap);
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[size]);
    if (len) std::memcpy(bigger.get(), buf.get(), len);
    buf = std::move(bigger);
    cap = size;
  }
  void push(std::uint8_t b) {
    reserve(len + 1);
    buf[len++] = b;
  }
  // Writes whole partial chunks while more than one chunk is pending; without partial chunks,
  // whatever is pending once a buffer's worth has gathered.
  bool drain() {
    std::size_t at = 0;
    while (partial && len - at > kChunk) {
      std::uint8_t header = static_cast<std::uint8_t>(0xE0 | kChunkBits);
      if (!emit(ByteView(&header, 1)) || !emit(pending().subspan(at, kChunk))) return false;
      at += kChunk;
    }
    if (at) {
      std::memmove(buf.get(), buf.get() + at, len - at);
      len -= at;
    }
    if (!partial && len >= kBuffer) {
      if (!emit(pending())) return false;
      len = 0;
    }
    return !failed;
  }
  std::unique_ptr<SideHash> side;

  std::size_t total = 0;  // plaintext taken so far

  // Encrypts plain onto what is pending; hashes it first unless hashed is set. Content of
  // unknown size gets its hashing thread once enough has gone through.
  bool add(ByteView plain, bool hashed = false) {
    if (failed) return false;
    total += plain.size();
    if (!side && !hashed && total > side_hash_from) side = std::make_unique<SideHash>(sha.get());
    reserve(len + plain.size());
    if (side && !hashed) side->start(plain);
    bool ok = hashed || side || EVP_DigestUpdate(sha.get(), plain.data(), plain.size()) == 1;
    ok = cfb.update(plain.data(), buf.get() + len, plain.size()) && ok;
    if (side && !hashed && !side->wait()) ok = false;
    if (!ok) {
      failed = true;
      return false;
    }
    len += plain.size();
    return true;
  }
};

DataWriter::DataWriter(const SessionKey& key, std::function<bool(ByteView)> out,
                       std::optional<std::size_t> plain_size)
    : s_(std::make_unique<State>()) {
  s_->out = std::move(out);
  s_->partial = !plain_size;
  if (!s_->sha || !s_->cfb.init(key.algo, key.key) ||
      EVP_DigestInit_ex(s_->sha.get(), pgp_md(kSha1), nullptr) != 1) {
    s_->failed = true;
    return;
  }
  // The tag, then the length; with partial chunks each chunk's length comes before it.
  Bytes header{static_cast<std::uint8_t>(0xC0 | tag::seipd)};
  if (plain_size) append_length(header, 1 + kPrefix + *plain_size + kMdcLen);
  if (!s_->emit(header)) return;
  if (plain_size && *plain_size >= side_hash_from)
    s_->side = std::make_unique<SideHash>(s_->sha.get());
  s_->push(1);  // version
  std::array<std::uint8_t, kPrefix> prefix{};
  base::random_fill(std::span<std::uint8_t>(prefix.data(), kBlock));
  prefix[16] = prefix[14];
  prefix[17] = prefix[15];
  s_->add(prefix);
}

DataWriter::~DataWriter() = default;

bool DataWriter::write(ByteView plain) {
  while (!plain.empty()) {
    ByteView piece = plain.first(std::min(plain.size(), kBuffer));
    if (!s_->add(piece) || !s_->drain()) return false;
    plain = plain.subspan(piece.size());
  }
  return !s_->failed;
}

bool DataWriter::finish() {
  std::array<std::uint8_t, kMdcLen> mdc{kMdcTag, 20};
  unsigned len = 0;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  if (s_->failed || EVP_DigestUpdate(s_->sha.get(), mdc.data(), 2) != 1 ||
      EVP_DigestFinal_ex(s_->sha.get(), digest.data(), &len) != 1 || len != 20)
    return false;
  std::memcpy(mdc.data() + 2, digest.data(), 20);
  if (!s_->add(mdc, true) || !s_->drain()) return false;
  if (s_->partial) {
    Bytes last;
    append_length(last, s_->len);
    if (!s_->emit(last)) return false;
  }
  if (!s_->emit(s_->pending())) return false;
  s_->len = 0;
  return true;
}

Bytes literal_header(char format, std::size_t size) {
  Bytes h{static_cast<std::uint8_t>(0xC0 | tag::literal)};
  append_length(h, size + 6);
  h.insert(h.end(), {static_cast<std::uint8_t>(format), 0, 0, 0, 0, 0});
  return h;
}

LiteralWriter::LiteralWriter(DataWriter& to, char format) : to_(to) {
  buf_.reserve(kChunk + kBuffer);
  buf_.insert(buf_.end(), {static_cast<std::uint8_t>(format), 0, 0, 0, 0, 0});
}

LiteralWriter::~LiteralWriter() { base::secure_wipe(buf_.data(), buf_.capacity()); }

bool LiteralWriter::chunk(ByteView held, ByteView more) {
  std::array<std::uint8_t, 2> header{static_cast<std::uint8_t>(0xC0 | tag::literal),
                                     static_cast<std::uint8_t>(0xE0 | kChunkBits)};
  // The tag goes before the first chunk only.
  ByteView h = header;
  if (started_) h = h.subspan(1);
  started_ = true;
  return to_.write(h) && to_.write(held) && to_.write(more);
}

bool LiteralWriter::write(ByteView data) {
  // A chunk goes out once more than a chunk is at hand, so the last length is never zero.
  if (buf_.size() + data.size() <= kChunk) {
    buf_.insert(buf_.end(), data.begin(), data.end());
    return true;
  }
  std::size_t take = kChunk - buf_.size();
  if (!chunk(buf_, data.first(take))) return false;
  buf_.clear();
  data = data.subspan(take);
  // Whole chunks straight from the caller's data.
  while (data.size() > kChunk) {
    if (!chunk(data.first(kChunk), {})) return false;
    data = data.subspan(kChunk);
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  return true;
}

bool LiteralWriter::finish() {
  Bytes header;
  if (!started_) header.push_back(static_cast<std::uint8_t>(0xC0 | tag::literal));
  append_length(header, buf_.size());
  bool ok = to_.write(header) && to_.write(buf_);
  buf_.clear();
  return ok;
}

SessionKey new_session_key() {
  SessionKey k;
  k.algo = 9;
  k.key = SecretBytes(32);
  base::random_fill(k.key.mut_view());
  return k;
}

}  // namespace quillmere::crypto::detail
