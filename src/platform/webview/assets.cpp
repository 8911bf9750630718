/*
 * Serves embedded files that are stored brotli-compressed. A request path is decoded and turned
 * into a table key, the entry is decompressed on first use, and the bytes are kept in a cache
 * guarded by a mutex. Prefetching fills that same cache from a background thread, so later
 * requests can find a page's files ready. The index is filled in the constructor and only read by
 * the methods here, which is why they search it without the lock.
 */
#include "platform/webview/assets.hpp"

#include <brotli/decode.h>

#include <thread>

#include "platform/webview/startup_trace.hpp"

namespace quillmere::webview {

AssetTable::AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {
  index_.reserve(entries.size());
  // The index points into entries_, so the entries must stay in place as long as the table is
  // used.
  for (const AssetEntry& e : entries_) index_.emplace(std::string(e.path), &e);
}

// Null means an unknown key or data that does not decompress; such a failure is not cached, so the
// next call tries again.
std::shared_ptr<const std::string> AssetTable::get(std::string_view key) const {
  auto it = index_.find(std::string(key));
  if (it == index_.end()) return nullptr;
  {
    std::lock_guard lock(cache_mutex_);
    auto c = cache_.find(it->first);
    if (c != cache_.end()) return c->second;
  }
  const auto began = trace_now_us();
  // Decompression runs outside the lock so that it does not hold up readers of other files. Two
  // threads may decode the same entry; emplace keeps the first result and both callers get that
  // one.
  auto decoded = brotli_decode({it->second->data, it->second->size});
  if (startup_trace_on()) trace_step("decompress:" + it->first, began);
  if (!decoded) return nullptr;
  auto bytes = std::make_shared<const std::string>(std::move(*decoded));
  std::lock_guard lock(cache_mutex_);
  return cache_.emplace(it->first, std::move(bytes)).first->second;
}

void AssetTable::prefetch_page(std::string_view page_key) const {
  if (!contains(page_key)) return;
  // The thread is detached and uses this, so the table must outlive it. The key is copied because
  // the caller's view may be gone by the time the thread runs.
  std::thread([this, key = std::string(page_key)] {
    auto page = get(key);
    if (!page) return;
    // Every quoted "/assets/..." path of the page, in the order it names them.
    for (std::size_t at = page->find("\"/assets/"); at != std::string::npos;
         at = page->find("\"/assets/", at + 1)) {
      auto end = page->find('"', at + 1);
      if (end == std::string::npos) break;
      // at is the opening quote and end the closing one, so the slice is the bare path, such as
      // /assets/a.js, which has the form of a table key.
      auto path = std::string_view(*page).substr(at + 1, end - at - 1);
      if (contains(path)) get(path);
    }
  }).detach();
}

// For "/docs/" the keys tried are "/docs", "/docs.html", "/docs/index.html" and then
// "/index.html", so an unknown path gets the main page.
std::optional<Asset> AssetTable::lookup(std::string_view request_path) const {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string key = "/" + path;
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const std::string& k : candidates) {
    if (!index_.contains(k)) continue;
    auto bytes = get(k);
    // An entry that exists but cannot be decompressed ends the lookup instead of falling through
    // to the next candidate.
    if (!bytes) return std::nullopt;
    return Asset{k, bytes, content_type_for(k, *bytes)};
  }
  return std::nullopt;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The extension decides first, case-sensitively; the leading bytes are looked at only when no
// extension matches.
std::string content_type_for(std::string_view path, std::string_view bytes) {
  struct Ext {
    std::string_view ext, type;
  };
  static constexpr Ext kByExt[] = {
      {".html", "text/html"},        {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},          {".woff2", "font/woff2"},    {".woff", "font/woff"},
      {".png", "image/png"},         {".svg", "image/svg+xml"},   {".json", "application/json"},
      {".wasm", "application/wasm"}, {".ico", "image/x-icon"},    {".jpg", "image/jpeg"},
      {".webp", "image/webp"},       {".txt", "text/plain"},      {".map", "application/json"},
  };
  for (const Ext& e : kByExt)
    if (ends_with(path, e.ext)) return std::string(e.type);
  if (bytes.starts_with("\x89PNG")) return "image/png";
  if (bytes.starts_with("wOF2")) return "font/woff2";
  if (bytes.starts_with("<!doctype html") || bytes.starts_with("<!DOCTYPE html") ||
      bytes.starts_with("<html"))
    return "text/html";
  // The length is given because the literal starts with a zero byte: without it the prefix would
  // be empty and match everything.
  if (bytes.starts_with(std::string_view("\0asm", 4))) return "application/wasm";
  return "application/octet-stream";
}

// "a%20b" becomes "a b" (2 * 16 + 0 = 32). A % without two hex digits after it is copied as it
// stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  std::size_t avail_in = data.size();
  const std::uint8_t* next_in = data.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buf[65536];
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
    // All the input was handed over at the start, so a request for more means the stream is cut
    // short; the result is then not SUCCESS and the partial output is dropped below.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;  // truncated stream
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace quillmere::webview
