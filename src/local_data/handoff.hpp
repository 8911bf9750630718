// The hand-over slots between windows: a key maps to one JSON text, which a window puts and
// another takes exactly once. Kept in memory for the run, never parsed.
//
//   state.put("compose", json);            // replaces a text put earlier under the key
//   std::optional<std::string> t = state.take("compose");   // then nullopt
//
// Any thread; each operation holds the lock for the single map step.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quillmere::local_data {

class HandoffState {
 public:
  HandoffState();
  void put(std::string key, std::string json);
  std::optional<std::string> take(const std::string& key);

 private:
  // Seeded per process, so that a page cannot choose keys that all collide.
  struct SeededHash {
    std::size_t seed;
    std::size_t operator()(const std::string& s) const {
      return std::hash<std::string>{}(s) ^ (seed + 0x9e3779b97f4a7c15ULL + (seed << 6));
    }
  };
  std::mutex mutex_;
  std::unordered_map<std::string, std::string, SeededHash> map_;
};

}  // namespace quillmere::local_data
