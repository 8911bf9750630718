// Integrity-protected encrypted data, version 1, in one pass. Decryption does CFB as what it
// is, each plaintext block the ciphertext block XOR the encryption of the block before it, so
// a run of blocks is one ECB call (AES-NI works on many blocks at once); SHA-1 of the
// plaintext runs beside it and the last 22 bytes are held back until the end, where they must
// be the modification detection code. The content's packets are read as they come: literal
// content goes out, signatures are kept, and anything beyond one message is refused.
// Writing is in data_writer.cpp, compressed content in inflate.cpp.
#include "crypto/detail/data_packet.hpp"

#include <openssl/evp.h>

#include <array>
#include <chrono>

#include "base/openssl.hpp"
#include "crypto/detail/data_parts.hpp"
#include "crypto/detail/packets.hpp"

namespace quillmere::crypto::detail {

namespace data {

namespace {

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

SideHash::SideHash(EVP_MD_CTX* sha) : sha_(sha), worker_([this] { run(); }) {}

SideHash::~SideHash() {
  quit_ = true;
  { std::lock_guard<std::mutex> lock(m_); }
  cv_.notify_all();
  worker_.join();
}

void SideHash::start(ByteView piece) {
  piece_ = piece;
  ++started_;
  if (sleeping_) {
    std::lock_guard<std::mutex> lock(m_);
    cv_.notify_all();
  }
}

bool SideHash::wait() {
  const std::uint64_t want = started_;
  // Spinning, then giving the processor away now and then (the other thread may be waiting
  // for one on a busy machine).
  for (unsigned i = 1; finished_ != want; ++i) {
    if (i % 1024 == 0)
      std::this_thread::yield();
    else
      pause();
  }
  return ok_;
}

void SideHash::run() {
  using Clock = std::chrono::steady_clock;
  std::uint64_t seen = 0;
  while (true) {
    auto spin_until = Clock::now() + std::chrono::milliseconds(2);
    for (unsigned i = 0; started_ == seen && !quit_; ++i) {
      if ((i & 1023) != 0) {
        pause();
        continue;
      }
      if (Clock::now() < spin_until) {
        std::this_thread::yield();
        continue;
      }
      std::unique_lock<std::mutex> lock(m_);
      sleeping_ = true;
      cv_.wait_for(lock, std::chrono::milliseconds(10), [&] { return started_ != seen || quit_; });
      sleeping_ = false;
      spin_until = Clock::now() + std::chrono::milliseconds(2);
    }
    if (started_ == seen) return;  // quit with nothing left
    ByteView piece = piece_;
    if (EVP_DigestUpdate(sha_, piece.data(), piece.size()) != 1) ok_ = false;
    finished_ = ++seen;
  }
}

std::optional<std::uint8_t> read_byte(ByteSource& src) {
  std::uint8_t b = 0;
  if (src.read(&b, 1) != 1) return std::nullopt;
  return b;
}

bool read_exact(ByteSource& src, std::uint8_t* buf, std::size_t len) {
  while (len > 0) {
    std::size_t n = src.read(buf, len);
    if (n == 0) return false;
    buf += n;
    len -= n;
  }
  return true;
}

}  // namespace data

namespace {

using base::SecretBytes;
using namespace data;

const EVP_CIPHER* ecb_cipher(std::uint8_t algo) {
  static const CiphersById ciphers{{7, "AES-128-ECB"},      {8, "AES-192-ECB"},
                                   {9, "AES-256-ECB"},      {11, "CAMELLIA-128-ECB"},
                                   {12, "CAMELLIA-192-ECB"}, {13, "CAMELLIA-256-ECB"}};
  return ciphers[algo];
}

struct Length {
  std::size_t len = 0;
  bool partial = false;
};

// A new-format length field.
std::optional<Length> read_length(ByteSource& src) {
  auto o1 = read_byte(src);
  if (!o1) return std::nullopt;
  if (*o1 < 192) return Length{*o1, false};
  if (*o1 < 224) {
    auto o2 = read_byte(src);
    if (!o2) return std::nullopt;
    return Length{(static_cast<std::size_t>(*o1 - 192) << 8) + *o2 + 192, false};
  }
  if (*o1 == 255) {
    std::array<std::uint8_t, 4> b{};
    if (!read_exact(src, b.data(), b.size())) return std::nullopt;
    return Length{(static_cast<std::size_t>(b[0]) << 24) | (static_cast<std::size_t>(b[1]) << 16) |
                      (static_cast<std::size_t>(b[2]) << 8) | b[3],
                  false};
  }
  return Length{std::size_t{1} << (*o1 & 0x1F), true};
}

// CFB decryption, in place, in pieces of any size.
class CfbDecrypt {
 public:
  bool init(std::uint8_t algo, const SecretBytes& key) {
    const EVP_CIPHER* c = ecb_cipher(algo);
    if (!c || !ctx_ || static_cast<std::size_t>(EVP_CIPHER_get_key_length(c)) != key.size() ||
        EVP_EncryptInit_ex(ctx_.get(), c, nullptr, key.data(), nullptr) != 1)
      return false;
    EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
    return encrypt_block(prev_.data());  // the IV is zero
  }

