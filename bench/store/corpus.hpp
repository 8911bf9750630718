// A deterministic mail-like corpus for the store benchmarks: words with a skewed frequency,
// messages spread over 10 mailboxes of 40 folders each.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quillmere::store::bench {

inline constexpr int kAccounts = 10;
inline constexpr int kFoldersPerAccount = 40;  // 8 system folders and 32 custom ones

struct CorpusMessage {
  std::string id;
  std::string account_id;
  std::string folder_id;
  std::string received_at;
  bool is_read = false;
  std::string from_name;
  std::string from_email;
  std::string subject;
  std::string preview;
  std::string body;
};

class Corpus {
 public:
  explicit Corpus(std::uint32_t seed = 20261215);
  CorpusMessage message(int n);
  // A word of middling frequency (a few hundred hits in 100,000 messages).
  const std::string& middling_word();
  const std::string& common_word();
  static std::string account_id(int a) { return "box" + std::to_string(a); }
  static std::string custom_folder_id(int a, int f) {
    return account_id(a) + ":c" + std::to_string(f);
  }

 private:
  const std::string& zipf_word();
  std::string sentence(int words);

  std::mt19937 rng_;
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

}  // namespace quillmere::store::bench
