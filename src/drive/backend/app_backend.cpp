#include "drive/backend/app_backend.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <condition_variable>
#include <thread>
#include <fcntl.h>
#include <sstream>
#include <streambuf>
#include <map>
#include <set>

#include "base/base64.hpp"
#include "base/helpers.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "crypto/crypto.hpp"
#include "crypto/stream.hpp"
#include "drive/core/layout.hpp"
#include "drive/core/saved_table.hpp"
#include "net/stream_get.hpp"
#include "records/drive.hpp"
#include "records/service.hpp"
#include "share_keys/share_keys.hpp"
#include "store/content.hpp"
#include "store/files.hpp"
#include "store/kv.hpp"
#include "store/outbox.hpp"
#include "sync/push.hpp"

namespace quillmere::drive::backend {

namespace {

using records::Value;

// Source files of cross-share moves waiting for their copy to reach the service:
// [[copy's local id, source id], ...]. Their trash and delete are queued only once the copy's
// promotion shows the upload was confirmed.
constexpr std::string_view kMovedSources = "drive_moved_sources";

std::string now_text() { return base::utc_timestamp_now(); }

std::string json_string(std::string_view s) {
  std::string out;
  records::write_string(s, out);
  return out;
}

Value str_value(std::string s) { return Value{std::move(s)}; }

std::string write(const Value& v) {
  std::string out;
  records::write_value(v, out);
  return out;
}

// An RFC 6901 pointer token.
std::string pointer_token(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

// Follows a pointer of already-escaped tokens; nullptr when any step is missing.
const Value* at_pointer(const Value& root, std::initializer_list<std::string_view> tokens) {
  const Value* v = &root;
  for (std::string_view t : tokens) {
    std::string key;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '~' && i + 1 < t.size() && (t[i + 1] == '0' || t[i + 1] == '1')) {
        key += t[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        key += t[i];
      }
    }
    v = v->find(key);
    if (!v) return nullptr;
  }
  return v;
}

std::optional<std::string> string_at(const Value& root,
                                     std::initializer_list<std::string_view> tokens) {
  const Value* v = at_pointer(root, tokens);
  if (!v || !v->string()) return std::nullopt;
  return *v->string();
}

Value parse_or_null(const std::optional<std::string>& text) {
  if (!text) return Value{};
  auto v = records::parse_value(*text);
  return v ? std::move(*v) : Value{};
}

// The parents of the live folders.
std::unordered_map<std::string, std::optional<std::string>> folder_parents(
    const std::vector<store::FileFolderRow>& rows) {
  std::unordered_map<std::string, std::optional<std::string>> m;
  for (const auto& r : rows) m.emplace(r.id, r.parent_id);
  return m;
}

std::optional<std::string> inherited_share_id(
    const Value& shares, const std::unordered_map<std::string, std::optional<std::string>>& parents,
    std::string current) {
  for (int count = 0; count < 64; ++count) {
    if (auto s = share_id_at(shares, current)) return s;
    auto it = parents.find(current);
    if (it == parents.end() || !it->second) return std::nullopt;
    current = *it->second;
  }
  return std::nullopt;
}

// A JSON object from decrypted headers: null counts as empty, another type fails.
Result<Value::Object> headers_object(std::string_view text) {
  auto v = records::parse_value(text);
  if (!v) return fail(error_text(std::move(v.error())));
  if (v->is_null()) return Value::Object{};
  if (!v->object()) return fail("headers are not a JSON object");
  return *v->object();
}

std::span<const std::uint8_t> as_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string content_type_for(std::string_view name) {
  static const std::map<std::string, std::string_view, std::less<>> table = {
      {"md", "text/markdown"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"csv", "text/csv"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"pdf", "application/pdf"},
      {"rtf", "application/rtf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"odp", "application/vnd.oasis.opendocument.presentation"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"svg", "image/svg+xml"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
      {"zip", "application/zip"},
  };
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // Every extension of the table is ASCII; a non-ASCII one never matches.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  auto it = table.find(ext);
  return std::string(it == table.end() ? "application/octet-stream" : it->second);
}

std::string new_local_id() {
  std::array<std::uint8_t, 16> b{};
  base::random_fill(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex;
  for (auto c : b) hex += fmt::format("{:02x}", c);
  return fmt::format("local:{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

DriveError status_error(int status) {
  switch (status) {
    case 401:
    case 403:
      return DriveError::Access;
    case 404:
      return DriveError::NotFound;
    case 409:
      return DriveError::Exists;
    case 413:
    case 507:
      return DriveError::TooBig;
    default:
      return DriveError::Io;
  }
}

std::optional<std::string> share_id_at(const Value& shares, std::string_view folder_id) {
  return string_at(shares, {"folders", pointer_token(folder_id), "shareId"});
}

AppBackend::AppBackend(Holders h) : h_(std::move(h)) {}

// ---- shared helpers ----

DriveResult<net::WebResponse> AppBackend::api_request(std::string_view method,
                                                      std::string_view path,
                                                      const std::optional<std::string>& token,
                                                      const std::optional<std::string>& body) {
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = fmt::format("{}{}", h_.http.base_url(), path);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("X-Quillmere-Client", "desktop");
  if (token) req.headers.emplace_back("X-CSRF-Token", *token);
  req.body = body;
  auto r = net::send_same_origin_request(h_.http, req);
  if (!r) return std::unexpected(DriveError::Offline);
  return std::move(*r);
}

DriveResult<std::string> AppBackend::csrf_token(bool force) {
  if (!force) {
    std::lock_guard g(csrf_mutex_);
    if (csrf_) return *csrf_;
  }
  auto r = api_request("GET", "/api/auth/csrf-token", std::nullopt, std::nullopt);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(status_error(r->status));
  auto v = records::parse_value(r->body);
  if (!v) return std::unexpected(DriveError::Io);
  auto token = string_at(*v, {"filesMutate"});
  if (!token) return std::unexpected(DriveError::Io);
  std::lock_guard g(csrf_mutex_);
  csrf_ = *token;
  return *token;
}

DriveResult<net::WebResponse> AppBackend::send_mutation(std::string_view method, std::string path,
                                                        std::optional<std::string> body) {
  auto token = csrf_token(false);
  if (!token) return std::unexpected(token.error());
  for (int round = 0;; ++round) {
    auto r = api_request(method, path, *token, body);
    if (!r) return r;
    if (r->status >= 200 && r->status <= 299) return r;
    if (round == 0 && (r->status == 400 || r->status == 403)) {
      token = csrf_token(true);
      if (!token) return std::unexpected(token.error());
      continue;
    }
    return std::unexpected(status_error(r->status));
  }
}

Result<std::string> AppBackend::decrypt_text(std::string_view armored) {
  auto g = h_.crypto.lock();
  if (!g.get()) return fail("locked");
  auto r = crypto::decrypt_text(*g.get(), armored);
  if (!r) return fail(error_text(std::move(r.error())));
  return std::move(*r);
}

Result<std::string> AppBackend::encrypt_for_key(std::string_view text, std::string_view key) {
  auto g = h_.crypto.lock();
  auto r = crypto::encrypt_for_recipients(nullptr, as_span(text), false, {std::string(key)},
                                          false, false);
  if (!r) return fail(error_text(std::move(r.error())));
  return std::move(*r);
}

Result<Value> AppBackend::load_shares() {
  auto text = QM_TRY(with_store([](store::Connection& db, store::Connection*) {
    return store::kv_get(db, "files_shares");
  }));
  return parse_or_null(text);
}

Result<std::optional<std::string>> AppBackend::folder_share_id(
    std::optional<std::string_view> folder) {
  if (!folder) return std::nullopt;
  auto shares = QM_TRY(load_shares());
  if (auto own = share_id_at(shares, *folder)) return own;
  auto rows = QM_TRY(with_store([](store::Connection& db, store::Connection*) {
    return store::list_file_folders(db);
  }));
  return inherited_share_id(shares, folder_parents(rows), std::string(*folder));
}

Result<std::optional<std::string>> AppBackend::file_share_id(std::string_view file_id) {
  auto shares = QM_TRY(load_shares());
  return string_at(shares, {"files", pointer_token(file_id), "shareId"});
}

Result<std::string> AppBackend::share_key(std::string_view share_id, std::string_view missing) {
  auto shares = QM_TRY(load_shares());
  const Value* keys = shares.find("keys");
  const Value* entry = keys ? keys->find(share_id) : nullptr;
  const Value* armored = entry ? entry->find("publicKeyArmored") : nullptr;
  if (!armored || !armored->string()) return fail(std::string(missing));
  auto g = h_.crypto.lock();
  if (!g.get()) return fail("locked");
  switch (share_keys::matches_server_key(*g.get(), share_id, *armored->string())) {
    case share_keys::ServerKeyMatch::Match:
      return *armored->string();
    case share_keys::ServerKeyMatch::NotHeld:
      return fail(std::string(missing));
    case share_keys::ServerKeyMatch::Mismatch:
      break;
  }
  return fail("a key for this share didn't match the one on the server");
}

Result<std::string> AppBackend::folder_key(std::optional<std::string_view> folder) {
  auto share = QM_TRY(folder_share_id(folder));
  if (share) return share_key(*share, "this shared folder's key isn't on this device yet");
  auto g = h_.crypto.lock();
  if (!g.get()) return fail("locked");
  auto k = crypto::armored_public_key(g.get()->cert);
  if (!k) return fail(error_text(std::move(k.error())));
  return std::move(*k);
}

Result<std::string> AppBackend::file_key(std::string_view file_id) {
  auto own = QM_TRY(file_share_id(file_id));
  if (own) return share_key(*own, "this shared file's key isn't on this device yet");
  auto parent = QM_TRY(with_store([&](store::Connection& db, store::Connection*) {
    return store::file_parent_id(db, file_id);
  }));
  if (parent) return folder_key(std::string_view(*parent));
  return folder_key(std::nullopt);
}

// ---- tree ----

Result<DriveTree> AppBackend::load_tree() {
  struct Read {
    Value shares;
    std::vector<std::string> chosen;
    std::vector<store::FileFolderRow> folders;
    std::vector<store::FileRow> files;
  };
  auto read = QM_TRY(with_store([](store::Connection& db, store::Connection*) -> Result<Read> {
    Read r;
    r.shares = parse_or_null(QM_TRY(store::kv_get(db, "files_shares")));
    auto chosen = store::kv_get(db, records::kDriveFolders);
    if (chosen && *chosen) {
      if (auto list = records::parse_json_string_list(**chosen)) r.chosen = std::move(*list);
    }
    auto folders = store::list_file_folders(db);
    if (!folders) return fail(error_text(std::move(folders.error())));
    auto files = store::list_files(db, false);
    if (!files) return fail(error_text(std::move(files.error())));
    r.folders = std::move(*folders);
    r.files = std::move(*files);
    return r;
  }));

  DriveTree tree;
  tree.chosen = std::move(read.chosen);
  struct FolderCache {
    std::string id, name;
    std::optional<std::string> kind;
  };
  struct FileCache {
    std::string id, name;
    std::optional<std::string> type;
  };
  std::vector<FolderCache> folder_cache;
  std::vector<FileCache> file_cache;
  {
    auto g = h_.crypto.lock();
    const crypto::UnlockedKey* key = g.get();
    for (auto& row : read.folders) {
      if (row.name && !row.name->empty()) {
        tree.folders.push_back({row.id, *row.name, row.parent_id, row.kind, false});
        continue;
      }
      if (!key) continue;
      auto text = crypto::decrypt_text(*key, row.headers_blob);
      if (!text) continue;
      auto m = records::parse_folder_manifest(*text);
      if (!m) continue;
      tree.folders.push_back({row.id, m->name, row.parent_id, m->kind, false});
      folder_cache.push_back({row.id, m->name, m->kind});
    }
    for (auto& row : read.files) {
      TreeFile f{row.id, "", row.created_at, row.parent_id,
                 row.size_bytes < 0 ? 0 : static_cast<std::uint64_t>(row.size_bytes),
                 row.version, false};
      if (row.name && !row.name->empty()) {
        f.name = *row.name;
        tree.files.push_back(std::move(f));
        continue;
      }
      if (!key) continue;
      auto text = crypto::decrypt_text(*key, row.headers_blob);
      if (!text) continue;
      auto m = records::parse_file_manifest(*text);
      if (!m) continue;
      f.name = m->filename;
      file_cache.push_back(
          {row.id, m->filename,
           m->contentType.empty() ? std::nullopt : std::optional<std::string>(m->contentType)});
      tree.files.push_back(std::move(f));
    }
  }
  if (!folder_cache.empty() || !file_cache.empty()) {
    auto g = h_.store.lock();
    if (store::Connection* db = g.get()) {
      for (auto& c : folder_cache) (void)store::set_file_folder_name(*db, c.id, c.name, c.kind);
      for (auto& c : file_cache) (void)store::set_file_manifest(*db, c.id, c.name, c.type);
    }
  }
  mark_view_only(read.shares, tree.folders, tree.files);
  return tree;
}

// ---- content ----

namespace {

}  // namespace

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

namespace {

using DownloadProgress = AppBackend::DownloadProgress;

// Reads a file that a download is still writing: waits for more bytes until it has finished,
// so the decryption follows the download instead of waiting for its end.
class GrowingFile final : public std::streambuf {
 public:
  GrowingFile(int fd, DownloadProgress& progress) : fd_(fd), progress_(progress), buffer_(262144) {}

 protected:
  int_type underflow() override {
    std::uint64_t available = 0;
    {
      std::unique_lock l(progress_.m);
      progress_.cv.wait(l, [&] { return progress_.written > at_ || progress_.finished; });
      available = progress_.written - at_;
    }
    if (available == 0) return traits_type::eof();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(available, buffer_.size()));
    const ssize_t n = ::pread(fd_, buffer_.data(), want, static_cast<off_t>(at_));
    if (n <= 0) return traits_type::eof();
    at_ += static_cast<std::uint64_t>(n);
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  int fd_;
  DownloadProgress& progress_;
  std::vector<char> buffer_;
  std::uint64_t at_ = 0;
};

// Reads the answer of GET /api/files/{id} piece by piece and writes the Base64-decoded text of
// its top-level "ciphertextBlob" to a file, so that a download of any size holds only one
// piece in memory.
class BlobExtractor {
 public:
  BlobExtractor(std::ofstream& out, DownloadProgress* progress) : out_(out), progress_(progress) {}

  Result<void> add(std::span<const std::uint8_t> piece) {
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
          after_colon_ = false;
      }
      if (bad_) return fail("bad base64");
    }
    if (pending_.size() >= (1u << 20)) return flush();
    return {};
  }

  Result<std::uint64_t> finish() {
    if (bad_ || (count_ != 0)) return fail("bad base64");
    if (!found_) return fail("missing field `ciphertextBlob`");
    QM_TRY(flush());
    return written_;
  }

 private:
  void take(char c) {
    if (in_key_) {
      if (key_.size() < 64) key_ += c;
      return;
    }
    if (!in_blob_) return;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') v = -1;
    else {
      bad_ = true;
      return;
    }
    if (v >= 0 && pad_ > 0) bad_ = true;  // data after padding
    acc_ = (acc_ << 6) | static_cast<std::uint32_t>(v < 0 ? 0 : v);
    if (v < 0) ++pad_;
    if (++count_ == 4) {
      char three[3] = {static_cast<char>(acc_ >> 16), static_cast<char>(acc_ >> 8), static_cast<char>(acc_)};
      if (pad_ > 2) bad_ = true;
      else pending_.append(three, static_cast<std::size_t>(3 - pad_));
      count_ = 0;
      acc_ = 0;
    }
  }
  // Base64 text inside the blob: whole groups of four without padding by table, the rest (a
  // group split between pieces, padding, a bad character) one by one.
  void take_run(const char* p, std::size_t n) {
    static const std::array<std::int8_t, 256> table = [] {
      std::array<std::int8_t, 256> t{};
      t.fill(-1);
      const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(alphabet[k])] = static_cast<std::int8_t>(k);
      return t;
    }();
    std::size_t i = 0;
    while (i < n && count_ != 0) take(p[i++]);
    if (pad_ == 0) {
      const std::size_t start = pending_.size();
      pending_.resize(start + (n - i) / 4 * 3);
      char* out = pending_.data() + start;
      for (; i + 4 <= n; i += 4) {
        const int a = table[static_cast<unsigned char>(p[i])], b = table[static_cast<unsigned char>(p[i + 1])];
        const int c = table[static_cast<unsigned char>(p[i + 2])], d = table[static_cast<unsigned char>(p[i + 3])];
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
  Result<void> flush() {
    out_.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
    if (progress_) out_.flush();
    if (!out_) return fail(base::Error::io(errno, "write the downloaded content"));
    written_ += pending_.size();
    pending_.clear();
    if (progress_) progress_->arrived(written_);
    return {};
  }

  std::ofstream& out_;
  DownloadProgress* progress_;
  std::string pending_;
  std::uint64_t written_ = 0;
  int depth_ = 0;
  bool in_string_ = false, escaped_ = false, in_key_ = false, expect_key_ = false;
  bool after_colon_ = false, in_blob_ = false, found_ = false, bad_ = false;
  std::string key_, last_key_;
  std::uint32_t acc_ = 0;
  int count_ = 0, pad_ = 0;
};

}  // namespace

Result<std::filesystem::path> AppBackend::download_temp_path(std::string_view file_id) {
  auto temp = QM_TRY(with_store([&](store::Connection& db, store::Connection*) -> Result<std::filesystem::path> {
    QM_TRY(store::ensure_blobs_dir(db));
    return store::content_temp_path(db, file_id);
  }));
  ::unlink(temp.c_str());
  return temp;
}

Result<std::uint64_t> AppBackend::download_to(std::string_view file_id, std::ofstream& out,
                                              DownloadProgress* progress) {
  BlobExtractor blob(out, progress);
  net::Headers headers{{"Content-Type", "application/json"}, {"X-Quillmere-Client", "desktop"}};
  auto status = net::stream_get(h_.http, fmt::format("{}/api/files/{}", h_.http.base_url(), sync::path_segment(file_id)),
                                headers, [&](std::span<const std::uint8_t> piece) { return blob.add(piece); });
  if (!status) {
    auto e = std::move(status.error());
    if (e.outer() == "bad base64") return fail("bad base64");
    if (e.outer() == "download cancelled") return fail(std::move(e));
    return fail("offline \u2014 file content not on this device yet");
  }
  if (*status < 200 || *status > 299)
    return fail(fmt::format("file content not on this device yet (server answered {})", *status));
  auto length = blob.finish();
  if (!length) return fail(error_text(std::move(length.error())));
  out.close();
  if (!out) return fail(base::Error::io(errno, "write the downloaded content"));
  return *length;
}

Result<void> AppBackend::keep_download(std::string_view file_id, const std::filesystem::path& temp,
                                       std::uint64_t length) {
  return with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    if (length > store::CONTENT_INLINE_MAX) {
      auto c = store::commit_content_file(db, file_id, temp);
      if (!c) return fail(error_text(std::move(c.error())));
      return {};
    }
    std::ifstream in(temp, std::ios::binary);
    std::vector<std::uint8_t> cipher(length);
    if (!in.read(reinterpret_cast<char*>(cipher.data()), static_cast<std::streamsize>(cipher.size())))
      return fail("file content not kept");
    auto set = store::set_file_content(db, file_id, cipher);
    if (!set) return fail(error_text(std::move(set.error())));
    return {};
  });
}

namespace {

struct Unlink {
  std::filesystem::path p;
  ~Unlink() { ::unlink(p.c_str()); }
};

}  // namespace

// Downloads the file's ciphertext into the store: streamed to the content's temporary file,
// then kept inline or as the content file by its length.
Result<void> AppBackend::download_content(std::string_view file_id) {
  auto temp = QM_TRY(download_temp_path(file_id));
  Unlink cleanup{temp};
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) return fail(base::Error::io(errno, "open the download's file"));
  auto length = QM_TRY(download_to(file_id, out, nullptr));
  return keep_download(file_id, temp, length);
}

Result<std::optional<store::StoredContent>> AppBackend::kept_content(std::string_view file_id) {
  return with_store([&](store::Connection& db, store::Connection*) {
    return store::file_content(db, file_id);
  });
}

Result<store::StoredContent> AppBackend::stored_ciphertext(std::string_view file_id) {
  auto found = QM_TRY(kept_content(file_id));
  if (!found) {
    if (file_id.starts_with("local:")) return fail("file content not on this device");
    std::lock_guard dl(download_lock_);
    found = QM_TRY(kept_content(file_id));
    if (!found) {
      QM_TRY(download_content(file_id));
      found = QM_TRY(kept_content(file_id));
      if (!found) return fail("file content not kept");
    }
  }
  return std::move(*found);
}

namespace {

// An output stream buffer that hands what is written to a sink in pieces of its buffer's
// size; the buffer holds plaintext and is wiped when done.
class SinkBuffer final : public std::streambuf {
 public:
  explicit SinkBuffer(const ContentSink& sink) : sink_(sink), buffer_(kPiece) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }
  ~SinkBuffer() override { base::secure_wipe(buffer_.data(), buffer_.size()); }
  std::uint64_t handed() const { return handed_; }
  std::optional<Error>& error() { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!hand_over()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return hand_over() ? 0 : -1; }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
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

 private:
  static constexpr std::size_t kPiece = 1048576;
  bool hand_over() {
    if (error_) return false;
    auto n = static_cast<std::size_t>(pptr() - pbase());
    if (n == 0) return true;
    auto r = sink_(std::span(reinterpret_cast<const std::uint8_t*>(pbase()), n));
    if (!r) {
      error_ = std::move(r.error());
      return false;
    }
    handed_ += n;
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return true;
  }
  const ContentSink& sink_;
  std::vector<char> buffer_;
  std::uint64_t handed_ = 0;
  std::optional<Error> error_;
};

}  // namespace

namespace {

// A copy of the held key's decryption keys (the user's and the opened share keys'), so that a
// decryption that waits for the network or for a slow sink does not hold the key holder's lock
// meanwhile. Its secrets are wiped when it goes.
struct KeyCopy {
  std::vector<std::vector<crypto::DecryptionKey>> keys;
  std::vector<base::SecretBytes> material;