  bool update(std::uint8_t* data, std::size_t n) {
    // Finish the block begun before.
    while (n > 0 && used_ > 0) {
      cur_[used_] = *data;
      *data ^= ks_[used_];
      ++data;
      --n;
      if (++used_ == kBlock) {
        prev_ = cur_;
        used_ = 0;
        if (!encrypt_block(prev_.data())) return false;
      }
    }
    // A piece that ended inside the block begun before leaves the position where it is.
    if (used_ > 0) return true;
    while (n >= kBlock) {
      std::size_t blocks = std::min(n / kBlock, kBuffer / kBlock + 1);
      std::size_t bytes = blocks * kBlock;
      scratch_.grow(bytes - kBlock, 0);
      scratch_.written(bytes - kBlock);
      // Keystream of blocks 1.. is the encryption of ciphertext blocks 0..; block 0's is ks_.
      int out_len = 0;
      if (blocks > 1 && EVP_EncryptUpdate(ctx_.get(), scratch_.data(), &out_len, data,
                                          static_cast<int>(bytes - kBlock)) != 1)
        return false;
      std::memcpy(prev_.data(), data + bytes - kBlock, kBlock);
      for (std::size_t i = 0; i < kBlock; ++i) data[i] ^= ks_[i];
      std::uint8_t* rest = data + kBlock;
      const std::uint8_t* k = scratch_.data();
      for (std::size_t i = 0; i < bytes - kBlock; ++i) rest[i] ^= k[i];
      if (!encrypt_block(prev_.data())) return false;
      data += bytes;
      n -= bytes;
    }
    for (std::size_t i = 0; i < n; ++i) {
      cur_[i] = data[i];
      data[i] ^= ks_[i];
    }
    used_ = n;
    return true;
  }

 private:
  bool encrypt_block(const std::uint8_t* in) {
    int out_len = 0;
    return EVP_EncryptUpdate(ctx_.get(), ks_.data(), &out_len, in, kBlock) == 1;
  }

