// The embedded interface: files of the web build, Brotli-compressed into the executable at
// build time and looked up by path. Portable: no desktop headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmere::webview {

// One generated entry: the key ("/index.html", "/assets/...") and its compressed bytes.
struct AssetEntry {
  std::string_view path;
  const std::uint8_t* data;
  std::size_t size;
};

// A served asset: the key it was found under, its bytes and its content type.
struct Asset {
  std::string path;
  std::shared_ptr<const std::string> bytes;
  std::string content_type;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const AssetEntry> entries);

  std::size_t size() const { return index_.size(); }
  bool contains(std::string_view key) const { return index_.contains(std::string(key)); }

  // The lookup of a request path: one trailing "/" removed, percent-decoded, empty meaning
  // "index.html"; then the key, the key + ".html", the key + "/index.html", and "/index.html".
  // None when even the page is missing. Decompressed once, then served from memory.
  std::optional<Asset> lookup(std::string_view request_path) const;

  // The decompressed bytes under an exact key.
  std::shared_ptr<const std::string> get(std::string_view key) const;

  // Decompresses a page and the assets it names ("/assets/..." in its text) on a thread of
  // their own, so that they are in memory when the window first asks for them. Does nothing
  // for a key the table does not hold.
  void prefetch_page(std::string_view page_key) const;

  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
  std::unordered_map<std::string, const AssetEntry*> index_;
  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const std::string>> cache_;
};

// The content type of an asset: by its extension, else by its first bytes, else
// "application/octet-stream". Scripts are always "text/javascript".
std::string content_type_for(std::string_view path, std::string_view bytes);

// Percent-decoding of a request path; invalid escapes stay as they are.
std::string percent_decode(std::string_view s);

// Brotli decoding; none when the data is not a valid stream.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> data);

}  // namespace quillmere::webview
