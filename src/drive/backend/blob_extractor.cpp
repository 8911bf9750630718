// Reading the Base64 text of a download's "ciphertextBlob" out of the service's JSON answer
// piece by piece: runs of Base64 between quotes and escapes are decoded by table, and only a
// group of four split across pieces, padding or a bad character go one by one.
#include "drive/backend/blob_extractor.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace quillmere::drive::backend {

// Both the stream and the progress are borrowed and must outlive the extractor. progress may be
// null; then nothing can cancel the run and flush() reports to no one.
BlobExtractor::BlobExtractor(std::ostream& out, AppBackend::DownloadProgress* progress)
    : out_(out), progress_(progress) {}

// A small JSON scanner whose whole state lives in members, so each call resumes where the last
// piece stopped. It tracks nesting depth, strings and the latest top-level key, and decodes only
// the string value that follows the wanted key. Cancelling is noticed once per piece, not between
// pieces.
Result<void> BlobExtractor::add(std::span<const std::uint8_t> piece) {
  if (progress_ && progress_->cancel) return fail("download cancelled");
  const char* data = reinterpret_cast<const char*>(piece.data());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (in_blob_ && !escaped_) {
      // The run of Base64 text up to the next quote or backslash, decoded at once.
      const std::size_t left = piece.size() - i;
      const void* quote = std::memchr(data + i, '"', left);
      const void* slash = std::memchr(data + i, '\\', left);
      const char* end = data + piece.size();
      if (quote) end = static_cast<const char*>(quote);
      if (slash) end = std::min(end, static_cast<const char*>(slash));
      take_run(data + i, static_cast<std::size_t>(end - (data + i)));
      if (bad_) return fail("bad base64");
      i = static_cast<std::size_t>(end - data);
      // The run reached the end of the piece without a quote or backslash, so there is no data[i]
      // left to read.
      if (i == piece.size()) break;
    }
    char c = data[i];
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
        take(c);  // "\/" is the only escape Base64 text can need
        continue;
      }
      if (c == '\\') {
        escaped_ = true;
        continue;
      }
      if (c == '"') {
        in_string_ = false;
        if (in_blob_) {
          in_blob_ = false;
          // Set only at the closing quote, so an answer cut off inside the blob is never taken for
          // a complete one.
          found_ = true;
        } else if (in_key_) {
          in_key_ = false;
          last_key_ = key_;
        }
        continue;
      }
      take(c);
      continue;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        if (depth_ == 1 && expect_key_) {
          in_key_ = true;
          key_.clear();
          // Depth 1 and after_colon_ keep out nested fields of the same name and values inside an
          // array; found_ makes the first of duplicate fields win.
          expect_key_ = false;
        } else if (depth_ == 1 && after_colon_ && last_key_ == "ciphertextBlob" && !found_) {
          in_blob_ = true;
        }
        after_colon_ = false;
        break;
      case '{':
      case '[':
        ++depth_;
        if (depth_ == 1 && c == '{') expect_key_ = true;
        after_colon_ = false;
        break;
      case '}':
      case ']':
        --depth_;
        break;
      case ',':
        if (depth_ == 1) expect_key_ = true;
        after_colon_ = false;
        break;
      case ':':
        if (depth_ == 1) after_colon_ = true;
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        break;
      default:
        // Part of a number, true, false or null: the value after the colon is not a string, so a
        // later string must not be taken for it.
        after_colon_ = false;
    }
    if (bad_) return fail("bad base64");
  }
  // Decoded bytes are collected up to 1 MiB before a write. The test comes after the whole piece,
  // so the buffer can grow past that by what one piece decodes to.
  if (pending_.size() >= (1u << 20)) return flush();
  return {};
}

// Call once after the last piece: it writes what is still buffered and returns the total of
// decoded bytes. A leftover partial group fails, so unpadded text such as "QQ" is refused.
Result<std::uint64_t> BlobExtractor::finish() {
  if (bad_ || (count_ != 0)) return fail("bad base64");
  if (!found_) return fail("missing field `ciphertextBlob`");
  QM_TRY(flush());
  return written_;
}