  explicit KeyCopy(const crypto::UnlockedKey& held) {
    const auto sources = crypto::decryption_key_list(held);
    keys.reserve(sources.size());
    material.reserve(sources.size());
    for (const auto& s : sources) {
      keys.push_back(*s.keys);
      material.push_back(*s.material);
    }
  }
  crypto::DecryptionKeyList list() const {
    crypto::DecryptionKeyList out;
    for (std::size_t i = 0; i < keys.size(); ++i) out.push_back({&keys[i], &material[i]});
    return out;
  }
};

}  // namespace

Result<std::uint64_t> AppBackend::decrypt_into(std::istream& in, const ContentSink& sink) {
  SinkBuffer out_buffer(sink);
  std::ostream out(&out_buffer);
  std::optional<KeyCopy> keys;
  {
    auto g = h_.crypto.lock();
    if (!g.get()) return fail("locked");
    keys.emplace(*g.get());
  }
  auto opened = crypto::detail::decrypt_to_stream(keys->list(), in, out, {});
  if (out_buffer.error()) return fail(std::move(*out_buffer.error()));
  if (!opened) return fail(error_text(std::move(opened.error())));
  return out_buffer.handed();
}

Result<std::uint64_t> AppBackend::stream_content(std::string_view file_id, const ContentSink& sink) {
  auto found = QM_TRY(kept_content(file_id));
  if (!found) {
    if (file_id.starts_with("local:")) return fail("file content not on this device");
    std::unique_lock dl(download_lock_);
    found = QM_TRY(kept_content(file_id));
    if (!found) {
      auto sent = follow_download(file_id, sink);
      dl.unlock();
      return sent;
    }
  }
  if (auto* in = std::get_if<store::InlineContent>(&*found)) {
    std::string view(reinterpret_cast<const char*>(in->bytes.data()), in->bytes.size());
    std::istringstream stream(std::move(view));
    return decrypt_into(stream, sink);
  }
  std::ifstream stream;
  std::vector<char> read_buffer(262144);
  stream.rdbuf()->pubsetbuf(read_buffer.data(), static_cast<std::streamsize>(read_buffer.size()));
  stream.open(std::get<store::FileContent>(*found).path, std::ios::binary);
  if (!stream) return fail("file content not kept");
  return decrypt_into(stream, sink);
}

// The download runs on its own thread into the temporary file while this one decrypts what has
// arrived; the ciphertext is kept in the store once the download is complete, as any other.
Result<std::uint64_t> AppBackend::follow_download(std::string_view file_id, const ContentSink& sink) {
  auto temp = QM_TRY(download_temp_path(file_id));
  Unlink cleanup{temp};
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) return fail(base::Error::io(errno, "open the download's file"));
  const int reader = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0) return fail(base::Error::io(errno, "open the download's file"));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_reader{reader};

