// The cookie jar's list while a batch of cookies is added to it (cookies.cpp, cookie_text.cpp).
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/cookies.hpp"

namespace quillmere::net {

// The cookies of a jar in creation order while a batch is added to them, the caps applied at
// every addition as they would be one cookie at a time, but each in constant time: a cookie
// that gives way leaves an empty slot, and the domain's and the jar's oldest are found from
// queues of slots instead of by a walk of the list. So a response or a saved text of any number
// of cookies costs time in proportion to its length, and what it holds over the caps is
// dropped as it is read (the slots are compacted when half of them are empty).
class CookieJar::Batch {
 public:
  explicit Batch(std::vector<Cookie> held) {
    for (auto& c : held) put(std::move(c));
  }

  void put(Cookie c) {
    std::string k = key(c);
    if (auto it = by_key_.find(k); it != by_key_.end()) {
      // One cookie per name, domain and path, whether or not it is host-only; the replacement
      // keeps the creation time (the place in the list) of the one it replaces.
      *slots_[it->second] = std::move(c);
      return;
    }
    // The domain's oldest, then the jar's oldest give way.
    auto& domain = domains_[c.domain];
    if (domain.live >= kCookiesPerDomain) {
      while (!slots_[domain.order.front()]) domain.order.pop_front();
      drop(domain.order.front());
    }
    if (live_ >= kCookiesTotal) {
      while (!slots_[oldest_]) ++oldest_;
      drop(oldest_);
    }
    if (slots_.size() >= 2 * live_ + 64) compact();
    std::size_t at = slots_.size();
    by_key_.emplace(std::move(k), at);
    domain.order.push_back(at);
    ++domain.live;
    ++live_;
    slots_.emplace_back(std::move(c));
  }

  // Removes the cookie of c's name, domain and path, if one is held.
  void erase(const Cookie& c) {
    if (auto it = by_key_.find(key(c)); it != by_key_.end()) drop(it->second);
  }

  std::vector<Cookie> take() && {
    std::vector<Cookie> out;
    out.reserve(live_);
    for (auto& slot : slots_)
      if (slot) out.push_back(std::move(*slot));
    return out;
  }

 private:
  struct Domain {
    std::size_t live = 0;
    std::deque<std::size_t> order;  // slots in creation order; emptied ones are passed over
  };
  static std::string key(const Cookie& c) {
    std::string k = c.domain;
    k += '\0';
    k += c.path;
    k += '\0';
    k += c.name;
    return k;
  }
  // Closes the gaps once they are as many as the cookies held, so that the slots of a long
  // batch stay within twice what it keeps.
  void compact() {
    std::vector<std::optional<Cookie>> slots;
    slots.reserve(2 * live_ + 64);
    for (auto& d : domains_) d.second.order.clear();
    for (auto& slot : slots_) {
      if (!slot) continue;
      std::size_t at = slots.size();
      by_key_[key(*slot)] = at;
      domains_[slot->domain].order.push_back(at);
      slots.push_back(std::move(slot));
    }
    slots_ = std::move(slots);
    oldest_ = 0;
  }
  void drop(std::size_t at) {
    Cookie& c = *slots_[at];
    by_key_.erase(key(c));
    --domains_[c.domain].live;
    --live_;
    slots_[at].reset();
  }

  std::vector<std::optional<Cookie>> slots_;
  std::unordered_map<std::string, std::size_t> by_key_;
  std::unordered_map<std::string, Domain> domains_;
  std::size_t live_ = 0, oldest_ = 0;
};

}  // namespace quillmere::net