void BlobExtractor::take(char c) {
  if (in_key_) {
    // The cap bounds memory for long keys; a key cut at 64 characters still cannot equal the
    // 14-character name sought.
    if (key_.size() < 64) key_ += c;
    return;
  }
  if (!in_blob_) return;
  int v;
  if (c >= 'A' && c <= 'Z')
    v = c - 'A';
  else if (c >= 'a' && c <= 'z')
    v = c - 'a' + 26;
  else if (c >= '0' && c <= '9')
    v = c - '0' + 52;
  else if (c == '+')
    v = 62;
  else if (c == '/')
    v = 63;
  else if (c == '=')
    v = -1;
  else {
    bad_ = true;
    return;
  }
  // pad_ is never reset, so this refuses "QQ=A" and also data after a finished padded group, as in
  // "QQ==QQ==".
  if (v >= 0 && pad_ > 0) bad_ = true;  // data after padding
  acc_ = (acc_ << 6) | static_cast<std::uint32_t>(v < 0 ? 0 : v);
  if (v < 0) ++pad_;
  if (++count_ == 4) {
    char three[3] = {static_cast<char>(acc_ >> 16), static_cast<char>(acc_ >> 8),
                     static_cast<char>(acc_)};
    // Each padding sign drops one of the three bytes: "QQ==" gives 0x410000 and keeps only 0x41.
    // Three signs, as in "Q===", would leave too few bits for a byte.
    if (pad_ > 2)
      bad_ = true;
    else
      pending_.append(three, static_cast<std::size_t>(3 - pad_));
    count_ = 0;
    acc_ = 0;
  }
}

// Base64 text inside the blob: whole groups of four without padding by table, the rest (a
// group split between pieces, padding, a bad character) one by one.
void BlobExtractor::take_run(const char* p, std::size_t n) {
  static const std::array<std::int8_t, 256> table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int k = 0; k < 64; ++k)
      t[static_cast<unsigned char>(alphabet[k])] = static_cast<std::int8_t>(k);
    return t;
  }();
  // First completes a group begun earlier, so the table loop starts on a group's border: after
  // "QU", the run "JDREVG" gives up "JD" here and "REVG" goes by table.
  std::size_t i = 0;
  while (i < n && count_ != 0) take(p[i++]);
  if (pad_ == 0) {
    const std::size_t start = pending_.size();
    // Makes room for all whole groups (10 characters: 2 groups, 6 bytes) and is trimmed below to
    // what was decoded. Nothing may append to pending_ in between, as out points into it.
    pending_.resize(start + (n - i) / 4 * 3);
    char* out = pending_.data() + start;
    for (; i + 4 <= n; i += 4) {
      const int a = table[static_cast<unsigned char>(p[i])],
                b = table[static_cast<unsigned char>(p[i + 1])];
      const int c = table[static_cast<unsigned char>(p[i + 2])],
                d = table[static_cast<unsigned char>(p[i + 3])];
      // Valid entries are 0 to 63 and the rest -1, so the OR is negative exactly when one of the
      // four is not Base64 data. i stays at this group, and take() then tells padding from a bad
      // character.
      if ((a | b | c | d) < 0) break;
      const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
      out[0] = static_cast<char>(v >> 16);
      out[1] = static_cast<char>(v >> 8);
      out[2] = static_cast<char>(v);
      out += 3;
    }
    pending_.resize(static_cast<std::size_t>(out - pending_.data()));
  }
  for (; i < n && !bad_; ++i) take(p[i]);
}

Result<void> BlobExtractor::flush() {
  out_.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
  // A reader follows the same file, so the bytes must leave the stream's buffer before arrived()
  // announces them below.
  if (progress_) out_.flush();
  if (!out_) return fail(base::Error::io(errno, "write the downloaded content"));
  written_ += pending_.size();
  pending_.clear();
  if (progress_) progress_->arrived(written_);
  return {};
}

}  // namespace quillmere::drive::backend
