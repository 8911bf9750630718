// The embedded asset table: the lookup of request paths with its fall-backs, content types,
// and the bytes coming back exactly as built.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/webview/assets.hpp"

// Checks an asset table from two sides: a written list of requests with the key and type each must
// give, and the fixture folder on disk, whose files must all come back unchanged. Those two cases
// share one table, built on first use and kept for the whole run, so its cache carries over
// between them. The last case builds its own one-entry table to cover the lookups that find
// nothing.
std::span<const quillmere::webview::AssetEntry> platform_fixture_assets();

namespace {

using quillmere::webview::AssetEntry;
using quillmere::webview::AssetTable;
namespace fs = std::filesystem;

const AssetTable& table() {
  static const AssetTable t(platform_fixture_assets());
  return t;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AssetTable, LooksUpRequestPathsWithFallbacksAndTypes) {
  struct Case {
    const char* request;
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/page", "/page.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/app-1234.js", "/assets/app-1234.js", "text/javascript"},
      {"/assets/worker.mjs", "/assets/worker.mjs", "text/javascript"},
      {"/assets/a%20b.css", "/assets/a b.css", "text/css"},
      {"/assets/font.woff2", "/assets/font.woff2", "font/woff2"},
      {"/assets/logo.png", "/assets/logo.png", "image/png"},
      {"/assets/data.bin", "/assets/data.bin", "application/octet-stream"},
      // Anything unknown shows the application's page.
      {"/assets/missing.js", "/index.html", "text/html"},
      {"/nowhere/deep/", "/index.html", "text/html"},
      {"/%zz", "/index.html", "text/html"},
      {"/..%2f..%2fetc/passwd", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    auto a = table().lookup(c.request);
    // An empty result ends the case here, before the lines below dereference it.
    ASSERT_TRUE(a) << c.request;
    EXPECT_EQ(a->path, c.key) << c.request;
    EXPECT_EQ(a->content_type, c.type) << c.request;
  }
}

// The walk finds a file that has no entry, and the final size comparison finds an entry that has
// no file, so both directions are needed.
TEST(AssetTable, EveryFileComesBackByteForByte) {
  const fs::path root = QM_FIXTURE_DIR;
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // generic_string writes forward slashes on every platform, and the leading slash gives the
    // form the table's keys have, such as /docs/index.html.
    std::string key = "/" + fs::relative(e.path(), root).generic_string();
    auto bytes = table().get(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, read(e.path())) << key;
    // Served from the cache after the first use: the same buffer.
    EXPECT_EQ(bytes.get(), table().get(key).get());
  }
  EXPECT_EQ(table().size(), files);
}

TEST(AssetTable, WithoutThePageUnknownPathsFindNothingAndBadDataIsRefused) {
  static const std::uint8_t garbage[] = {0xff, 0x00, 0x12};
  static const AssetEntry entries[] = {{"/assets/x.js", garbage, sizeof garbage}};
  AssetTable t(entries);
  EXPECT_FALSE(t.lookup("/nothing"));
  EXPECT_FALSE(t.lookup("/assets/x.js"));  // not a Brotli stream
  EXPECT_EQ(t.get("/assets/x.js"), nullptr);
}

}  // namespace