  DownloadProgress progress;
  Result<std::uint64_t> downloaded = fail("download not run");
  std::thread download([&] {
    downloaded = download_to(file_id, out, &progress);
    progress.finish();
  });
  GrowingFile arriving(reader, progress);
  std::istream in(&arriving);
  bool sink_failed = false;
  auto sent = decrypt_into(in, [&](std::span<const std::uint8_t> piece) -> Result<void> {
    auto r = sink(piece);
    if (!r) sink_failed = true;
    return r;
  });
  // Nobody takes the rest: the download stops too.
  if (sink_failed) progress.cancel = true;
  download.join();
  if (sink_failed) return sent;
  if (!downloaded) return fail(std::move(downloaded.error()));
  QM_TRY(keep_download(file_id, temp, *downloaded));
  return sent;
}

Result<Bytes> AppBackend::fetch_content(std::string_view file_id) {
  auto found = QM_TRY(stored_ciphertext(file_id));
  auto g = h_.crypto.lock();
  if (!g.get()) return fail("locked");
  Result<base::Bytes> plain = std::visit(
      [&](auto& c) -> Result<base::Bytes> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, store::InlineContent>) {
          return crypto::decrypt_bytes(*g.get(), c.bytes);
        } else {
          std::ifstream in(c.path, std::ios::binary);
          if (!in) return fail("file content not kept");
          return crypto::decrypt_reader(*g.get(), in);
        }
      },
      found);
  if (!plain) return fail(error_text(std::move(plain.error())));
  Bytes out(plain->begin(), plain->end());
  base::secure_wipe(plain->data(), plain->size());
  return out;
}

