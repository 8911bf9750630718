#include "peers/gnupg_home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmere::testing {

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const std::string& input,
                      int timeout_seconds) {
  char tmpl[] = "/tmp/qm-run-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  std::filesystem::path tmp(tmpl);
  { std::ofstream(tmp / "in", std::ios::binary) << input; }
  std::vector<std::string> full{"timeout", std::to_string(timeout_seconds)};
  full.insert(full.end(), argv.begin(), argv.end());
  pid_t pid = fork();
  if (pid == 0) {
    int in = open((tmp / "in").c_str(), O_RDONLY);
    int out = open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((tmp / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(tmp / "out");
  r.err = slurp(tmp / "err");
  std::filesystem::remove_all(tmp);
  return r;
}

GnupgHome::GnupgHome() {
  char tmpl[] = "/tmp/qm-gpg-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  chmod(dir_.c_str(), 0700);
  // Cheap key protection for keys made by gpg in tests, and no network at all.
  std::ofstream(dir_ / "gpg-agent.conf") << "s2k-count 65536\nallow-loopback-pinentry\n";
  std::ofstream(dir_ / "gpg.conf") << "no-auto-key-locate\nno-auto-key-retrieve\n";
  std::ofstream(dir_ / "dirmngr.conf") << "disable-http\ndisable-ldap\n";
}

GnupgHome::~GnupgHome() {
  run_program({"gpgconf", "--homedir", dir_.string(), "--kill", "all"}, {}, 20);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

RunResult GnupgHome::gpg(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv{"gpg",         "--batch",         "--yes",    "--homedir",
                                dir_.string(), "--pinentry-mode", "loopback", "--no-tty"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, input);
}

RunResult GnupgHome::gpg_with_passphrase(const std::string& passphrase,
                                         const std::vector<std::string>& args,
                                         const std::string& input) const {
  std::vector<std::string> full{"--passphrase", passphrase};
  full.insert(full.end(), args.begin(), args.end());
  return gpg(full, input);
}

std::string GnupgHome::write_file(const std::string& name, const std::string& content) const {
  auto p = dir_ / name;
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

}  // namespace quillmere::testing
