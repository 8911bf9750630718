// An engine over the fake backend with a hand-driven clock, and small helpers to reach items
// by path and to read and write them the way the platform layer does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "drive/core/core.hpp"
#include "fake_backend.hpp"
#include "must.hpp"

namespace quillmere::drive::testing {

class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(
               std::chrono::nanoseconds(ns_.load()));
  }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> ns_{std::int64_t{1} << 40};
};

inline std::string as_text(const WipedBytes& b) { return std::string(b.begin(), b.end()); }
inline std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The tree most drive tests start from: Work/ (plan.txt v3, Sub/deep.txt v1), Docs/ (a.txt v2);
// both chosen.
inline void add_sample_tree(FakeBackend& fake) {
  fake.add_folder("w", "Work");
  fake.add_folder("sub", "Sub", "w");
  fake.add_folder("d", "Docs");
  fake.add_file("f1", "plan.txt", "w", "old plan", 3);
  fake.add_file("f2", "deep.txt", "sub", "deep", 1);
  fake.add_file("f3", "a.txt", "d", "aaa", 2);
  fake.tree.chosen = {"w", "d"};
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_sample_tree(*fake);
    start();
  }
  void start() {
    core = core::Core::create(fake, clock);
    must(core->rebuild(std::nullopt));
    fake->take_calls();
  }
  // The inode at a '/'-separated path below the root.
  std::uint64_t at(std::string_view path) {
    std::uint64_t ino = kRootInode;
    while (!path.empty()) {
      const auto slash = path.find('/');
      const auto part = path.substr(0, slash);
      ino = must(core->lookup(ino, part)).first;
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return ino;
  }
  bool exists(std::uint64_t parent, std::string_view name) {
    return core->lookup(parent, name).has_value();
  }
  std::string read(std::uint64_t ino) {
    auto h = must(core->content_for(ino, false, false));
    auto b = must(core->read_pending(h, 0, 0xFFFFFFFF));
    core->release(h);
    return as_text(b);
  }
  // As the watcher feeds a changed file: a truncating open, the bytes, the close.
  void write(std::uint64_t ino, std::string_view text) {
    auto h = must(core->refetch_content(ino, true, false, 0));
    must(core->write_chunk(h, 0, span_of(text)));
    core->release(h);
  }
  // A new file as a program makes it: create, write, close.
  std::uint64_t create(std::uint64_t parent, std::string_view name, std::string_view text) {
    auto c = must(core->create_file(parent, name));
    if (!text.empty()) must(core->write_chunk(c.handle, 0, span_of(text)));
    core->release(c.handle);
    return c.inode;
  }
  // Hands over whatever has been quiet for 2 seconds.
  std::uint64_t settle() {
    clock->advance(std::chrono::seconds(2));
    return core->flush_pending(clock->now(), false);
  }
  const PendingWrite* record(std::uint64_t ino, PendingWrite& copy) {
    return core->inspect([&](const EngineState& st) -> const PendingWrite* {
      auto it = st.pending.find(ino);
      if (it == st.pending.end()) return nullptr;
      copy = it->second;
      return &copy;
    });
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  std::shared_ptr<core::Core> core;
};

}  // namespace quillmere::drive::testing
