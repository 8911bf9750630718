// Compressed content inside encrypted data, unpacked as it is read (deflate, zlib, bzip2),
// never beyond the caller's budget. Bytes after the end mark are padding (some implementations
// add random bytes there by default, under the integrity check): dropped.
#include <bzlib.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "crypto/detail/data_parts.hpp"

namespace quillmere::crypto::detail::data {

namespace {

// The decompressors' own state (zlib's window, bzip2's blocks) holds plaintext: it is taken
// from and given back through these, which wipe each block before it goes. The size is kept
// in front of the block.
void* wiped_alloc(std::size_t items, std::size_t size) {
  if (size != 0 && items > (SIZE_MAX - 16) / size) return nullptr;
  const std::size_t n = items * size;
  auto* p = new (std::nothrow) std::uint8_t[n + 16];
  if (!p) return nullptr;
  std::memcpy(p, &n, sizeof n);
  return p + 16;
}

void wiped_free(void* block) {
  if (!block) return;
  auto* p = static_cast<std::uint8_t*>(block) - 16;
  std::size_t n = 0;
  std::memcpy(&n, p, sizeof n);
  base::secure_wipe(block, n);
  delete[] p;
}

voidpf z_alloc(voidpf, uInt items, uInt size) { return wiped_alloc(items, size); }
void z_free(voidpf, voidpf block) { wiped_free(block); }
void* bz_alloc(void*, int items, int size) {
  return items < 0 || size < 0
             ? nullptr
             : wiped_alloc(static_cast<std::size_t>(items), static_cast<std::size_t>(size));
}
void bz_free(void*, void* block) { wiped_free(block); }

// The content of a compressed packet, unpacked as it is read.
class Inflate final : public Inflated {
 public:
  Inflate(PacketBody& body, std::uint8_t algo, std::size_t& budget)
      : body_(body), algo_(algo), budget_(budget) {
    z_.zalloc = z_alloc;
    z_.zfree = z_free;
    bz_.bzalloc = bz_alloc;
    bz_.bzfree = bz_free;
    if (algo == 1 || algo == 2)
      ok_ = inflateInit2(&z_, algo == 1 ? -15 : 15) == Z_OK;
    else if (algo == 3)
      ok_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
    else
      ok_ = algo == 0;
  }
  ~Inflate() override {
    if (algo_ == 1 || algo_ == 2) inflateEnd(&z_);
    if (algo_ == 3) BZ2_bzDecompressEnd(&bz_);
  }
  Inflate(const Inflate&) = delete;
  Inflate& operator=(const Inflate&) = delete;

  bool bad() const override { return !ok_ || body_.bad(); }

  std::size_t read(std::uint8_t* out, std::size_t len) override {
    if (!ok_ || ended_ || len == 0) return 0;
    if (algo_ == 0) return count(body_.read(out, len));
    while (true) {
      if (avail_in() == 0 && !in_eof_) {
        in_.grow(kFirstBuffer, 0);
        std::size_t n = body_.read(in_.data(), in_.size());
        in_.written(n);
        if (n == 0) in_eof_ = true;
        set_in(n);
      }
      std::size_t produced = 0;
      bool stream_end = false;
      if (algo_ == 3) {
        bz_.next_out = reinterpret_cast<char*>(out);
        bz_.avail_out = static_cast<unsigned>(std::min<std::size_t>(len, 1u << 30));
        unsigned before = bz_.avail_out;
        int rc = BZ2_bzDecompress(&bz_);
        produced = before - bz_.avail_out;
        if (rc == BZ_STREAM_END)
          stream_end = true;
        else if (rc != BZ_OK)
          ok_ = false;
      } else {
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(len, 1u << 30));
        uInt before = z_.avail_out;
        int rc = ::inflate(&z_, Z_NO_FLUSH);
        produced = before - z_.avail_out;
        if (rc == Z_STREAM_END)
          stream_end = true;
        else if (rc != Z_OK && rc != Z_BUF_ERROR)
          ok_ = false;
      }
      if (!ok_) return 0;
      if (stream_end) {
        ended_ = true;
        drop_padding();
        return ok_ ? count(produced) : 0;
      }
      if (produced > 0) return count(produced);
      // Input used up with no end mark: the content ends there.
      if (in_eof_ && avail_in() == 0) {
        ended_ = true;
        return 0;
      }
    }
  }

 private:
  // Reads the rest of the packet's body and forgets it; the packet's own length (or the end
  // of its container) bounds it.
  void drop_padding() {
    set_in(0);
    in_.grow(kFirstBuffer, 0);
    while (std::size_t n = body_.read(in_.data(), in_.size())) in_.written(n);
    if (body_.bad()) ok_ = false;
  }
  std::size_t avail_in() const { return algo_ == 3 ? bz_.avail_in : z_.avail_in; }
  void set_in(std::size_t n) {
    if (algo_ == 3) {
      bz_.next_in = reinterpret_cast<char*>(in_.data());
      bz_.avail_in = static_cast<unsigned>(n);
    } else {
      z_.next_in = in_.data();
      z_.avail_in = static_cast<uInt>(n);
    }
  }
  std::size_t count(std::size_t n) {
    if (n > budget_) {
      ok_ = false;
      return 0;
    }
    budget_ -= n;
    return n;
  }

  PacketBody& body_;
  std::uint8_t algo_;
  std::size_t& budget_;
  z_stream z_{};
  bz_stream bz_{};
  WipedBuf in_{kFirstBuffer};
  bool ok_ = false;
  bool ended_ = false;
  bool in_eof_ = false;
};

}  // namespace

std::unique_ptr<Inflated> inflated(PacketBody& body, std::uint8_t algo, std::size_t& budget) {
  return std::make_unique<Inflate>(body, algo, budget);
}

}  // namespace quillmere::crypto::detail::data
