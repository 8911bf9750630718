/*
 * Collects stream output in a fixed buffer and passes it to the sink when the buffer is full or
 * the stream is flushed. The writing and flushing paths all empty it through hand_over, which
 * keeps the first error and refuses from then on. Destruction wipes what is left without handing
 * it over, so the writer must flush first.
 */
#include "base/sink_buffer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd.hpp"
#include "base/secret.hpp"

namespace quillmere::base {

// At least one byte, so that overflow has room for its character once the buffer is emptied.
SinkBuffer::SinkBuffer(const ByteSink& sink, std::size_t piece)
    : sink_(sink), buffer_(std::max<std::size_t>(piece, 1)) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

SinkBuffer::~SinkBuffer() { secure_wipe(buffer_.data(), buffer_.size()); }

SinkBuffer::int_type SinkBuffer::overflow(int_type c) {
  if (!hand_over()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int SinkBuffer::sync() { return hand_over() ? 0 : -1; }

std::streamsize SinkBuffer::xsputn(const char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    if (pptr() == epptr() && !hand_over()) return done;
    auto room = static_cast<std::streamsize>(epptr() - pptr());
    auto take = std::min(room, n - done);
    std::memcpy(pptr(), s + done, static_cast<std::size_t>(take));
    pbump(static_cast<int>(take));
    done += take;
  }
  return done;
}

bool SinkBuffer::hand_over() {
  if (error_) return false;
  auto n = static_cast<std::size_t>(pptr() - pbase());
  if (n == 0) return true;
  auto r = sink_(ByteView(reinterpret_cast<const std::uint8_t*>(pbase()), n));
  if (!r) {
    error_ = std::move(r.error());
    return false;
  }
  // Counted and reset only after the sink succeeds, so handed_ leaves out a failed piece.
  handed_ += n;
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return true;
}

ByteSink fd_sink(int fd) {
  return [fd](ByteView piece) -> Result<void> {
    if (!write_all(fd, piece)) return fail(Error::io(errno));
    return {};
  };
}

}  // namespace quillmere::base
