/*
 * Generates mail text from one seeded random engine. The constructor builds a made-up vocabulary
 * and a running total of word weights, and sentences are then drawn by looking random points up in
 * those totals. Every draw advances the shared engine, so a message depends on the calls made
 * before it as well as on its number: the same corpus needs the same seed and the same order of
 * calls.
 */
#include "corpus.hpp"

#include <algorithm>
#include <cstdio>

namespace quillmere::store::bench {

namespace {

constexpr int kVocabulary = 20000;
constexpr const char* kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa",
                                      "do", "fi", "gu", "he", "ja", "qua", "ri", "sto", "tre", "wy",
                                      "bel", "cor", "dan", "ems", "for", "gal", "hin", "ist"};

}  // namespace

Corpus::Corpus(std::uint32_t seed) : rng_(seed) {
  std::uniform_int_distribution<int> syl(0, std::size(kSyllables) - 1);
  std::uniform_int_distribution<int> len(2, 4);
  words_.reserve(kVocabulary);
  // Repeated words are kept, so a word may hold several ranks and its weights add up.
  while (static_cast<int>(words_.size()) < kVocabulary) {
    std::string w;
    for (int i = len(rng_); i > 0; --i) w += kSyllables[syl(rng_)];
    words_.push_back(std::move(w));
  }
  // Zipf-like weights: word k is picked with weight 1/(k+10).
  double total = 0;
  cumulative_.reserve(words_.size());
  for (std::size_t k = 0; k < words_.size(); ++k) {
    total += 1.0 / (static_cast<double>(k) + 10.0);
    cumulative_.push_back(total);
  }
}

const std::string& Corpus::zipf_word() {
  std::uniform_real_distribution<double> u(0, cumulative_.back());
  // Finds the first running total not below the draw. The totals begin 0.1, 0.191, so a draw of
  // 0.15 gives word 1. No draw exceeds the last total, so the index stays in range.
  auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), u(rng_));
  return words_[static_cast<std::size_t>(it - cumulative_.begin())];
}

const std::string& Corpus::middling_word() {
  std::uniform_int_distribution<int> k(2000, 4000);
  return words_[static_cast<std::size_t>(k(rng_))];
}

const std::string& Corpus::common_word() {
  std::uniform_int_distribution<int> k(0, 20);
  return words_[static_cast<std::size_t>(k(rng_))];
}

std::string Corpus::sentence(int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i != 0) s += ' ';
    s += zipf_word();
  }
  return s;
}

CorpusMessage Corpus::message(int n) {
  CorpusMessage m;
  const int a = n % kAccounts;
  m.id = "msg" + std::to_string(n);
  m.account_id = account_id(a);
  std::uniform_int_distribution<int> folder(0, 99);
  // A percentage: 0 to 59 is the inbox, 60 to 69 sent, the rest custom. There f % 32 turns 70 to
  // 95 into folders 6 to 31 and 96 to 99 into 0 to 3.
  int f = folder(rng_);
  // Most mail lies in the inbox, some in sent and the custom folders.
  if (f < 60)
    m.folder_id = m.account_id + ":inbox";
  else if (f < 70)
    m.folder_id = m.account_id + ":sent";
  else
    m.folder_id = custom_folder_id(a, f % 32);
  char date[32];
  // The day stops at 28 so that it exists in every month. Message 9000 gets
  // 2025-02-03T06:00:00+00:00.
  std::snprintf(date, sizeof date, "2025-%02d-%02dT%02d:%02d:%02d+00:00", 1 + (n / 9000) % 12,
                1 + (n / 300) % 28, (n / 60) % 24, n % 60, (n * 7) % 60);
  m.received_at = date;
  m.is_read = folder(rng_) < 85;
  m.from_name = sentence(2);
  m.from_email = zipf_word() + "@" + words_[static_cast<std::size_t>(n % 50)] + ".example";
  m.subject = sentence(6);
  m.body = sentence(250);  // about 1.6 KB of text
  m.preview = m.body.substr(0, 120);
  return m;
}

}  // namespace quillmere::store::bench
