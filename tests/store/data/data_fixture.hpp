// A real store for one test: a fresh SQLCipher file in a private temporary directory, opened
// through the store's own opening path (so every table is at the current schema).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "store/db.hpp"
#include "store/open.hpp"

namespace quillmere::store::testing {

namespace fs = std::filesystem;

class DataStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm-store-data-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    db_path_ = (dir_ / "quillmere-test.db").string();
    base::random_fill(key_);
    auto db = store::open(db_path_, key_);
    ASSERT_TRUE(db) << db.error().chain();
    db_ = std::move(*db);
  }
  void TearDown() override {
    db_.close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Connection& db() { return db_; }
  fs::path blobs() const { return dir_ / "quillmere-test.blobs"; }

  // Runs SQL that must succeed.
  void sql(const std::string& text) {
    auto r = db_.exec(text);
    ASSERT_TRUE(r) << text << ": " << r.error().chain();
  }
  std::int64_t count(const std::string& query) {
    auto r = db_.query_int64(query);
    EXPECT_TRUE(r) << query << ": " << (r ? "" : r.error().chain());
    return r ? *r : -1;
  }
  // A live file row with the given id (bound, so any bytes work).
  void add_file(const std::string& id, const std::string& created_at = "2026-01-01T00:00:00Z") {
    auto r = db_.execute(
        "INSERT INTO files(id,parent_id,headers_blob,size_bytes,created_at) "
        "VALUES(?1,NULL,'h',0,?2)",
        id, created_at);
    ASSERT_TRUE(r) << r.error().chain();
  }

  static std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 12));
    return v;
  }
  static std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  // Every entry of the blobs directory (names only).
  std::vector<std::string> blob_entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(blobs(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::string db_path_;
  std::array<std::uint8_t, kStoreKeySize> key_{};
  Connection db_;
};

}  // namespace quillmere::store::testing
