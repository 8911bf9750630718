// An output stream buffer that hands what is written to a sink, in pieces of at most its
// buffer's size, and one sink that writes the pieces to a file descriptor.
//
//   auto sink = base::fd_sink(fd.get());
//   base::SinkBuffer buffer(sink, 65536);
//   std::ostream out(&buffer);
//   ... write to out, then out.flush() ...
//   if (buffer.error()) return fail(*buffer.error());
//
// The sink's first failure is kept and fails every later write. The buffer may hold plaintext:
// it is wiped when the stream buffer goes. One thread at a time, as for any stream buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <streambuf>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace quillmere::base {

using ByteSink = std::function<Result<void>(ByteView)>;

class SinkBuffer final : public std::streambuf {
 public:
  // The sink must outlive the stream buffer.
  SinkBuffer(const ByteSink& sink, std::size_t piece);
  ~SinkBuffer() override;
  SinkBuffer(const SinkBuffer&) = delete;
  SinkBuffer& operator=(const SinkBuffer&) = delete;

  // Bytes the sink has taken.
  std::uint64_t handed() const { return handed_; }
  std::optional<Error>& error() { return error_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  bool hand_over();

  const ByteSink& sink_;
  std::vector<char> buffer_;
  std::uint64_t handed_ = 0;
  std::optional<Error> error_;
};

// Writes each piece whole to `fd`; a failed write is the system's text for its errno.
ByteSink fd_sink(int fd);

}  // namespace quillmere::base
