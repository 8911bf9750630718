// Where a benchmark keeps its stores: a fresh directory under $TMPDIR, removed at the end; with
// QM_BENCH_DIR set, that directory, kept, so that a populated store found there is reused.
//
//   static quillmere::bench::BenchDir dir("qm-store-bench");
//   auto db = open(dir.file("keyed.db"));
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace quillmere::bench {

class BenchDir {
 public:
  explicit BenchDir(const std::string& prefix) {
    if (const char* keep = std::getenv("QM_BENCH_DIR")) {
      path_ = keep;
      keep_ = true;
    } else {
      const char* tmp = std::getenv("TMPDIR");
      path_ = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") /
              (prefix + "-" + std::to_string(::getpid()));
    }
    std::filesystem::create_directories(path_);
  }
  ~BenchDir() {
    std::error_code ec;
    if (!keep_) std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;

  bool kept() const { return keep_; }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace quillmere::bench