namespace {

// The service id a local file was promoted to after its upload, if it was.
Result<std::optional<std::string>> promotion_for(store::Connection& db, std::string_view local) {
  auto text = QM_TRY(store::kv_get(db, records::kDrivePromotions));
  for (auto& [from, to] : records::read_or_empty<records::StringPairList>(text))
    if (from == local) return to;
  return std::nullopt;
}

// The newest version this device's own content replacements made of the file since the
// drive's last rebuild took them (the interface records each one as it is sent).
Result<std::optional<std::int64_t>> own_upload_version(store::Connection& db, std::string_view id) {
  auto text = QM_TRY(store::kv_get(db, records::kDriveUploads));
  std::optional<std::int64_t> out;
  for (auto& [file, version] : records::read_or_empty<records::IdNumberList>(text))
    if (file == id && (!out || version > *out)) out = version;
  return out;
}

}  // namespace

Result<AppBackend::Sealed> AppBackend::seal_content(std::string_view id,
                                                    std::span<const std::uint8_t> content,
                                                    std::string_view key) {
  Sealed s;
  std::vector<std::string> recipients{std::string(key)};
  if (content.size() <= store::CONTENT_INLINE_MAX) {
    auto c = crypto::encrypt_bytes(content, recipients);
    if (!c) return fail(error_text(std::move(c.error())));
    s.inline_bytes = std::move(*c);
    return s;
  }
  auto path = QM_TRY(with_store([&](store::Connection& db, store::Connection*) {
    return store::content_temp_path(db, id);
  }));
  s.temp_path = path.string();
  ::unlink(s.temp_path.c_str());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::array<char, 8192> buffer{};
  out.rdbuf()->pubsetbuf(buffer.data(), buffer.size());
  auto r = crypto::encrypt_stream(content, recipients, out);
  out.close();
  if (!r || !out) {
    ::unlink(s.temp_path.c_str());
    return fail(r ? std::string("could not write the content file") : error_text(std::move(r.error())));
  }
  return s;
}

