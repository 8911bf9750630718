// A throw-away GnuPG home for tests: gpg runs with --homedir in a private temporary folder,
// without key servers, and its agent is stopped when the home goes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillmere::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program with the given standard input, bounded by a time-out in seconds.
RunResult run_program(const std::vector<std::string>& argv, const std::string& input = {},
                      int timeout_seconds = 120);

class GnupgHome {
 public:
  GnupgHome();
  ~GnupgHome();
  GnupgHome(const GnupgHome&) = delete;
  GnupgHome& operator=(const GnupgHome&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // gpg --batch --homedir <dir> --pinentry-mode loopback <args...>
  RunResult gpg(const std::vector<std::string>& args, const std::string& input = {}) const;
  // Same, with a passphrase given on the command line (for test keys only).
  RunResult gpg_with_passphrase(const std::string& passphrase, const std::vector<std::string>& args,
                                const std::string& input = {}) const;
  // Writes a file into the home and answers its path.
  std::string write_file(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace quillmere::testing
