// Speed and memory of the key holder's work: unlocking, mail-sized messages, and 1 GiB streamed
// through encryption and decryption with flat memory. After the micro benchmarks, the same four
// workloads run side by side with gpg (a process per operation, a throw-away home holding our
// key unprotected, so no passphrase is asked), interleaved in three rounds, and a table of
// medians and ratios is printed. Before them, decryption bombs (a literal to the output cap,
// a flood of large signature packets, nested compression) each report the peak resident growth
// of one decrypt. --no-peer skips the table, --no-bombs the bombs, --peer-only runs only the
// table, --bombs-only only the bombs; --side-hash runs only the sweep that places the size from
// which hashing runs on a second thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "crypto/detail/cert_data.hpp"
#include "crypto/detail/data_packet.hpp"
#include "crypto/detail/data_parts.hpp"
#include "crypto/detail/packets.hpp"
#include "crypto/detail/rnp_util.hpp"

namespace qc = quillmere::crypto;

namespace {

// Protects the generated key and must be the same text wherever that key is unlocked or its
// protection is taken off.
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

// Built on the first call and shared from then on. The benchmarks call it before their timed
// loops, so key generation stays out of the figures.
Keys& keys() {
  static Keys k;
  return k;
}

std::string mail(std::size_t n) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += "The quick brown fox jumps over the lazy dog. 0123456789\r\n";
  // The loop adds whole lines of 57 characters and may overshoot, so the tail is cut. For 20 KiB,
  // 360 lines make 20,520 characters and the last 40 go.
  s.resize(n);
  return s;
}

// The view borrows the string's memory, so the string has to outlive every use of it.
qc::ByteView bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Peak resident memory since the last reset, in MiB.
void reset_peak_rss() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f) {
    // Writing 5 makes the kernel set VmHWM back to the present resident size. If the file can't be
    // opened nothing is reset, and the next peak covers the process's earlier life too.
    std::fputs("5", f);
    std::fclose(f);
  }
}

double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The field is passed with its colon and matched as a prefix. stod skips the blanks after it and
  // stops at the unit: "VmHWM: 51200 kB" gives 51200 / 1024 = 50 MiB. A field that isn't found
  // gives 0.
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stod(line.substr(n)) / 1024.0;
  return 0;
}

double peak_rss_mib() { return status_mib("VmHWM:"); }
double rss_mib() { return status_mib("VmRSS:"); }