  base::EvpCipherCtx ctx_{EVP_CIPHER_CTX_new()};
  std::array<std::uint8_t, kBlock> prev_{}, cur_{}, ks_{};
  std::size_t used_ = 0;
  WipedBuf scratch_{kFirstBuffer};
};

// The decrypted content of the packet's body, without the prefix and the check, which read
// verifies when it reaches the end. Two buffers take turns: while one is read out (and, for
// large content, hashed on the second thread) the next is read in and decrypted.
class DataReader : public ByteSource {
 public:
  DataReader(PacketBody& body, const SessionKey& key) : body_(body) {
    std::uint8_t version = 0;
    std::array<std::uint8_t, kPrefix> prefix{};
    ok_ = sha_ && EVP_DigestInit_ex(sha_.get(), pgp_md(kSha1), nullptr) == 1 &&
          cfb_.init(key.algo, key.key) && read_exact(body_, &version, 1) && version == 1 &&
          read_exact(body_, prefix.data(), prefix.size()) &&
          cfb_.update(prefix.data(), prefix.size()) && prefix[14] == prefix[16] &&
          prefix[15] == prefix[17] && EVP_DigestUpdate(sha_.get(), prefix.data(), kPrefix) == 1;
    base::secure_wipe(prefix.data(), prefix.size());
  }
  ~DataReader() override {
    if (side_) side_->wait();
  }
  DataReader(const DataReader&) = delete;
  DataReader& operator=(const DataReader&) = delete;

  bool started() const { return ok_; }
  // Whether the end was reached and the check matched.
  bool verified() const { return checked_ && ok_; }

  std::size_t read(std::uint8_t* out, std::size_t len) override {
    while (ok_) {
      if (end_ - pos_ > kMdcLen) {
        std::size_t n = std::min(len, end_ - pos_ - kMdcLen);
        std::memcpy(out, bufs_[cur_].data() + pos_, n);
        pos_ += n;
        return n;
      }
      if (eof_) {
        if (!checked_) check();
        return 0;
      }
      fill();
    }
    return 0;
  }

 private:
  void fill() {
    const std::size_t keep = end_ - pos_;
    WipedBuf& next = bufs_[1 - cur_];
    // The buffers double while whole buffers come in, up to their full size.
    if (size_ < kBuffer + kMdcLen && (size_ == 0 || full_reads_ > 0))
      size_ = std::min(kBuffer + kMdcLen, size_ ? 2 * size_ : kFirstBuffer);
    next.grow(size_, 0);
    if (keep) std::memcpy(next.data(), bufs_[cur_].data() + pos_, keep);
    std::size_t n = body_.read(next.data() + keep, next.size() - keep);
    full_reads_ = keep + n == next.size() ? full_reads_ + 1 : 0;
    next.written(keep + n);
    if (n > 0 && !cfb_.update(next.data() + keep, n)) ok_ = false;
    // What was not hashed yet: the bytes held back at the end of the last buffer.
    const std::size_t from = keep - std::min(keep, unhashed_);
    if (side_ && !side_->wait()) ok_ = false;
    cur_ = 1 - cur_;
    pos_ = 0;
    end_ = keep + n;
    if (n == 0) {
      eof_ = true;
      if (body_.bad()) ok_ = false;
      return;
    }
    if (end_ > kMdcLen && end_ - kMdcLen > from) {
      ByteView piece(next.data() + from, end_ - kMdcLen - from);
      total_ += piece.size();
      if (!side_ && total_ > side_hash_from) side_ = std::make_unique<SideHash>(sha_.get());
      if (side_)
        side_->start(piece);
      else if (EVP_DigestUpdate(sha_.get(), piece.data(), piece.size()) != 1)
        ok_ = false;
      unhashed_ = kMdcLen;
    } else {
      unhashed_ = end_ - from;
    }
  }

  void check() {
    checked_ = true;
    if (side_ && !side_->wait()) ok_ = false;
    const std::uint8_t* m = bufs_[cur_].data() + pos_;
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned dlen = 0;
    ok_ = ok_ && end_ - pos_ == kMdcLen && m[0] == kMdcTag && m[1] == 20 &&
          EVP_DigestUpdate(sha_.get(), m, 2) == 1 &&
          EVP_DigestFinal_ex(sha_.get(), digest.data(), &dlen) == 1 && dlen == 20 &&
          CRYPTO_memcmp(digest.data(), m + 2, 20) == 0;
  }

