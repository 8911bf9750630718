// Hydrating a large file from the fake service over loopback HTTPS, next to curl downloading the
// same answer over the same connection kind, interleaved, three rounds. Ours is the whole road
// of a placeholder's fill: the engine's stream_content over the drive backend, which downloads
// the JSON answer, decodes its Base64 ciphertext into the store's content file, decrypts it and
// hands the plaintext to a sink that writes the ranges into a placeholder file. curl saves the
// answer to a file in the same folder (as a download keeps it) and, once more, into /dev/null.
// Prints, per round, the throughputs (file bytes per second), the ratios ours/curl and our peak
// resident memory (VmHWM, reset before each hydration).
//
//   bench_drive_backend [work folder] [MiB, default 1024] [whole]
//
// With "whole" the hydration takes the buffered road instead (content_for, read_pending of
// everything, release, then the ranges written), for the figures of the old road.
//
// The service runs in a child process (forked before any thread starts), so its copy of the
// answer does not count in our memory.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "crypto/crypto.hpp"
#include "crypto/state.hpp"
#include "drive/backend/app_backend.hpp"
#include "drive/core/core.hpp"
#include "fakes/fake_service.hpp"
#include "fakes/service_client.hpp"
#include "records/drive.hpp"
#include "store/content.hpp"
#include "store/kv.hpp"
#include "store/open.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quillmere;

namespace {

constexpr const char* kFileId = "f-bench";
constexpr const char* kFolderId = "d-bench";

double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Pseudo-random plaintext of a given length, made as it is read.
class Generated final : public std::streambuf {
 public:
  explicit Generated(std::uint64_t length) : left_(length), buf_(1 << 20) {}

 protected:
  int_type underflow() override {
    if (left_ == 0) return traits_type::eof();
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf_.size()));
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      std::memcpy(buf_.data() + i, &state_, 8);
    }
    left_ -= n;
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  std::uint64_t left_;
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
  std::vector<char> buf_;
};

// Appends what is written to a string.
class ToString final : public std::streambuf {
 public:
  explicit ToString(std::string& out) : out_(out) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) out_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }

 private:
  std::string& out_;
};

std::string seal(const std::string& text, const std::string& key) {
  auto r = crypto::encrypt_for_recipients(
      nullptr, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false, {key},
      false, false);
  if (!r) std::abort();
  return *r;
}

// The child: the service with the file's answer made once. Writes the port to `ready` and
// serves until `stop` reaches its end (the parent closed it or is gone).
[[noreturn]] void serve(std::uint64_t bytes, const std::string& key, int ready, int stop) {
  // Each answer is a fresh copy of the whole body, and fresh pages are slow to come by here
  // (copying 1.4 GB into new memory takes seconds): keep freed memory in the heap, so every
  // answer after the first reuses the pages of the one before.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  std::string cipher;
  cipher.reserve(bytes + (1 << 20));
  {
    Generated gen(bytes);
    std::istream in(&gen);
    ToString sink(cipher);
    std::ostream out(&sink);
    if (!crypto::encrypt_file(in, {key}, out)) std::_Exit(2);
  }
  std::string body = std::string(R"({"id":")") + kFileId + R"(","ciphertextBlob":")" +
                     base::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(cipher.data()),
                                                   cipher.size())) +
                     "\"}";
  std::string().swap(cipher);
  fakes::FakeService svc(net::testing::test_ca());
  svc.record_bodies(false);
  svc.route("GET", std::string("/api/files/") + kFileId,
            [&body](const fakes::Request&) { return fakes::Reply::json(200, body); });
  std::string port = std::to_string(svc.port()) + " " + std::to_string(body.size()) + "\n";
  if (::write(ready, port.data(), port.size()) < 0) std::_Exit(3);
  char c;
  while (::read(stop, &c, 1) > 0) {
  }
  std::_Exit(0);
}

struct CurlRun {
  double seconds = 0, first_byte = 0;
  std::uint64_t size = 0;
};