// An endless source of a repeating pattern, limited to `size` bytes.
class PatternBuf : public std::streambuf {
 public:
  explicit PatternBuf(std::uint64_t size) : left_(size), block_(64 * 1024, 'q') {
    // Keeps the low byte of i * 31 + 7, so the block starts 7, 38, 69 and the pattern repeats
    // every 256 bytes.
    for (std::size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<char>(i * 31 + 7);
  }

 protected:
  int_type underflow() override {
    if (left_ == 0) return traits_type::eof();
    std::size_t n = std::min<std::uint64_t>(left_, block_.size());
    // The count drops when a piece is handed out, not when it is read. The same block is offered
    // each time, so 1 GiB takes 16,384 refills and no memory beyond the 64 KiB.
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
  // No put area is ever set, so block writes arrive in xsputn and single characters in overflow.
  // Both must count, because callers compare this total with the expected plaintext size.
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
    // The passphrase object is built, and the unlocked key destroyed, inside the loop, so both are
    // part of the measured time.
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
    // The signer pointer and the fifth argument change together: the held key with true here,
    // nullptr with false in the unsigned benchmarks.
    auto m = qc::encrypt_for_recipients(&keys().held, bytes(body), false, to, true, false);
    if (!m) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(m);
  }
  // Counts plaintext, not the larger armored output: 10 iterations of 20,480 bytes are 204,800
  // bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EncryptAndSignMail20KiB)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same with a key protected by a cheap derivation. The signing key is decrypted once per
// unlocked period (at the first signature), so both should now cost about the same.
void BM_EncryptAndSignMail20KiB_CheapDerivation(benchmark::State& state) {
  namespace d = qc::detail;
  // The key is imported into an rnp instance of its own, so changing its protection here leaves
  // the shared key from keys() as it was.
  auto ffi = d::new_ffi();
  (void)d::import_trusted(ffi->get(), keys().held.cert.data().binary.view());
  auto primary = d::locate(ffi->get(), keys().held.cert.fingerprint());
  // Goes over each key that belongs to the primary, so that none keeps the costlier derivation.
  // The protection is taken off and put back with the same passphrase but only 1024 iterations,
  // which is why the unlock below still takes kPass.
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
  // Made once before the loop, so only decryption and verification are timed. The single key plays
  // both parts: it is the recipient, and its certificate is also the one the signature is checked
  // against.
  auto m = qc::encrypt_for_recipients(&keys().held, bytes(body), false, signers, true, false);
  for (auto _ : state) {
    auto t = qc::decrypt_verify_text(keys().held, *m, signers);
    // Decrypting alone isn't enough; without a Good verdict the figure could describe a run that
    // skipped the signature's work.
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
    // Source and sink are made anew for each pass, since a PatternBuf that has given out its bytes
    // only reports the end.
    PatternBuf src_buf(kGiB);
    std::istream src(&src_buf);
    NullBuf dst_buf;
    std::ostream dst(&dst_buf);
    reset_peak_rss();
    auto r = qc::encrypt_file(src, to, dst);
    // Read straight after the call, before anything else can raise the mark. It is the resident
    // peak of the whole process, not just the growth caused by this call.
    peak = peak_rss_mib();
    if (!r) state.SkipWithError("encrypt failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
  state.counters["peak_rss_MiB"] = peak;
}
// Wall time is used because part of the hashing can run on a second thread, whose processor time
// the main thread's clock doesn't include.
BENCHMARK(BM_EncryptFile1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_DecryptStream1GiB(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "qm-crypto-bench-1g.pgp";
  {
    PatternBuf src_buf(kGiB);
    std::istream src(&src_buf);
    // The enclosing block closes this stream before the timed loop opens the file; otherwise the
    // tail of the message could still sit in the buffer.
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
    auto r = qc::decrypt_to_stream(qc::decryption_key_list(keys().held), in, dst, {});
    peak = peak_rss_mib();
    written = dst_buf.written;
    if (!r) state.SkipWithError("decrypt failed");
  }
  std::filesystem::remove(path);
  // Shows that the last pass gave out the full 2^30 bytes, so that a stream that ended early can't
  // pass for a fast one.
  if (written != kGiB) state.SkipWithError("wrong plaintext size");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
  state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_DecryptStream1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();


// ---- side by side with gpg ----

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes a copy, so the caller's rounds keep their order for the per-round listing. With three
// values it picks the middle one, with an even count the upper of the two middle ones, and 0 for
// an empty list.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Starts out as a failure, so each early return in run reports one. The peak stays 0 unless the
// child was watched.
struct Child {
  bool ok = false;
  double peak_mib = 0;
};

// VmHWM of a running process, in MiB (0 once it is gone).
double process_peak_mib(pid_t pid) {
  // When the process is gone, or has exited but isn't reaped yet, there is no VmHWM line to find.
  // The resulting 0 is harmless to a caller that keeps the maximum.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Runs argv with stdin and stdout from/to the given files. With watch, the child's peak memory
// is sampled from /proc while it runs (its own usage counts would include ours, since a spawned
// child starts in our address space).
Child run(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
          bool watch = false) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // posix_spawnp wants pointers to non-const char. They point into argv's strings, which stay
  // unchanged until the child has been started.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  Child c;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The spawn call returns its error number directly rather than through errno; no child exists
  // then, so there is nothing to wait for.
  if (rc != 0) return c;
  int status = 0;
  while (watch) {
    // WNOHANG returns 0 while the child runs and its pid once it has been reaped. VmHWM is itself
    // a high mark, so polling every 2 ms can only miss growth that came after the last sample.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return c;
    c.peak_mib = std::max(c.peak_mib, process_peak_mib(pid));
    usleep(2000);
  }
  // A watched child was already reaped in the loop, and a second waitpid for it would fail.
  if (!watch && waitpid(pid, &status, 0) != pid) return c;
  // A child ended by a signal has no exit status and counts as failed, just like one with a
  // nonzero status.
  c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return c;
}

struct Peer {
  fs::path dir;
  fs::path home;
  std::vector<std::string> gpg(std::vector<std::string> args) const {
    // The shared options come before those of the operation. The separate home keeps the user's
    // own keyring out of it, and the trust model lets gpg encrypt to the freshly imported key
    // without asking, which batch mode couldn't do.
    std::vector<std::string> argv{"gpg", "--batch", "--yes", "--no-tty", "--quiet",
                                  "--homedir", home.string(), "--trust-model", "always"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::string file(const std::string& name) const { return (dir / name).string(); }
};

// Returns the mean seconds per call of f: 200 calls in 0.1 s give 0.0005. The first failure ends
// the whole program, so no mean ever includes a failed operation.
template <class F>
double per_op(int n, F&& f) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i)
    if (!f()) {
      std::fprintf(stderr, "operation failed\n");
      std::exit(1);
    }
  return seconds_since(t0) / n;
}

// The ms rows leave the peak and growth lists empty, and the printing code uses that to decide
// whether to show memory. ours and peer get one value per round.
struct Row {
  std::string name;
  std::string unit;  // "ms" or "MiB/s"
  std::vector<double> ours, peer, ours_peak, peer_peak;
  std::vector<double> ours_growth;  // peak over the resident size before the run
  std::string goal;
};

int side_by_side() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/qm-crypto-peer-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  Peer p{tmpl, fs::path(tmpl) / "gnupg"};
  fs::create_directory(p.home);
  fs::permissions(p.home, fs::perms::owner_all);
  // These settings keep gpg from looking for keys on the network, which would spoil the timings.
  // Each temporary stream closes at the end of its statement, so the file is complete before gpg
  // starts.
  std::ofstream(p.home / "gpg.conf") << "no-auto-key-locate\nno-auto-key-retrieve\n";
  std::ofstream(p.home / "dirmngr.conf") << "disable-http\ndisable-ldap\n";

  // Our key, unprotected, for gpg: no passphrase to ask for.
  namespace d = qc::detail;
  {
    // A separate rnp instance again: the protection comes off this copy only, and keys().held goes
    // on being used for our side.
    auto ffi = d::new_ffi();
    (void)d::import_trusted(ffi->get(), keys().held.cert.data().binary.view());
    auto primary = d::locate(ffi->get(), keys().held.cert.fingerprint());
    for (const auto& k : d::keys_of(ffi->get(), primary->get())) rnp_key_unprotect(k.get(), kPass);
    std::ofstream(p.file("key.asc")) << *d::export_armored(primary->get(), true);
  }
  if (!run(p.gpg({"--import", p.file("key.asc")}), "/dev/null", "/dev/null").ok) {
    std::fprintf(stderr, "gpg --import failed\n");
    return 1;
  }
  const std::string to = keys().held.cert.fingerprint();
  const std::vector<std::string> recipients{keys().generated.publicKeyArmored};

  // The same files for both: a 20 KiB mail, the signed message we make of it, 1 GiB of
  // plaintext and our encryption of it.
  const std::string body = mail(20 * 1024);
  std::ofstream(p.file("mail.txt"), std::ios::binary) << body;
  // Serves as the input of the decrypt row on both sides, so both work on the same message.
  auto signed_mail =
      qc::encrypt_for_recipients(&keys().held, bytes(body), false, recipients, true, false);
  std::ofstream(p.file("mail.asc"), std::ios::binary) << *signed_mail;
  {
    PatternBuf src_buf(kGiB);
    // The temporary stream is closed at the end of this statement, so the ifstream opened next
    // sees the whole file.
    std::ofstream(p.file("big.bin"), std::ios::binary) << &src_buf;
    std::ifstream src(p.file("big.bin"), std::ios::binary);
    std::ofstream out(p.file("big.pgp"), std::ios::binary);
    if (!qc::encrypt_file(src, recipients, out)) return 1;
  }

  Row rows[4] = {{"encrypt+sign 20 KiB mail", "ms"},
                 {"decrypt+verify 20 KiB mail", "ms"},
                 {"decrypt 1 GiB streamed", "MiB/s"},
                 {"encrypt 1 GiB streamed", "MiB/s"}};
  rows[0].goal = "under 1 ms";
  rows[1].goal = "below gpg";
  rows[2].goal = "above gpg, hold";
  rows[3].goal = "1.5x gpg or more";
  const auto& held = keys().held;
  // gpg starts a process for each operation, so it gets fewer runs. per_op divides by its own
  // count, which keeps the two means comparable.
  const int ours_n = 200, gpg_n = 20;
  // Both sides take turns within a round, so a slow drift in the machine's load or clock speed
  // touches both and not just the one that ran later.
  for (int round = 0; round < 3; ++round) {
    rows[0].ours.push_back(1e3 * per_op(ours_n, [&] {
      return qc::encrypt_for_recipients(&held, bytes(body), false, recipients, true, false)
          .has_value();
    }));
    rows[0].peer.push_back(1e3 * per_op(gpg_n, [&] {
      // Compression is turned off and the algorithms are named, so the work doesn't depend on
      // gpg's defaults. No input file is given, so gpg reads the stdin that run connects.
      return run(p.gpg({"--armor", "-z", "0", "--cipher-algo", "AES256", "--digest-algo",
                        "SHA512", "--recipient", to, "--local-user", to, "--sign", "--encrypt"}),
                 p.file("mail.txt"), p.file("mail.out"))
          .ok;
    }));
    rows[1].ours.push_back(1e3 * per_op(ours_n, [&] {
      auto t = qc::decrypt_verify_text(held, *signed_mail, recipients);
      return t && t->sig == qc::Verdict::Good;
    }));
    rows[1].peer.push_back(1e3 * per_op(gpg_n, [&] {
      return run(p.gpg({"--decrypt"}), p.file("mail.asc"), p.file("mail.dec")).ok;
    }));

    double secs = 0;
    {
      std::ifstream in(p.file("big.pgp"), std::ios::binary);
      NullBuf dst_buf;
      std::ostream dst(&dst_buf);
      reset_peak_rss();
      // Taken after the reset and before the work, so that peak minus this is the growth of the
      // run: 40 MiB before and a peak of 52 give +12.
      const double before = rss_mib();
      auto t0 = Clock::now();
      auto r = qc::decrypt_to_stream(qc::decryption_key_list(held), in, dst, {});
      secs = seconds_since(t0);
      rows[2].ours_peak.push_back(peak_rss_mib());
      rows[2].ours_growth.push_back(rows[2].ours_peak.back() - before);
      if (!r || dst_buf.written != kGiB) return 1;
      // The file is 1024 MiB, so 0.5 s would give 2048 MiB/s.
      rows[2].ours.push_back(1024.0 / secs);
    }
    {
      // This time includes starting the gpg process, and the watching loop may notice its end
      // about 2 ms late, which is little next to 1 GiB of work.
      auto t0 = Clock::now();
      auto c = run(p.gpg({"--decrypt"}), p.file("big.pgp"), "/dev/null", true);
      secs = seconds_since(t0);
      if (!c.ok) return 1;
      rows[2].peer.push_back(1024.0 / secs);
      rows[2].peer_peak.push_back(c.peak_mib);
    }
    {
      // Reads the file rather than a PatternBuf, so both sides pay for reading the same input from
      // disk.
      std::ifstream in(p.file("big.bin"), std::ios::binary);
      NullBuf dst_buf;
      std::ostream dst(&dst_buf);
      reset_peak_rss();
      const double before = rss_mib();
      auto t0 = Clock::now();
      auto r = qc::encrypt_file(in, recipients, dst);
      secs = seconds_since(t0);
      rows[3].ours_peak.push_back(peak_rss_mib());
      rows[3].ours_growth.push_back(rows[3].ours_peak.back() - before);
      if (!r) return 1;
      rows[3].ours.push_back(1024.0 / secs);
    }
    {
      auto t0 = Clock::now();
      auto c = run(p.gpg({"-z", "0", "--cipher-algo", "AES256", "--recipient", to, "--encrypt"}),
                   p.file("big.bin"), "/dev/null", true);
      secs = seconds_since(t0);
      if (!c.ok) return 1;
      rows[3].peer.push_back(1024.0 / secs);
      rows[3].peer_peak.push_back(c.peak_mib);
    }
  }
  // gpg can leave its agent running for this home, so it is told to stop before the folder is
  // removed. The result is ignored, and the removal goes ahead either way.
  run({"gpgconf", "--homedir", p.home.string(), "--kill", "all"}, "/dev/null", "/dev/null");
  fs::remove_all(p.dir);

  std::printf("\nSide by side with gpg (a process per operation), medians of 3 interleaved rounds\n");
  std::printf("%-28s %12s %12s %8s  %-17s %s\n", "path", "ours", "gpg", "ratio", "goal",
              "peak MiB: ours (growth in the run) / gpg");
  for (const auto& r : rows) {
    double o = median(r.ours), g = median(r.peer);
    // Time: ours over gpg (below 1 is faster); throughput: ours over gpg (above 1 is faster).
    std::printf("%-28s %8.3f %-3s %8.3f %-3s %8.2f", r.name.c_str(), o,
                r.unit == "ms" ? "ms" : "M/s", g, r.unit == "ms" ? "ms" : "M/s", o / g);
    std::printf("  %-17s", r.goal.c_str());
    // Speeds are shown as medians but memory as the highest of the three rounds, since a limit on
    // memory has to hold in every round.
    if (!r.ours_peak.empty())
      std::printf(" %.1f (+%.1f) / %.1f",
                  *std::max_element(r.ours_peak.begin(), r.ours_peak.end()),
                  *std::max_element(r.ours_growth.begin(), r.ours_growth.end()),
                  *std::max_element(r.peer_peak.begin(), r.peer_peak.end()));
    std::printf("\n");
    if (std::getenv("QM_BENCH_ROUNDS")) {
      for (std::size_t i = 0; i < r.ours.size(); ++i)
        std::printf("    round %zu: %.3f / %.3f\n", i + 1, r.ours[i], r.peer[i]);
    }
  }
  std::printf("(ms rows: ratio below 1 is faster than gpg; MiB/s rows: above 1 is faster)\n");
  return 0;
}

// ---- where the hashing thread pays ----

// Streamed encryption and decryption of content of unknown size (the writer and the reader
// both learn the size only as it goes), with the hashing thread from the first byte and never:
// the size from which the thread wins is where the threshold belongs.
int side_hash_sweep() {
  namespace dd = qc::detail::data;
  const std::vector<std::string> to{keys().generated.publicKeyArmored};
  const auto keys_list = qc::decryption_key_list(keys().held);
  // The threshold is a global that the library reads, so the old value is kept here and put back
  // after the sweep.
  const std::size_t saved = dd::side_hash_from;
  std::printf(
      "\nHashing thread: streamed encrypt + decrypt per op, best of 5 batches (goal: the\n"
      "threshold, now %zu KiB, lies where 'beside' starts to win)\n",
      saved >> 10);
  std::printf("%10s %14s %14s %8s\n", "size KiB", "inline us", "beside us", "ratio");
  for (std::size_t size :
       {16u << 10, 64u << 10, 256u << 10, 512u << 10, 1u << 20, 2u << 20, 4u << 20, 16u << 20}) {
    std::string plain(size, 'p');
    double best[2] = {1e9, 1e9};
    // Each batch handles about 64 MiB whatever the size: 4096 operations at 16 KiB, 4 at 16 MiB.
    // The floor of 2 would matter only above 32 MiB.
    const int n = static_cast<int>(std::max<std::size_t>(2, (64u << 20) / size));
    for (int batch = 0; batch < 5; ++batch) {
      for (int mode = 0; mode < 2; ++mode) {
        // No content reaches SIZE_MAX, so mode 0 hashes inline throughout; a threshold of 0 puts
        // hashing on the second thread from the first byte.
        dd::side_hash_from = mode == 0 ? SIZE_MAX : 0;
        double t = per_op(n, [&] {
          std::istringstream src(plain);
          std::ostringstream enc;
          if (!qc::encrypt_file(src, to, enc)) return false;
          std::istringstream in(enc.str());
          NullBuf dst_buf;
          std::ostream dst(&dst_buf);
          return qc::decrypt_to_stream(keys_list, in, dst, {}).has_value() &&
                 dst_buf.written == size;
        });
        // Keeps the fastest batch, as interference can only make a batch slower. The printed ratio
        // is beside over inline, so a value below 1 means that the thread wins.
        best[mode] = std::min(best[mode], t * 1e6);
      }
    }
    std::printf("%10zu %14.1f %14.1f %8.2f\n", size >> 10, best[0], best[1], best[1] / best[0]);
  }
  dd::side_hash_from = saved;
  return 0;
}

// ---- decryption bombs ----

// A compressed data packet (deflate, definite length) of content given piece by piece.
class DeflatePacket {
 public:
  // The negative window size asks for raw deflate without the zlib header and checksum, the form
  // that OpenPGP's algorithm 1 uses.
  DeflatePacket() { deflateInit2(&z_, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY); }
  ~DeflatePacket() { deflateEnd(&z_); }
  void add(qc::ByteView piece) { run(piece, Z_NO_FLUSH); }
  void add_zeros(std::uint64_t n) {
    static const std::vector<std::uint8_t> zeros(1 << 20, 0);
    // Feeds one shared block of 1 MiB repeatedly, so a huge plaintext never has to exist here: 2.5
    // MiB goes in as 1, 1 and 0.5.
    for (; n > 0; n -= std::min<std::uint64_t>(n, zeros.size()))
      add(qc::ByteView(zeros).first(std::min<std::uint64_t>(n, zeros.size())));
  }
  quillmere::base::Bytes finish() {
    // Ends the deflate stream, so nothing can be added afterwards. Only now is the body's length
    // known, which the packet header (tag 8, compressed data) needs in front of it.
    run({}, Z_FINISH);
    quillmere::base::Bytes out;
    qc::detail::append_packet(out, 8, body_);
    return out;
  }

 private:
  void run(qc::ByteView in, int flush) {
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(in.size());
    std::uint8_t buf[64 * 1024];
    int rc = Z_OK;
    // A full output buffer means that deflate may hold more, so it is called again. When
    // finishing, the loop also goes on until Z_STREAM_END, because stopping sooner would cut the
    // stream short.
    do {
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      rc = deflate(&z_, flush);
      body_.insert(body_.end(), buf, buf + (sizeof buf - z_.avail_out));
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  // Zeroed, so that zlib finds null allocator pointers and uses its own defaults.
  z_stream z_{};
  quillmere::base::Bytes body_{1};  // algorithm: deflate
};

// The header of a literal packet (format "b", no name, date zero) of size content bytes.
quillmere::base::Bytes literal_head(std::uint64_t size) {
  quillmere::base::Bytes h{0xCB};
  // The six extra bytes are the format, the name length and the four-byte date. A literal of 1
  // byte therefore declares a length of 7, and the caller must add exactly size bytes after this
  // head.
  qc::detail::append_length(h, static_cast<std::size_t>(size + 6));
  h.insert(h.end(), {'b', 0, 0, 0, 0, 0});
  return h;
}

quillmere::base::Bytes deflated(const quillmere::base::Bytes& content) {
  DeflatePacket d;
  d.add(content);
  return d.finish();
}

quillmere::base::Bytes zeros_literal_deflated(std::uint64_t size) {
  DeflatePacket d;
  d.add(literal_head(size));
  d.add_zeros(size);
  return d.finish();
}

int bombs() {
  const std::vector<std::string> to{keys().generated.publicKeyArmored};
  const auto& held = keys().held;
  struct Bomb {
    std::string name;
    quillmere::base::Bytes content;
    std::uint64_t permitted;  // the output that may come out of it
    // The expected outcome: true if decryption should succeed, false if it should be refused.
    bool opens;
  };
  std::vector<Bomb> list;
  list.push_back({"(a) literal of exactly the cap", zeros_literal_deflated(qc::kMaxPlaintext),
                  qc::kMaxPlaintext, true});
  list.push_back({"(a) literal one byte over the cap",
                  zeros_literal_deflated(qc::kMaxPlaintext + 1), qc::kMaxPlaintext, false});
  {
    DeflatePacket d;
    // Each packet has a valid signature header and a body of zeros, 1,048,560 bytes long. The 590
    // together expand to nearly 590 MiB in front of a literal of a single byte, so the output
    // itself justifies almost no memory.
    for (int i = 0; i < 590; ++i) {
      quillmere::base::Bytes head{0xC2};  // signature
      qc::detail::append_length(head, (1 << 20) - 16);
      d.add(head);
      d.add_zeros((1 << 20) - 16);
    }
    const quillmere::base::Bytes lit = [] {
      auto h = literal_head(1);
      h.push_back('x');
      return h;
    }();
    d.add(lit);
    list.push_back({"(b) 590 signature packets of 1 MiB", d.finish(), 1, false});
  }
  list.push_back({"(c) 1 GiB literal in three levels of compression",
                  deflated(deflated(zeros_literal_deflated(kGiB))), qc::kMaxPlaintext, false});

  std::printf(
      "\nDecryption bombs: peak resident growth of one decrypt (goal: the output it may\n"
      "give plus 64 MiB at most; a bomb over the cap is refused)\n");
  std::printf("%-50s %10s %12s %12s   %s\n", "bomb", "message B", "peak MiB", "goal MiB", "answer");
  for (const auto& b : list) {
    const qc::ByteView parts[] = {qc::ByteView(b.content)};
    auto message = qc::detail::encrypt_packets(parts, to);
    if (!message) return 1;
    const auto armored = *qc::detail::enarmor(*message, "message");
    // Reset only after the message has been built and armored, so the memory used to make the bomb
    // isn't charged to the decryption.
    reset_peak_rss();
    const double before = rss_mib();
    std::string answer;
    {
      auto r = qc::decrypt_and_verify(held, qc::decryption_key_list(held), bytes(armored), {});
      answer = r ? "ok, " + std::to_string(r->plaintext.size()) + " bytes" : error_text(r.error());
      // An outcome other than the expected one is marked in its row, and the remaining bombs still
      // run.
      if (r.has_value() != b.opens) answer += "  (UNEXPECTED)";
    }
    const double growth = peak_rss_mib() - before;
    // For the signature flood, with 1 byte permitted, this is practically 64 MiB; for the others
    // it is the plaintext cap in MiB plus 64.
    const double goal = static_cast<double>(b.permitted) / (1 << 20) + 64;
    std::printf("%-50s %10zu %12.1f %12.1f   %s\n", b.name.c_str(), armored.size(), growth, goal,
                answer.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool peer = true, micro = true, bomb = true, sweep = false;
  std::vector<char*> rest;
  // Starts at 0 so that the program name lands in rest, where the benchmark library expects it.
  // Arguments not recognised here are passed on to the library as well.
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-peer") == 0) peer = false;
    else if (std::strcmp(argv[i], "--peer-only") == 0)
      micro = bomb = false;
    else if (std::strcmp(argv[i], "--bombs-only") == 0)
      micro = peer = false;
    else if (std::strcmp(argv[i], "--no-bombs") == 0)
      bomb = false;
    else if (std::strcmp(argv[i], "--side-hash") == 0)
      sweep = true, micro = peer = bomb = false;
    else rest.push_back(argv[i]);
  }
  // The bombs run before the other workloads, so their growth is measured before those have
  // enlarged the process.
  if (bomb && bombs() != 0) return 1;
  if (sweep && side_hash_sweep() != 0) return 1;
  if (micro) {
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  return peer ? side_by_side() : 0;
}
