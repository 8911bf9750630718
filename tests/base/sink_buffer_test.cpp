// The sink stream buffer hands every byte on once, in order and in pieces no larger than its
// buffer, keeps the sink's first failure, and its descriptor sink reports a failed write.
#include "base/sink_buffer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace quillmere::base {
namespace {

// Drives SinkBuffer through a std::ostream over a lambda sink that records or refuses what it is
// given, then compares the sink's view with what was written and with the buffer's own handed()
// and error(). The descriptor sink is called directly, on a pipe and on a descriptor that cannot
// be written.
TEST(SinkBuffer, HandsEveryByteOnInPiecesOfAtMostItsSize) {
  struct Case {
    std::size_t piece;
    std::vector<std::size_t> writes;  // 1 is written with put(), the rest with write()
  };
  for (const auto& c : std::vector<Case>{
           {4, {1, 3, 4, 9, 0, 2, 1}},
           {1, {1, 5, 1}},
           {1048576, {3 * 1048576 + 7, 1}},
       }) {
    std::string got;
    std::size_t largest = 0;
    ByteSink sink = [&](ByteView piece) -> Result<void> {
      got.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      largest = std::max(largest, piece.size());
      return {};
    };
    std::string sent;
    {
      // The buffer lives in an inner scope, so got is compared after its destruction too, and a
      // byte handed on again by the destructor would show.
      SinkBuffer buffer(sink, c.piece);
      std::ostream out(&buffer);
      for (std::size_t n : c.writes) {
        std::string part;
        // The letters run on from the bytes already sent: after a first write of "a", one of 3 is
        // "bcd". A lost, repeated or swapped piece therefore changes the text.
        for (std::size_t i = 0; i < n; ++i) part += static_cast<char>('a' + (sent.size() + i) % 26);
        if (n == 1)
          out.put(part[0]);
        else
          out.write(part.data(), static_cast<std::streamsize>(part.size()));
        sent += part;
      }
      out.flush();
      EXPECT_TRUE(out.good());
      EXPECT_EQ(buffer.handed(), sent.size());
      EXPECT_FALSE(buffer.error());
    }
    EXPECT_EQ(got, sent) << "piece " << c.piece;
    EXPECT_LE(largest, c.piece);
  }
}

TEST(SinkBuffer, KeepsTheSinksFirstFailureAndTakesNothingMore) {
  int calls = 0;
  ByteSink sink = [&](ByteView) -> Result<void> {
    if (++calls == 2) return fail("disk full");
    return {};
  };
  SinkBuffer buffer(sink, 4);
  std::ostream out(&buffer);
  out.write("abcdefghijkl", 12);  // the first piece goes, the second fails
  EXPECT_TRUE(out.bad());
  // clear() resets only the stream's state. The buffer still holds its error, so the next write
  // turns the stream bad again without a third call to the sink.
  out.clear();
  out.write("mnop", 4);
  out.flush();
  EXPECT_TRUE(out.bad());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(buffer.handed(), 4u);
  ASSERT_TRUE(buffer.error());
  EXPECT_EQ(buffer.error()->outer(), "disk full");
}

TEST(SinkBuffer, TheDescriptorSinkWritesAndReportsAFailedWrite) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto sink = fd_sink(p[1]);
  ASSERT_TRUE(sink(as_bytes("hello")));
  char back[5] = {};
  ASSERT_EQ(::read(p[0], back, 5), 5);
  EXPECT_EQ(std::string(back, 5), "hello");
  ::close(p[0]);
  ::close(p[1]);

  int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  auto refused = fd_sink(read_only)(as_bytes("x"));
  ::close(read_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), Error::io(EBADF).outer());
}

}  // namespace
}  // namespace quillmere::base
