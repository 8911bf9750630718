// The six shared state holders, registered once at start-up in this order: DriveState,
// CryptoState, StoreState, SpoolState, HandoffState, HttpClient.
//
// Each owner module defines its own holder; until a module has landed, the minimal holder here
// stands in for it (a plain mutex around an empty slot), so that start-up, the registration
// order and the commands' "not open" answers hold from the start. An owner that lands replaces
// its stand-in by its own type here.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/random.hpp"

#include "crypto/state.hpp"
#include "net/http_client.hpp"

namespace quillmere::shell {

// Stand-in until the drive control lands: no drive is ever attached.
struct DriveState {
  std::mutex mutex;
  std::shared_ptr<void> attached;  // the attached drive, owned by the drive module
};

using CryptoState = crypto::CryptoState;

// Stand-in until the store module lands its holder: no store is open.
struct StoreState {
  std::mutex mutex;
  std::shared_ptr<void> store;
};

// The spool stays empty in this client.
struct SpoolState {
  std::mutex mutex;
  std::shared_ptr<void> spool;
};

// The hand-over slots between windows: key -> JSON text. The hash is seeded per process so a
// page cannot pick keys that collide.
class HandoffState {
 public:
  struct SeededHash {
    std::size_t seed;
    std::size_t operator()(const std::string& s) const {
      return std::hash<std::string>{}(s) ^ (seed + 0x9e3779b97f4a7c15ULL + (seed << 6));
    }
  };
  using Map = std::unordered_map<std::string, std::string, SeededHash>;

  HandoffState() : map_(0, SeededHash{random_seed()}) {}

  std::mutex mutex;
  Map& map() { return map_; }

 private:
  static std::size_t random_seed() {
    std::uint8_t b[sizeof(std::size_t)];
    base::random_fill(b);
    std::size_t s = 0;
    for (std::uint8_t x : b) s = (s << 8) | x;
    return s;
  }
  Map map_;
};

using HttpClient = net::HttpClient;

}  // namespace quillmere::shell
