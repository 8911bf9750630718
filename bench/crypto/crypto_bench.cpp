// Speed and memory of the key holder's work: unlocking, mail-sized messages, and 1 GiB streamed
// through encryption and decryption with flat memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <streambuf>
#include <string>

#include "crypto/cert_data.hpp"
#include "crypto/crypto.hpp"
#include "crypto/rnp_util.hpp"
#include "crypto/stream.hpp"

namespace qc = quillmere::crypto;

namespace {

const char* kPass = "benchmark passphrase";

struct Keys {
  qc::GeneratedKey generated;
  qc::UnlockedKey held;
  Keys() {
    generated =
        *qc::generate_user_key("Bench <bench@example.org>", quillmere::base::SecretString(kPass));
    held = std::move(*qc::unlock_private_key(generated.privateKeyArmored,
                                             quillmere::base::SecretString(kPass)));
  }
};

Keys& keys() {
  static Keys k;
  return k;
}

std::string mail(std::size_t n) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += "The quick brown fox jumps over the lazy dog. 0123456789\r\n";
  s.resize(n);
  return s;
}

qc::ByteView bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Peak resident memory since the last reset, in MiB.
void reset_peak_rss() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// An endless source of a repeating pattern, limited to `size` bytes.
class PatternBuf : public std::streambuf {
 public:
  explicit PatternBuf(std::uint64_t size) : left_(size), block_(64 * 1024, 'q') {
    for (std::size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<char>(i * 31 + 7);
  }

 protected:
  int_type underflow() override {
    if (left_ == 0) return traits_type::eof();
    std::size_t n = std::min<std::uint64_t>(left_, block_.size());
    left_ -= n;
    setg(block_.data(), block_.data(), block_.data() + n);
    return traits_type::to_int_type(block_[0]);
  }

 private:
  std::uint64_t left_;
  std::string block_;
};

// Counts and drops what is written.
class NullBuf : public std::streambuf {
 public:
  std::uint64_t written = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    written += static_cast<std::uint64_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    ++written;
    return c;
  }
};

constexpr std::uint64_t kGiB = 1ull << 30;

void BM_UnlockKey(benchmark::State& state) {
  const auto& armored = keys().generated.privateKeyArmored;
  for (auto _ : state) {
    auto k = qc::unlock_private_key(armored, quillmere::base::SecretString(kPass));
    if (!k) state.SkipWithError("unlock failed");
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_UnlockKey)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EncryptAndSignMail20KiB(benchmark::State& state) {
  const std::string body = mail(20 * 1024);
  const std::vector<std::string> to{keys().generated.publicKeyArmored};
  for (auto _ : state) {
    auto m = qc::encrypt_for_recipients(&keys().held, bytes(body), false, to, true, false);
    if (!m) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EncryptAndSignMail20KiB)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same with a key protected by a cheap derivation. The signing key is decrypted once per
// unlocked period (at the first signature), so both should now cost about the same.
void BM_EncryptAndSignMail20KiB_CheapDerivation(benchmark::State& state) {
  namespace d = qc::detail;
  auto ffi = d::new_ffi();
  (void)d::import_trusted(ffi->get(), keys().held.cert.data().binary.view());
  auto primary = d::locate(ffi->get(), keys().held.cert.fingerprint());
  for (const auto& k : d::keys_of(ffi->get(), primary->get())) {
    rnp_key_unprotect(k.get(), kPass);
    rnp_key_protect(k.get(), kPass, "AES256", "CFB", "SHA256", 1024);
  }
  auto armored = *d::export_armored(primary->get(), true);
  auto held = std::move(*qc::unlock_private_key(armored, quillmere::base::SecretString(kPass)));
  const std::string body = mail(20 * 1024);
  const std::vector<std::string> to{keys().generated.publicKeyArmored};
  for (auto _ : state) {
    auto m = qc::encrypt_for_recipients(&held, bytes(body), false, to, true, false);
    if (!m) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_EncryptAndSignMail20KiB_CheapDerivation)->Unit(benchmark::kMicrosecond);

void BM_EncryptMail20KiB(benchmark::State& state) {
  const std::string body = mail(20 * 1024);
  const std::vector<std::string> to{keys().generated.publicKeyArmored};
  for (auto _ : state) {
    auto m = qc::encrypt_for_recipients(nullptr, bytes(body), false, to, false, false);
    if (!m) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_EncryptMail20KiB)->Unit(benchmark::kMicrosecond);

void BM_DecryptVerifyMail20KiB(benchmark::State& state) {
  const std::string body = mail(20 * 1024);
  const std::vector<std::string> signers{keys().generated.publicKeyArmored};
  auto m = qc::encrypt_for_recipients(&keys().held, bytes(body), false, signers, true, false);
  for (auto _ : state) {
    auto t = qc::decrypt_verify_text(keys().held, *m, signers);
    if (!t || t->sig != qc::Verdict::Good) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_DecryptVerifyMail20KiB)->Unit(benchmark::kMicrosecond);

void BM_DecryptMail20KiB(benchmark::State& state) {
  const std::string body = mail(20 * 1024);
  auto m = qc::encrypt_for_recipients(nullptr, bytes(body), false,
                                      {keys().generated.publicKeyArmored}, false, false);
  for (auto _ : state) {
    auto t = qc::decrypt_text(keys().held, *m);
    if (!t) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_DecryptMail20KiB)->Unit(benchmark::kMicrosecond);

void BM_EncryptFile1GiB(benchmark::State& state) {
  const std::vector<std::string> to{keys().generated.publicKeyArmored};
  double peak = 0;
  for (auto _ : state) {
    PatternBuf src_buf(kGiB);
    std::istream src(&src_buf);
    NullBuf dst_buf;
    std::ostream dst(&dst_buf);
    reset_peak_rss();
    auto r = qc::encrypt_file(src, to, dst);
    peak = peak_rss_mib();
    if (!r) state.SkipWithError("encrypt failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
  state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_EncryptFile1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_DecryptStream1GiB(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "qm-crypto-bench-1g.pgp";
  {
    PatternBuf src_buf(kGiB);
    std::istream src(&src_buf);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!qc::encrypt_file(src, {keys().generated.publicKeyArmored}, out)) {
      state.SkipWithError("prepare failed");
      return;
    }
  }
  double peak = 0;
  std::uint64_t written = 0;
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    NullBuf dst_buf;
    std::ostream dst(&dst_buf);
    reset_peak_rss();
    auto r = qc::detail::decrypt_to_stream(qc::decryption_key_list(keys().held), in, dst, {});
    peak = peak_rss_mib();
    written = dst_buf.written;
    if (!r) state.SkipWithError("decrypt failed");
  }
  std::filesystem::remove(path);
  if (written != kGiB) state.SkipWithError("wrong plaintext size");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
  state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_DecryptStream1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
