// Secrets (passphrases, keys, passwords) live in these types: their memory is wiped when they
// go, and they have no printing or logging form.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::base {

void secure_wipe(void* data, std::size_t size);

// An allocator whose blocks are wiped before they are given back, for working buffers that
// may hold a secret while they grow (each growth frees the block before).
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// For a plain byte buffer that holds a secret: append_wiped appends, and when the buffer must
// grow its bytes move to a block at least twice as large and the old block is wiped before it
// goes; wipe_bytes wipes it and lets its memory go.
void append_wiped(std::vector<std::uint8_t>& buf, std::span<const std::uint8_t> piece);
void wipe_bytes(std::vector<std::uint8_t>& buf);

// Wipes a text over its whole capacity and empties it.
inline void wipe_string(std::string& text) {
  text.resize(text.capacity());
  if (!text.empty()) secure_wipe(text.data(), text.size());
  text.clear();
}

// Wipes the given texts when the scope ends.
class WipeOnExit {
 public:
  template <class... Texts>
  explicit WipeOnExit(Texts&... texts) : texts_{&texts...} {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    for (auto* t : texts_) wipe_string(*t);
  }

 private:
  std::vector<std::string*> texts_;
};

// A byte buffer wiped whenever it lets memory go, growth included.
using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// A text buffer wiped whenever it lets memory go (its in-place part by wipe_text).
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
inline void wipe_text(WipedString& s) {
  secure_wipe(s.data(), s.capacity());
  s.clear();
}

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : data_(size) {}
  SecretBytes(const std::uint8_t* p, std::size_t n) : data_(p, p + n) {}
  explicit SecretBytes(std::span<const std::uint8_t> s) : data_(s.begin(), s.end()) {}
  SecretBytes(const SecretBytes& o) : data_(o.data_) {}
  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) {}
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      wipe();
      data_ = o.data_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      data_ = std::move(o.data_);
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  void wipe() {
    if (!data_.empty()) secure_wipe(data_.data(), data_.size());
    data_.clear();
    data_.shrink_to_fit();
  }
  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::span<const std::uint8_t> view() const { return data_; }
  std::span<std::uint8_t> mut_view() { return data_; }
  bool operator==(const SecretBytes& o) const {
    return data_.size() == o.data_.size() &&
           (data_.empty() || std::memcmp(data_.data(), o.data_.data(), data_.size()) == 0);
  }

 private:
  std::vector<std::uint8_t> data_;
};

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view s) : data_(s) {}
  explicit SecretString(const char* s) : data_(s) {}
  // Takes a text over and wipes whatever the source kept.
  static SecretString take(std::string& s) {
    SecretString out{std::string_view(s)};
    if (!s.empty()) secure_wipe(s.data(), s.size());
    s.clear();
    return out;
  }
  SecretString(const SecretString& o) : data_(o.data_) {}
  SecretString(SecretString&& o) noexcept : data_(std::move(o.data_)) { o.wipe(); }
  SecretString& operator=(const SecretString& o) {
    if (this != &o) {
      wipe();
      data_ = o.data_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      wipe();
      data_ = std::move(o.data_);
      o.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  // The whole buffer, not only the text: a moved-from short text keeps its characters in the
  // in-place buffer with a length of zero.
  void wipe() {
    secure_wipe(data_.data(), data_.capacity());
    data_.clear();
  }
  std::string_view view() const { return data_; }
  const char* c_str() const { return data_.c_str(); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  bool operator==(const SecretString& o) const { return data_ == o.data_; }

 private:
  std::string data_;
};

}  // namespace quillmere::base