  PacketBody& body_;
  CfbDecrypt cfb_;
  base::EvpMdCtx sha_{EVP_MD_CTX_new()};
  WipedBuf bufs_[2] = {WipedBuf(kFirstBuffer), WipedBuf(kFirstBuffer)};
  int cur_ = 0;
  std::size_t size_ = 0;
  std::size_t pos_ = 0, end_ = 0;
  std::size_t unhashed_ = 0;  // bytes at the end of the current buffer not hashed yet
  std::size_t total_ = 0;
  int full_reads_ = 0;
  bool ok_ = false;
  bool eof_ = false;
  bool checked_ = false;
  std::unique_ptr<SideHash> side_;  // last: stopped before the buffers and the hash go
};

// Reads what the encrypted data holds, level by level.
struct Reader {
  const std::function<bool(ByteView)>& sink;
  std::size_t budget;
  std::vector<Bytes> signatures;
  bool stopped = false;
  bool overloaded = false;
  // What is left of the budget for packets kept whole, over all levels of the message.
  std::size_t kept_count = kMaxKeptPackets;
  std::size_t kept_bytes = kKeptBudget;
  WipedBuf buf{kFirstBuffer};

  // A packet kept whole, as a new-format packet, taken from the kept packets' budget.
  std::optional<Bytes> keep(std::uint8_t tag, PacketBody& p) {
    if (p.partial()) return std::nullopt;
    if (kept_count == 0) {
      overloaded = true;
      return std::nullopt;
    }
    --kept_count;
    Bytes body;
    std::array<std::uint8_t, 4096> piece{};
    while (std::size_t n = p.read(piece.data(), piece.size())) {
      if (n > kept_bytes) {
        overloaded = true;
        return std::nullopt;
      }
      kept_bytes -= n;
      body.insert(body.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
      if (body.size() > kMaxKeptPacket) return std::nullopt;
    }
    if (p.bad()) return std::nullopt;
    Bytes packet;
    append_packet(packet, tag, body);
    return packet;
  }

  bool literal(PacketBody& p) {
    std::array<std::uint8_t, 2> head{};
    if (!read_exact(p, head.data(), head.size())) return false;
    std::array<std::uint8_t, 255 + 4> skip{};
    if (!read_exact(p, skip.data(), head[1] + 4u)) return false;
    buf.grow(kFirstBuffer, 0);
    while (std::size_t n = p.read(buf.data(), buf.size())) {
      buf.written(n);
      if (!sink(ByteView(buf.data(), n))) {
        stopped = true;
        return false;
      }
      // Larger pieces while whole buffers come in.
      if (n == buf.size() && n < kBuffer) buf.grow(2 * n, 0);
    }
    return !p.bad();
  }

  bool message(ByteSource& src, int depth) {
    std::size_t ops = 0, leading_sigs = 0, trailing_sigs = 0;
    bool seen = false;
    while (true) {
      std::uint8_t tag = 0;
      bool bad = false;
      auto p = next_packet(src, tag, bad);
      if (!p) {
        if (bad) return false;
        break;
      }
      switch (tag) {
        case tag::marker:
          if (!keep(tag, *p)) return false;
          break;
        case tag::one_pass:
          if (seen || leading_sigs > 0 || !keep(tag, *p)) return false;
          ++ops;
          break;
        case tag::signature: {
          if (!seen ? ops > 0 : (ops == 0 || trailing_sigs == ops)) return false;
          ++(seen ? trailing_sigs : leading_sigs);
          auto sig = keep(tag, *p);
          if (!sig) return false;
          signatures.push_back(std::move(*sig));
          break;
        }
        case tag::literal:
          if (seen || !literal(*p)) return false;
          seen = true;
          break;
        case kCompressed: {
          if (seen || depth >= 4) return false;
          auto algo = read_byte(*p);
          if (!algo) return false;
          auto inner = data::inflated(*p, *algo, budget);
          if (!message(*inner, depth + 1) || inner->bad()) return false;
          // Nothing may be left after the content's end.
          std::uint8_t extra = 0;
          if (inner->read(&extra, 1) != 0 || inner->bad()) return false;
          seen = true;
          break;
        }
        default:
          return false;
      }
      if (p->bad()) return false;
    }
    return seen && trailing_sigs == ops;
  }
};

}  // namespace

std::size_t ViewSource::read(std::uint8_t* buf, std::size_t len) {
  std::size_t n = std::min(len, v_.size());
  if (n) std::memcpy(buf, v_.data(), n);
  v_ = v_.subspan(n);
  return n;
}

std::size_t PacketBody::read(std::uint8_t* buf, std::size_t len) {
  while (!done_ && len > 0) {
    if (open_) {
      std::size_t n = from_->read(buf, len);
      if (n == 0) done_ = true;
      return n;
    }
    if (left_ == 0) {
      if (!partial_) {
        done_ = true;
        return 0;
      }
      auto next = read_length(*from_);
      if (!next) {
        bad_ = done_ = true;
        return 0;
      }
      left_ = next->len;
      partial_ = next->partial;
      continue;
    }
    std::size_t n = from_->read(buf, std::min(len, left_));
    if (n == 0) {
      bad_ = done_ = true;
      return 0;
    }
    left_ -= n;
    return n;
  }
  return 0;
}

std::optional<PacketBody> next_packet(ByteSource& src, std::uint8_t& tag, bool& bad) {
  bad = false;
  auto b = read_byte(src);
  if (!b) return std::nullopt;
  PacketBody p;
  p.from_ = &src;
  bad = true;
  if (!(*b & 0x80)) return std::nullopt;
  if (*b & 0x40) {
    tag = *b & 0x3F;
    auto len = read_length(src);
    if (!len) return std::nullopt;
    p.left_ = len->len;
    p.partial_ = len->partial;
  } else {
    tag = (*b >> 2) & 0x0F;
    std::size_t lt = *b & 3;
    if (lt == 3) {
      p.open_ = true;
    } else {
      std::size_t n = lt == 0 ? 1 : lt == 1 ? 2 : 4;
      std::array<std::uint8_t, 4> l{};
      if (!read_exact(src, l.data(), n)) return std::nullopt;
      for (std::size_t i = 0; i < n; ++i) p.left_ = (p.left_ << 8) | l[i];
    }
  }
  bad = false;
  return p;
}

bool handles_cipher(std::uint8_t algo) { return ecb_cipher(algo) != nullptr; }

bool opens_with(ByteView body_start, const SessionKey& key) {
  if (body_start.size() < kDataHeadBytes || body_start[0] != 1) return false;
  CfbDecrypt cfb;
  std::array<std::uint8_t, kPrefix> prefix{};
  std::memcpy(prefix.data(), body_start.data() + 1, kPrefix);
  bool ok = cfb.init(key.algo, key.key) && cfb.update(prefix.data(), prefix.size()) &&
            prefix[14] == prefix[16] && prefix[15] == prefix[17];
  base::secure_wipe(prefix.data(), prefix.size());
  return ok;
}

OpenedData open_data(PacketBody& body, const SessionKey& key,
                     const std::function<bool(ByteView)>& sink, std::size_t inflate_cap) {
  OpenedData out;
  DataReader data(body, key);
  if (!data.started()) {
    out.status = OpenStatus::Bad;
    return out;
  }
  Reader reader{sink, inflate_cap, {}};
  bool one = reader.message(data, 0);
  if (reader.stopped)
    out.status = OpenStatus::Stopped;
  else if (reader.overloaded)
    out.status = OpenStatus::Overloaded;
  else if (!one || !data.verified() || body.bad())
    out.status = OpenStatus::Bad;
  out.signatures = std::move(reader.signatures);
  return out;
}

}  // namespace quillmere::crypto::detail