Result<void> AppBackend::store_sealed(store::Connection& db, std::string_view id,
                                      const Sealed& s) {
  auto r = s.inline_bytes ? store::set_file_content(db, id, *s.inline_bytes)
                          : store::commit_content_file(db, id, s.temp_path);
  if (!r) return fail(error_text(std::move(r.error())));
  return {};
}

Result<std::string> AppBackend::create_local_file(std::optional<std::string_view> parent,
                                                  std::string_view name,
                                                  std::span<const std::uint8_t> content) {
  auto key = QM_TRY(folder_key(parent));
  std::string type = content_type_for(name);
  Value::Object h;
  h["contentType"] = str_value(type);
  h["filename"] = str_value(std::string(name));
  h["sizeBytes"] = Value{static_cast<std::uint64_t>(content.size())};
  h["uploadedAt"] = str_value(now_text());
  auto headers = QM_TRY(encrypt_for_key(write(Value{std::move(h)}), key));
  std::string id = new_local_id();
  auto sealed = QM_TRY(seal_content(id, content, key));
  std::optional<std::string> parent_id;
  if (parent) parent_id = std::string(*parent);
  // The row, the queued upload and the content are one transaction: a failure or a crash part
  // way leaves none of them, so new content never sits in the store with nothing to send it.
  auto stored = with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    auto tx = store::Transaction::begin(db);
    if (!tx) return fail(error_text(std::move(tx.error())));
    auto up = store::upsert_local_file_row(db, id, parent_id, headers,
                                           static_cast<std::int64_t>(content.size()), now_text());
    if (!up) return fail(error_text(std::move(up.error())));
    (void)store::set_file_manifest(db, id, name, type);
    Value::Object p;
    p["headersBlob"] = str_value(headers);
    p["id"] = str_value(id);
    p["parentId"] = parent_id ? str_value(*parent_id) : Value{};
    p["sizeBytes"] = Value{static_cast<std::uint64_t>(content.size())};
    auto q = store::enqueue_outbox_op(db, "file_upload", write(Value{std::move(p)}));
    if (!q) return fail(error_text(std::move(q.error())));
    QM_TRY(store_sealed(db, id, sealed));
    auto done = tx->commit();
    if (!done) return fail(error_text(std::move(done.error())));
    return {};
  });
  if (!stored) {
    if (!sealed.temp_path.empty()) ::unlink(sealed.temp_path.c_str());
    return fail(std::move(stored.error()));
  }
  return id;
}

Result<std::string> AppBackend::create_file(std::string_view parent_id, std::string_view name,
                                            std::span<const std::uint8_t> content) {
  if (parent_id.empty()) return create_local_file(std::nullopt, name, content);
  return create_local_file(parent_id, name, content);
}

Result<std::string> AppBackend::create_root_file(std::string_view name,
                                                 std::span<const std::uint8_t> content) {
  return create_local_file(std::nullopt, name, content);
}

