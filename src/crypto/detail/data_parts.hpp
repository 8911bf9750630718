// Inside the encrypted data packet's code, shared by its reading (data_packet.cpp), its
// inflation of compressed content (inflate.cpp) and its writing (data_writer.cpp): sizes, the
// wiped plaintext buffer, the SHA-1 thread beside the cipher and the readers of fields.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/secret.hpp"
#include "crypto/detail/data_packet.hpp"

namespace quillmere::crypto::detail::data {

inline constexpr std::uint8_t kCompressed = 8;
inline constexpr std::uint8_t kMdcTag = 0xD3;  // new format, tag 19
inline constexpr std::size_t kMdcLen = 22;     // tag, length 20, SHA-1
inline constexpr std::size_t kBlock = 16;
inline constexpr std::size_t kPrefix = kBlock + 2;
inline constexpr std::size_t kBuffer = 256 * 1024;
inline constexpr unsigned kChunkBits = 18;  // partial chunks of 256 KiB
inline constexpr std::size_t kChunk = std::size_t{1} << kChunkBits;
// Packets kept whole (one-pass signatures, signatures) are far smaller than this.
inline constexpr std::size_t kMaxKeptPacket = 1 << 20;
// A real message carries a handful of signatures (one per signer, a few of a few hundred
// bytes each); these bound what a hostile one can make us keep, all levels together.
inline constexpr std::size_t kMaxKeptPackets = 64;
inline constexpr std::size_t kKeptBudget = 1 << 20;
inline constexpr std::size_t kFirstBuffer = 16 * 1024;
// Once this much plaintext has gone through (or is known to come), hashing runs beside the
// cipher on a second thread: below it, starting and handing pieces to the thread costs more
// than it saves (measured by the crypto bench's side-hash sweep). Changed only by that sweep.
inline std::atomic<std::size_t> side_hash_from{1u << 20};

// A buffer for plaintext that grows as it is used: allocated without being cleared, and wiped
// over what was written into it when it grows or goes.
class WipedBuf {
 public:
  explicit WipedBuf(std::size_t initial) : initial_(initial) {}
  ~WipedBuf() { wipe(); }
  WipedBuf(const WipedBuf&) = delete;
  WipedBuf& operator=(const WipedBuf&) = delete;

  std::uint8_t* data() { return p_.get(); }
  std::size_t size() const { return size_; }
  // At least n bytes (up to the next power-of-two step), keeping the first keep.
  void grow(std::size_t n, std::size_t keep) {
    if (n <= size_) return;
    std::size_t size = std::max(size_ ? size_ : initial_, n);
    std::unique_ptr<std::uint8_t[]> q(new std::uint8_t[size]);
    if (keep) std::memcpy(q.get(), p_.get(), keep);
    wipe();
    p_ = std::move(q);
    size_ = size;
    written_ = keep;
  }
  void written(std::size_t end) { written_ = std::max(written_, end); }

 private:
  void wipe() {
    if (p_) base::secure_wipe(p_.get(), written_);
    written_ = 0;
  }
  std::size_t initial_;
  std::unique_ptr<std::uint8_t[]> p_;
  std::size_t size_ = 0;
  std::size_t written_ = 0;
};

// SHA-1 on a second thread: it hashes one piece while the caller's thread works on the same
// piece (read only, by both). Pieces are hashed in the order given. Handing over is by spinning,
// since waking a sleeping thread can take longer than a piece; after a while without work the
// thread sleeps.
class SideHash {
 public:
  explicit SideHash(EVP_MD_CTX* sha);
  ~SideHash();
  SideHash(const SideHash&) = delete;
  SideHash& operator=(const SideHash&) = delete;

  void start(ByteView piece);
  // Waits for the piece begun last; false once any piece failed.
  bool wait();

 private:
  void run();

  EVP_MD_CTX* sha_;
  std::mutex m_;
  std::condition_variable cv_;
  ByteView piece_;
  std::atomic<std::uint64_t> started_{0}, finished_{0};
  std::atomic<bool> sleeping_{false}, quit_{false}, ok_{true};
  std::thread worker_;  // last: starts once the rest is in place
};

std::optional<std::uint8_t> read_byte(ByteSource& src);
bool read_exact(ByteSource& src, std::uint8_t* buf, std::size_t len);

// The content of a compressed packet (algorithm 0 none, 1 deflate, 2 zlib, 3 bzip2), unpacked
// as it is read. Each byte it gives is taken from budget; bad() once budget ran out or the
// content was malformed. What follows the stream's end mark inside the packet is padding:
// read and dropped (never more than the packet holds).
class Inflated : public ByteSource {
 public:
  virtual bool bad() const = 0;
};
std::unique_ptr<Inflated> inflated(PacketBody& body, std::uint8_t algo, std::size_t& budget);

}  // namespace quillmere::crypto::detail::data
