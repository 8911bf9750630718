// The answer of GET /api/files/{id} read as it arrives: the Base64 text of its top-level
// "ciphertextBlob" decoded to a stream, whatever the pieces' boundaries (inside an escape, a
// quote, a group of four), and how far a running download has come.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <span>
#include <string>

#include "base/error.hpp"
#include "drive/backend/app_backend.hpp"

namespace quillmere::drive::backend {

// How far a running download has written its file, for a reader of the same file.
struct AppBackend::DownloadProgress {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t written = 0;
  bool finished = false;
  std::atomic<bool> cancel{false};

  void arrived(std::uint64_t total) {
    {
      std::lock_guard l(m);
      written = total;
    }
    cv.notify_all();
  }
  void finish() {
    {
      std::lock_guard l(m);
      finished = true;
    }
    cv.notify_all();
  }
};

class BlobExtractor {
 public:
  BlobExtractor(std::ostream& out, AppBackend::DownloadProgress* progress);

  Result<void> add(std::span<const std::uint8_t> piece);
  Result<std::uint64_t> finish();

 private:
  void take(char c);
  void take_run(const char* p, std::size_t n);
  Result<void> flush();

  std::ostream& out_;
  AppBackend::DownloadProgress* progress_;
  std::string pending_;
  std::uint64_t written_ = 0;
  int depth_ = 0;
  bool in_string_ = false, escaped_ = false, in_key_ = false, expect_key_ = false;
  bool after_colon_ = false, in_blob_ = false, found_ = false, bad_ = false;
  std::string key_, last_key_;
  std::uint32_t acc_ = 0;
  int count_ = 0, pad_ = 0;
};

}  // namespace quillmere::drive::backend