Result<void> AppBackend::replace_content(std::string_view file_id,
                                         std::span<const std::uint8_t> content,
                                         std::int64_t base_version) {
  // A new file whose upload the interface has just carried out is known to the engine by its
  // local id until the next rebuild; its edits go to the service's id it was promoted to.
  std::string id(file_id);
  bool promoted = false;
  if (id.starts_with("local:")) {
    auto to = QM_TRY(with_store([&](store::Connection& db, store::Connection*)
                                    -> Result<std::optional<std::string>> {
      auto ops = store::queued_file_ops(db, id);
      if (!ops) return fail(error_text(std::move(ops.error())));
      for (const auto& op : *ops)
        if (op.kind == "file_upload") return std::optional<std::string>{};
      return promotion_for(db, id);
    }));
    if (to) {
      id = std::move(*to);
      promoted = true;
    }
  }
  auto key = QM_TRY(file_key(id));
  auto sealed = QM_TRY(seal_content(id, content, key));
  const auto size = static_cast<std::int64_t>(content.size());
  // The content, its size and the queued replacement are one transaction: a failure or a crash
  // part way leaves the earlier content with its queued operation.
  auto done = with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    auto tx = store::Transaction::begin(db);
    if (!tx) return fail(error_text(std::move(tx.error())));
    auto up = store::set_file_size(db, id, size);
    if (!up) return fail(error_text(std::move(up.error())));
    if (*up == 0) return fail("file not found");
    if (id.starts_with("local:")) {
      auto r = store::set_queued_upload_size(db, id, size);
      if (!r) return fail(error_text(std::move(r.error())));
    } else {
      // The engine's base version of a promoted file is the local one's (0): the version the
      // store holds now is the one the service has, after any replacement already sent.
      std::int64_t expected = base_version;
      if (promoted) {
        auto v = store::query_file_version_state(db, id);
        if (!v) return fail(error_text(std::move(v.error())));
        expected = v->first;
      }
      // A save made on top of this device's own replacement, sent before the engine heard of
      // it, expects the version that replacement made.
      if (auto own = QM_TRY(own_upload_version(db, id)); own && *own > expected) expected = *own;
      auto ops = store::queued_file_ops(db, id);
      if (!ops) return fail(error_text(std::move(ops.error())));
      for (const auto& op : *ops) {
        if (op.kind != "file_blob_replace") continue;
        if (auto v = records::parse_value(op.payload_json)) {
          if (const Value* e = v->find("expectedVersion")) {
            if (auto i = std::get_if<std::int64_t>(&e->v)) expected = *i;
            else if (auto u = std::get_if<std::uint64_t>(&e->v);
                     u && *u <= static_cast<std::uint64_t>(INT64_MAX))
              expected = static_cast<std::int64_t>(*u);
          }
        }
        auto rm = store::delete_outbox_row(db, op.id);
        if (!rm) return fail(error_text(std::move(rm.error())));
      }
      Value::Object p;
      p["expectedVersion"] = expected < 0 ? Value{expected} : Value{static_cast<std::uint64_t>(expected)};
      p["id"] = str_value(id);
      p["sizeBytes"] = Value{static_cast<std::uint64_t>(size)};
      auto q = store::enqueue_outbox_op(db, "file_blob_replace", write(Value{std::move(p)}));
      if (!q) return fail(error_text(std::move(q.error())));
    }
    QM_TRY(store_sealed(db, id, sealed));
    auto c = tx->commit();
    if (!c) return fail(error_text(std::move(c.error())));
    return {};
  });
  if (!done && !sealed.temp_path.empty()) ::unlink(sealed.temp_path.c_str());
  return done;
}

// ---- file rename, move, trash ----

namespace {

Result<void> queue(store::Connection& db, std::string_view kind, Value::Object payload) {
  auto q = store::enqueue_outbox_op(db, kind, write(Value{std::move(payload)}));
  if (!q) return fail(error_text(std::move(q.error())));
  return {};
}

Value::Object id_payload(std::string_view id) {
  Value::Object p;
  p["id"] = str_value(std::string(id));
  return p;
}

}  // namespace

Result<void> AppBackend::rename_file(std::string_view file_id, std::string_view new_name) {
  std::string id(file_id);
  auto headers = QM_TRY(with_store([&](store::Connection& db, store::Connection*)
                                       -> Result<std::optional<std::string>> {
    auto h = store::file_headers_blob(db, id);
    if (!h) return fail(error_text(std::move(h.error())));
    if (!*h && id.starts_with("local:")) {
      auto promoted = QM_TRY(promotion_for(db, id));
      if (!promoted) return fail("file not found");
      id = *promoted;
      h = store::file_headers_blob(db, id);
      if (!h) return fail(error_text(std::move(h.error())));
    }
    return std::move(*h);
  }));
  if (!headers) return fail("file not found");
  auto obj = QM_TRY(headers_object(QM_TRY(decrypt_text(*headers))));
  obj["filename"] = str_value(std::string(new_name));
  std::string type = "application/octet-stream";
  if (auto it = obj.find("contentType"); it != obj.end() && it->second.string())
    type = *it->second.string();
  auto key = QM_TRY(file_key(id));
  auto armored = QM_TRY(encrypt_for_key(write(Value{std::move(obj)}), key));
  return with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    auto up = store::set_file_headers(db, id, armored);
    if (!up) return fail(error_text(std::move(up.error())));
    (void)store::set_file_manifest(db, id, new_name, type);
    Value::Object p;
    p["headersBlob"] = str_value(armored);
    if (!id.starts_with("local:")) {
      p["id"] = str_value(id);
      return queue(db, "file_rename", std::move(p));
    }
    auto changed = store::set_queued_upload_headers(db, id, armored);
    if (!changed) return fail(error_text(std::move(changed.error())));
    if (!changed->empty()) return {};
    auto promoted = QM_TRY(promotion_for(db, id));
    if (!promoted) return {};
    auto sh = store::set_file_headers(db, *promoted, armored);
    if (!sh) return fail(error_text(std::move(sh.error())));
    (void)store::set_file_manifest(db, *promoted, new_name, type);
    p["id"] = str_value(*promoted);
    return queue(db, "file_rename", std::move(p));
  });
}

