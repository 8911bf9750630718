// The file commands on large content: a 600 MiB chosen file encrypted into the store and
// decrypted back to a chosen path, each with its rate and the process's peak resident memory,
// next to gpg doing the same on the same file in the same run; and listing 20,000 files. Run by
// hand: bench_local_data_files [MiB]; the files go under $TMPDIR.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "local_data/chosen_paths.hpp"
#include "local_data/file_data.hpp"
#include "store/open.hpp"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Unwraps a Result or throws its whole error chain; the handler at the end of main prints that
// text and exits with 1, so no step runs on after a failure.
template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().chain());
  return std::move(*r);
}
void must(Result<void> r) {
  if (!r) throw std::runtime_error(r.error().chain());
}

// VmHWM of this process in MiB; reset_peak() starts a new measure (Linux 4.0+).
double peak_mib() {
  // The kernel gives this line in kB, hence the division by 1024: "VmHWM:  204800 kB" yields 200.
  // stod skips the blanks after the colon and stops at the unit. Without such a line the result is
  // -1.
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}
// Writing 5 sets the peak back to what is resident now, not to zero, so memory still held from
// earlier steps counts in the next peak. The temporary stream closes at the end of the statement,
// which flushes the write before any measured work.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The time includes starting the shell and the program, since system() returns only once the
// command has ended.
double run_timed(const std::string& cmd) {
  auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  return seconds_since(t);
}

}  // namespace

// The try covers the whole body, so a non-numeric size argument, on which stoul throws, also ends
// in the handler below.
int main(int argc, char** argv) try {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 600;
  const std::uint64_t size = mib * 1024 * 1024;
  std::string tmpl = (fs::temp_directory_path() / "qm-bench-files-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so the path is taken from tmpl only afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  fs::path dir = tmpl;

  auto key = must(crypto::generate_user_key("Bench <bench@example.org>", base::SecretString("pw")));
  crypto::CryptoState crypto;
  crypto.replace(must(crypto::unlock_private_key(key.privateKeyArmored, base::SecretString("pw"))));
  std::vector<std::uint8_t> store_key(32, 7);
  store::StoreState store;
  store.replace(must(store::open((dir / "bench.db").string(), store_key)));

  // The chosen file, written in 1 MiB pieces of varied bytes.
  fs::path src = dir / "chosen.bin";
  {
    // The inner scope closes the stream, so the whole file is flushed before it is encrypted.
    std::ofstream out(src, std::ios::binary);
    std::vector<char> piece(1024 * 1024);
    std::uint32_t x = 1;
    for (std::size_t i = 0; i < mib; ++i) {
      // Takes the top byte because the low bits of such a generator repeat after short periods.
      // The 32-bit product wraps by design; from x = 1 the first state is 1103527590 and the first
      // byte 65.
      for (auto& c : piece) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  fs::path out = dir / "out.bin";
  local_data::chosen_paths().record(local_data::Choice::Open, src.string());
  local_data::chosen_paths().record(local_data::Choice::Save, out.string());

  reset_peak();
  auto t = Clock::now();
  // The recipient is the key pair unlocked above, which lets the decryption below open the same
  // entry by its id.
  local_data::EncryptInsert in{"bench-file", std::nullopt, "h", "1", {key.publicKeyArmored}};
  must(local_data::store_encrypt_insert_upload(store, in, src.string()));
  double enc = seconds_since(t);
  double enc_peak = peak_mib();

  // Without a second reset the encryption's peak would carry over into the decryption's figure.
  reset_peak();
  t = Clock::now();
  must(local_data::store_file_decrypt_to_path(store, crypto, "bench-file", out.string()));
  double dec = seconds_since(t);
  double dec_peak = peak_mib();
  if (fs::file_size(out) != size) throw std::runtime_error("decrypted size differs");

  // gpg on the same file with the same key.
  fs::path home = dir / "gnupg";
  fs::create_directories(home);
  // gpg warns about a home folder that others can access.
  fs::permissions(home, fs::perms::owner_all);
  { std::ofstream(dir / "sec.asc") << key.privateKeyArmored; }
  std::string g = "gpg --batch --quiet --homedir " + home.string() + " --pinentry-mode loopback --passphrase pw ";
  run_timed(g + "--import " + (dir / "sec.asc").string() + " 2>/dev/null");
  // The fresh home holds no trust for the imported key, and in batch mode gpg would refuse to
  // encrypt to it without this trust model.
  double genc = run_timed(g + "--trust-model always -r bench@example.org -o " + (dir / "g.pgp").string() +
                          " -e " + src.string());
  double gdec = run_timed(g + "-o " + (dir / "g.out").string() + " -d " + (dir / "g.pgp").string() +
                          " 2>/dev/null");
  (void)std::system(("gpgconf --homedir " + home.string() + " --kill all").c_str());

  // Listing 20,000 files.
  must(store.with_open([&](store::Connection& db) -> Result<void> {
    // One transaction for all the rows avoids a commit per insert.
    QM_TRY(db.exec("BEGIN"));
    for (int i = 0; i < 20000; ++i) {
      QM_TRY(db.execute("INSERT INTO files(id,parent_id,headers_blob,size_bytes,created_at,name) "
                        "VALUES(?1,NULL,?2,1234,?3,'name.txt')",
                        "f" + std::to_string(i), std::string(300, 'h'), std::to_string(i)));
    }
    return db.exec("COMMIT");
  }));
  // Starts above any real time, so the first run always replaces it.
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    t = Clock::now();
    auto rows = must(local_data::store_list_files(store, false));
    auto text = records::write(rows);
    best = std::min(best, seconds_since(t));
  }

  double m = static_cast<double>(mib);
  std::printf("encrypt into store: %zu MiB in %.2f s = %.0f MiB/s, peak RSS %.1f MiB\n", mib, enc, m / enc, enc_peak);
  std::printf("decrypt to path:    %zu MiB in %.2f s = %.0f MiB/s, peak RSS %.1f MiB\n", mib, dec, m / dec, dec_peak);
  std::printf("gpg encrypt:        %.2f s = %.0f MiB/s\n", genc, m / genc);
  std::printf("gpg decrypt:        %.2f s = %.0f MiB/s\n", gdec, m / gdec);
  std::printf("list 20,000 files (rows + JSON): %.1f ms (best of 5)\n", best * 1000);
  fs::remove_all(dir);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench failed: %s\n", e.what());
  return 1;
}