CurlRun run_curl(const std::string& url, const std::string& host, int port, const fs::path& ca,
                 const fs::path& to) {
  std::string cmd = "curl -sS -o '" + to.string() + "' --cacert '" + ca.string() + "' --resolve " + host + ":" +
                    std::to_string(port) + ":127.0.0.1 -H 'Sec-Fetch-Site: same-origin' -w '%{size_download} %{time_starttransfer}' '" +
                    url + "'";
  CurlRun r;
  auto t0 = Clock::now();
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  unsigned long long size = 0;
  double ttfb = 0;
  if (std::fscanf(p, "%llu %lf", &size, &ttfb) != 2) size = 0;
  ::pclose(p);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.size = size;
  r.first_byte = ttfb;
  return r;
}

int stop_with(int line) {
  std::printf("setup failed at line %d\n", line);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qm-drive-backend-bench";
  const std::uint64_t mib = argc > 2 ? std::stoull(argv[2]) : 1024;
  const std::uint64_t bytes = mib << 20;
  const bool whole = argc > 3 && std::string_view(argv[3]) == "whole";
  fs::remove_all(work);
  fs::create_directories(work);

  auto key = crypto::generate_user_key("bench <bench@example.org>", base::SecretString("bench pass"));
  if (!key) return stop_with(__LINE__);
  const auto& ca = net::testing::test_ca();
  int ready[2], stop[2];
  if (::pipe(ready) != 0 || ::pipe(stop) != 0) return stop_with(__LINE__);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    serve(bytes, key->publicKeyArmored, ready[1], stop[0]);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  char line[64] = {};
  if (::read(ready[0], line, sizeof line - 1) <= 0) return stop_with(__LINE__);
  int port = 0;
  unsigned long long answer = 0;
  std::sscanf(line, "%d %llu", &port, &answer);
  std::printf("file %llu MiB, answer %.1f MiB of JSON, service on 127.0.0.1:%d\n",
              static_cast<unsigned long long>(mib), static_cast<double>(answer) / (1 << 20), port);

  const std::string host(net::ALLOWED_HOSTS[0]);
  const std::string base = "https://" + host + ":" + std::to_string(port);
  const fs::path ca_file = work / "ca.pem";
  std::ofstream(ca_file) << ca.ca_pem;

  net::HttpClient::TestHooks hooks;
  hooks.ca_pem = ca.ca_pem;
  hooks.resolve.push_back(host + ":" + std::to_string(port) + ":127.0.0.1");
  auto http = net::HttpClient::create_for_tests(std::move(hooks));
  if (!http || !(*http)->set_base(base)) return stop_with(__LINE__);

  store::StoreState store;
  store::SpoolState spool;
  crypto::CryptoState keys;
  auto db = store::open(work / "user.db", std::vector<std::uint8_t>(32, 7));
  if (!db) return stop_with(__LINE__);
  store.replace(std::move(*db));
  auto unlocked = crypto::unlock_private_key(key->privateKeyArmored, base::SecretString("bench pass"));
  if (!unlocked) return stop_with(__LINE__);
  keys.replace(std::move(*unlocked));
  {
    auto g = store.lock();
    auto& c = *g.get();
    if (!c.execute("INSERT INTO file_folders(id,parent_id,headers_blob,created_at) VALUES(?1,NULL,?2,?3)",
                   kFolderId, seal(R"({"name":"Bench"})", key->publicKeyArmored), "2026-01-01T00:00:00.000Z") ||
        !c.execute("INSERT INTO files(id,parent_id,headers_blob,size_bytes,created_at,version) "
                   "VALUES(?1,?2,?3,?4,?5,1)",
                   kFileId, kFolderId,
                   seal(R"({"contentType":"application/octet-stream","filename":"big.bin"})",
                        key->publicKeyArmored),
                   static_cast<std::int64_t>(bytes), "2026-01-01T00:00:00.000Z") ||
        !store::kv_set(c, records::kDriveFolders, std::string("[\"") + kFolderId + "\"]"))
      return stop_with(__LINE__);
  }
  auto backend = std::make_shared<drive::backend::AppBackend>(drive::backend::AppBackend::Holders{
      store, spool, keys, **http, [](std::string_view, std::string_view, std::string) {}});
  auto core = drive::core::Core::create(backend);
  if (!core->rebuild(std::nullopt)) return stop_with(__LINE__);
  // One chosen folder: its files lie at the top of the drive.
  auto file = core->lookup(drive::kRootInode, "big.bin");
  if (!file) return stop_with(__LINE__);

  const double file_mib = static_cast<double>(bytes) / (1 << 20);
  const fs::path placeholder = work / "big.bin";
  double sum_ratio = 0, sum_ratio_null = 0, worst_peak = 0;
  // One answer first that is not counted: the service's memory for it is made then.
  const fs::path curl_copy = work / "curl.json";
  (void)run_curl(base + "/api/files/" + kFileId, host, port, ca_file, "/dev/null");
  for (int round = 1; round <= 3; ++round) {
    // curl saving the answer to a file, as a download keeps it, and curl throwing it away.
    fs::remove(curl_copy);
    auto c = run_curl(base + "/api/files/" + kFileId, host, port, ca_file, curl_copy);
    auto c_null = run_curl(base + "/api/files/" + kFileId, host, port, ca_file, "/dev/null");
    if (c.size != answer || c_null.size != answer)
      std::printf("curl got %llu bytes\n", static_cast<unsigned long long>(c.size));
    fs::remove(curl_copy);

    {  // not on this device again: the next hydration downloads
      auto g = store.lock();
      (void)store::remove_content_file(*g.get(), kFileId);
    }
    int fd = ::open(placeholder.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return stop_with(__LINE__);
    std::uint64_t at = 0;
    reset_peak();
    const double before = peak_mib();
    auto t0 = Clock::now();
    auto write_range = [&](std::span<const std::uint8_t> piece) -> Result<void> {
      if (::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(piece.size()))
        return fail("write the placeholder");
      at += piece.size();
      return {};
    };
    drive::DriveResult<std::uint64_t> sent = std::unexpected(drive::DriveError::Io);
    if (whole) {
      auto h = core->content_for(file->first, false, false);
      if (h) {
        auto all = core->read_pending(*h, 0, 0xFFFFFFFFu);
        core->release(*h);
        if (all) {
          for (std::size_t off = 0; off < all->size(); off += 1 << 20)
            (void)write_range(std::span(*all).subspan(off, std::min<std::size_t>(1 << 20, all->size() - off)));
          sent = all->size();
        }
      }
    } else {
      sent = core->stream_content(file->first, write_range);
    }
    const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    const double peak = peak_mib();
    ::close(fd);
    if (!sent || *sent != bytes) {
      std::printf("hydration failed (%llu bytes)\n", static_cast<unsigned long long>(at));
      return stop_with(__LINE__);
    }
    const double ratio = c.seconds / ours;
    const double ratio_null = c_null.seconds / ours;
    sum_ratio += ratio;
    sum_ratio_null += ratio_null;
    worst_peak = std::max(worst_peak, peak);
    std::printf(
        "round %d: curl to a file %.0f MiB/s (%.2f s, first byte %.2f s), to /dev/null %.0f MiB/s (%.2f s) | "
        "hydration %.0f MiB/s (%.2f s) | ratio %.2f (%.2f to /dev/null) | peak RSS %.1f MiB (%.1f MiB before)\n",
        round, file_mib / c.seconds, c.seconds, c.first_byte, file_mib / c_null.seconds, c_null.seconds,
        file_mib / ours, ours, ratio, ratio_null, peak, before);
  }
  {  // Where the time goes: the download into the store, then the decryption of the stored copy.
    {
      auto g = store.lock();
      (void)store::remove_content_file(*g.get(), kFileId);
    }
    auto t0 = Clock::now();
    auto got = backend->download_content(kFileId);
    const double download = std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    auto sent = backend->stream_content(kFileId, [](std::span<const std::uint8_t>) -> Result<void> { return {}; });
    const double decrypt = std::chrono::duration<double>(Clock::now() - t0).count();
    if (got && sent)
      std::printf("parts: download and decode %.2f s (%.0f MiB/s), decryption from the store %.2f s (%.0f MiB/s)\n",
                  download, file_mib / download, decrypt, file_mib / decrypt);
  }
  std::printf("mean ratio %.2f to curl saving a file, %.2f to curl into /dev/null (goal 0.5), highest peak RSS %.1f MiB (goal under 64)\n",
              sum_ratio / 3, sum_ratio_null / 3, worst_peak);

  ::close(stop[1]);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(work);
  return 0;
}