Result<std::optional<std::string>> AppBackend::move_file(
    std::string_view file_id, std::optional<std::string_view> target) {
  auto parent = QM_TRY(with_store([&](store::Connection& db, store::Connection*) {
    return store::file_parent_id(db, file_id);
  }));
  if (target && target->empty()) target.reset();
  auto own = QM_TRY(file_share_id(file_id));
  auto target_share = QM_TRY(folder_share_id(target));
  if (own && target_share)
    return fail("this file is shared: stop sharing it before moving it into a shared folder");
  std::optional<std::string_view> parent_view;
  if (parent) parent_view = *parent;
  auto source_share = QM_TRY(folder_share_id(parent_view));
  std::optional<std::string> target_id;
  if (target) target_id = std::string(*target);
  if (source_share == target_share) {
    QM_TRY(with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
      auto up = store::set_file_parent(db, file_id, target_id);
      if (!up) return fail(error_text(std::move(up.error())));
      Value::Object p = id_payload(file_id);
      p["parentId"] = target_id ? str_value(*target_id) : Value{};
      return queue(db, "file_move", std::move(p));
    }));
    return std::optional<std::string>{};
  }
  auto headers = QM_TRY(with_store([&](store::Connection& db, store::Connection*)
                                       -> Result<std::optional<std::string>> {
    auto h = store::file_headers_blob(db, file_id);
    if (!h) return fail(error_text(std::move(h.error())));
    return std::move(*h);
  }));
  if (!headers) return fail("file not found");
  auto text = QM_TRY(decrypt_text(*headers));
  std::string name = "file";
  {
    auto v = records::parse_value(text);
    if (!v) return fail(error_text(std::move(v.error())));
    if (const Value* f = v->find("filename"); f && f->string()) name = *f->string();
  }
  auto content = QM_TRY(fetch_content(file_id));
  auto new_id = QM_TRY(create_local_file(target, name, content));
  // The source leaves the drive at once, but the service keeps it until the copy's upload has
  // been confirmed (its promotion): only then are its trash and delete queued.
  QM_TRY(with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    auto list = records::read_or_empty<records::StringPairList>(
        QM_TRY(store::kv_get(db, kMovedSources)));
    list.emplace_back(new_id, std::string(file_id));
    Value::Array arr;
    for (auto& [copy, source] : list)
      arr.push_back(Value{Value::Array{str_value(copy), str_value(source)}});
    QM_TRY(store::kv_set(db, kMovedSources, write(Value{std::move(arr)})));
    auto del = store::delete_file_row(db, file_id, store::DeletionReason::UserAction);
    if (!del) return fail(error_text(std::move(del.error())));
    return {};
  }));
  return std::optional<std::string>(new_id);
}

namespace {

Result<void> trash_in_store(store::Connection& db, std::string_view file_id) {
  auto up = store::set_file_deleted(db, file_id, now_text());
  if (!up) return fail(error_text(std::move(up.error())));
  return queue(db, "file_trash", id_payload(file_id));
}

}  // namespace

Result<void> AppBackend::trash_file(std::string_view file_id) {
  return with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    return trash_in_store(db, file_id);
  });
}

Result<void> AppBackend::discard_local_file(std::string_view file_id) {
  return with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    // Uploaded meanwhile: the file the service made of it goes to the trash instead.
    auto headers = store::file_headers_blob(db, file_id);
    if (!headers) return fail(error_text(std::move(headers.error())));
    if (!*headers) {
      if (auto promoted = QM_TRY(promotion_for(db, file_id))) return trash_in_store(db, *promoted);
    }
    auto ops = store::queued_file_ops(db, file_id);
    if (!ops) return fail(error_text(std::move(ops.error())));
    for (const auto& op : *ops) {
      auto rm = store::delete_outbox_row(db, op.id);
      if (!rm) return fail(error_text(std::move(rm.error())));
    }
    auto del = store::delete_file_row(db, file_id, store::DeletionReason::UserAction);
    if (!del) return fail(error_text(std::move(del.error())));
    return {};
  });
}

// ---- folders ----

DriveResult<std::string> AppBackend::create_folder(std::string_view parent_id,
                                                   std::string_view name) {
  std::optional<std::string> parent;
  if (!parent_id.empty()) parent = std::string(parent_id);
  auto key = parent ? folder_key(std::string_view(*parent)) : folder_key(std::nullopt);
  if (!key) return std::unexpected(DriveError::Access);
  std::string now = now_text();
  Value::Object h;
  h["createdAt"] = str_value(now);
  h["name"] = str_value(std::string(name));
  auto armored = encrypt_for_key(write(Value{std::move(h)}), *key);
  if (!armored) return std::unexpected(DriveError::Io);
  Value::Object body;
  body["headersBlob"] = str_value(*armored);
  body["parentId"] = parent ? str_value(*parent) : Value{};
  auto r = send_mutation("POST", "/api/folders", write(Value{std::move(body)}));
  if (!r) return std::unexpected(r.error());
  auto created = records::parse_created(r->body);
  if (!created) return std::unexpected(DriveError::Io);
  auto stored = with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    QM_TRY(store::upsert_file_folder(db, created->id, parent, *armored, now, std::nullopt));
    return store::set_file_folder_name(db, created->id, name, std::nullopt);
  });
  if (!stored) return std::unexpected(DriveError::Io);
  return created->id;
}

DriveResult<void> AppBackend::rename_folder(std::string_view folder_id,
                                            std::string_view new_name) {
  auto headers = with_store([&](store::Connection& db, store::Connection*) {
    return store::file_folder_headers_blob(db, folder_id);
  });
  if (!headers) return std::unexpected(DriveError::Io);
  if (!*headers) return std::unexpected(DriveError::NotFound);
  auto text = decrypt_text(**headers);
  if (!text) return std::unexpected(DriveError::Io);
  auto obj = headers_object(*text);
  if (!obj) return std::unexpected(DriveError::Io);
  (*obj)["name"] = str_value(std::string(new_name));
  std::optional<std::string> kind;
  if (auto it = obj->find("kind"); it != obj->end() && it->second.string())
    kind = *it->second.string();
  auto key = folder_key(folder_id);
  if (!key) return std::unexpected(DriveError::Access);
  auto armored = encrypt_for_key(write(Value{std::move(*obj)}), *key);
  if (!armored) return std::unexpected(DriveError::Io);
  Value::Object body;
  body["headersBlob"] = str_value(*armored);
  auto r = send_mutation("PATCH", fmt::format("/api/folders/{}", sync::path_segment(folder_id)),
                         write(Value{std::move(body)}));
  if (!r) return std::unexpected(r.error());
  auto stored = with_store([&](store::Connection& db, store::Connection*) {
    return store::set_file_folder_manifest(db, folder_id, *armored, new_name, kind);
  });
  if (!stored) return std::unexpected(DriveError::Io);
  return {};
}

DriveResult<void> AppBackend::move_folder(std::string_view folder_id,
                                          std::optional<std::string_view> new_parent) {
  if (new_parent && new_parent->empty()) new_parent.reset();
  auto rows = with_store([](store::Connection& db, store::Connection*) {
    return store::list_file_folders(db);
  });
  if (!rows) return std::unexpected(DriveError::Io);
  std::optional<std::string> current;
  for (auto& r : *rows)
    if (r.id == folder_id) current = r.parent_id;
  std::optional<std::string_view> current_view;
  if (current) current_view = *current;
  auto old_share = folder_share_id(current_view);
  auto new_share = folder_share_id(new_parent);
  if (!old_share || !new_share) return std::unexpected(DriveError::Io);
  if (*old_share != *new_share) return std::unexpected(DriveError::Access);
  std::optional<std::string> parent;
  if (new_parent) parent = std::string(*new_parent);
  Value::Object body;
  body["parentId"] = parent ? str_value(*parent) : Value{};
  auto r = send_mutation("PATCH", fmt::format("/api/folders/{}", sync::path_segment(folder_id)),
                         write(Value{std::move(body)}));
  if (!r) return std::unexpected(r.error());
  auto stored = with_store([&](store::Connection& db, store::Connection*) {
    return store::set_file_folder_parent(db, folder_id, parent);
  });
  if (!stored) return std::unexpected(DriveError::Io);
  return {};
}

DriveResult<void> AppBackend::delete_folder(std::string_view folder_id) {
  auto r = send_mutation("DELETE", fmt::format("/api/folders/{}", sync::path_segment(folder_id)),
                         std::nullopt);
  if (!r) return std::unexpected(r.error());
  auto stored = with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    return store::set_file_folder_deleted(db, folder_id, now_text());
  });
  if (!stored) return std::unexpected(DriveError::Io);
  return {};
}

// ---- bookkeeping ----

Result<IdSet> AppBackend::pending_ids() {
  auto ids = QM_TRY(with_store([](store::Connection& db, store::Connection*) {
    return store::queued_file_payloads(db);
  }));
  return IdSet(ids.begin(), ids.end());
}

Result<SavedInodes> AppBackend::load_inodes() {
  return with_store([](store::Connection& db, store::Connection*) { return load_saved_inodes(db); });
}

Result<void> AppBackend::save_inodes(const SavedInodes& table) {
  std::string text = serialize_saved_inodes(table);
  return with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    auto r = store::kv_set(db, records::kDriveInodes, text);
    if (!r) return fail(error_text(std::move(r.error())));
    return {};
  });
}

Result<IdPairs> AppBackend::take_promotions() {
  return with_store([](store::Connection& db, store::Connection*) -> Result<IdPairs> {
    auto list = records::read_or_empty<records::StringPairList>(
        QM_TRY(store::kv_get(db, records::kDrivePromotions)));
    QM_TRY(store::kv_set(db, records::kDrivePromotions, ""));
    // A promoted copy of a cross-share move is on the service now: its source may go.
    auto moved = records::read_or_empty<records::StringPairList>(
        QM_TRY(store::kv_get(db, kMovedSources)));
    if (!moved.empty()) {
      Value::Array keep;
      for (auto& [copy, source] : moved) {
        bool promoted = std::any_of(list.begin(), list.end(),
                                    [&](const auto& p) { return p.first == copy; });
        if (promoted) {
          QM_TRY(queue(db, "file_trash", id_payload(source)));
          QM_TRY(queue(db, "file_delete", id_payload(source)));
        } else {
          keep.push_back(Value{Value::Array{str_value(copy), str_value(source)}});
        }
      }
      QM_TRY(store::kv_set(db, kMovedSources, write(Value{std::move(keep)})));
    }
    return IdPairs(list.begin(), list.end());
  });
}

Result<IdVersions> AppBackend::take_uploads() {
  return with_store([](store::Connection& db, store::Connection*) -> Result<IdVersions> {
    auto list = records::read_or_empty<records::IdNumberList>(
        QM_TRY(store::kv_get(db, records::kDriveUploads)));
    QM_TRY(store::kv_set(db, records::kDriveUploads, ""));
    return IdVersions(list.begin(), list.end());
  });
}

std::optional<Quota> AppBackend::fetch_account() {
  auto r = api_request("GET", "/api/account", std::nullopt, std::nullopt);
  if (!r || r->status < 200 || r->status > 299) return std::nullopt;
  auto a = records::parse_account(r->body);
  if (!a) return std::nullopt;
  return a->quota;
}

Result<std::string> AppBackend::change_stamp() {
  return with_store([](store::Connection& db, store::Connection*) -> Result<std::string> {
    auto wm = QM_TRY(store::outbox_watermark(db));
    std::array<std::string, 4> v;
    std::array<std::string_view, 4> keys{"files_walk", records::kDrivePromotions,
                                         records::kDriveUploads, records::kDriveFolders};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto r = store::kv_lookup(db, keys[i]);
      if (!r) return fail(r.error());
      v[i] = std::move(*r);
    }
    return fmt::format("{}|{}|{}|{}|{}|{}", v[0], v[1], v[2], v[3], wm.first, wm.second);
  });
}

// ---- notices ----

void AppBackend::request_sync() { h_.emit("quillmere://sync-request", "", json_string("files")); }

void AppBackend::top_level_refused(std::string_view name) {
  h_.emit("quillmere://drive-top-level", "main", json_string(name));
}

void AppBackend::view_only_refused(std::string_view name) {
  Value::Object p;
  p["name"] = str_value(std::string(name));
  h_.emit("quillmere://drive-view-only", "main", write(Value{std::move(p)}));
}

void AppBackend::view_only_kept_as(std::string_view name, std::string_view copy_name) {
  Value::Object p;
  p["copy"] = str_value(std::string(copy_name));
  p["name"] = str_value(std::string(name));
  h_.emit("quillmere://drive-view-only", "main", write(Value{std::move(p)}));
}

namespace {

// The activity list: the entry's id replaced by the new entry, first.
void put_activity(store::Connection& db, records::Activity entry) {
  auto list = records::read_or_empty<std::vector<records::Activity>>(
      store::kv_get(db, records::kDriveActivity).value_or(std::nullopt));
  std::erase_if(list, [&](const records::Activity& a) { return a.id == entry.id; });
  list.insert(list.begin(), std::move(entry));
  (void)store::kv_set(db, records::kDriveActivity, records::write(list));
}

}  // namespace

void AppBackend::note_queued(std::string_view file_id, std::string_view name) {
  auto count = with_store([&](store::Connection& db, store::Connection*) -> Result<std::size_t> {
    put_activity(db, records::Activity{std::string(file_id), std::string(name), "queued", "", now_text()});
    auto ids = QM_TRY(store::queued_file_payloads(db));
    return ids.size();
  });
  if (!count) return;
  h_.emit("quillmere://files-queued", "", std::to_string(*count));
}

void AppBackend::too_large_kept(std::string_view path, std::uint64_t limit) {
  // Known by its place on disk: it has no id, and a second refusal replaces the first.
  (void)with_store([&](store::Connection& db, store::Connection*) -> Result<void> {
    put_activity(db, records::Activity{"disk:" + std::string(path), std::string(path), "attention",
                                       fmt::format("Larger than {} MiB, the most the drive takes: it stays "
                                                   "on this computer only",
                                                   limit / 1048576),
                                       now_text()});
    return {};
  });
}

}  // namespace quillmere::drive::backend
