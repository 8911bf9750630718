// A writer killed at random moments: after every kill the store passes its integrity check and
// every committed row and content is still there, whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "data_fixture.hpp"
#include "support/killed_writer.hpp"
#include "store/content.hpp"

namespace quillmere::store {
namespace {

using testing::DataStore;

// Version v's content: small (inline) for even versions, just above the inline limit (a content
// file) for odd ones, so writes go back and forth between the two forms.
std::vector<std::uint8_t> content_of(std::uint64_t v) {
  std::size_t n = v % 2 == 0 ? 100 + v % 97 : CONTENT_INLINE_MAX + 1 + v % 4093;
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(v * 7 + i * 31 + (i >> 12));
  return out;
}

const std::vector<std::string> kIds = {"f0", "f1", "f2"};

// The writer: opens the store, then writes content and new rows until it is killed, telling
// the parent "B id v" before each write and "D id v" once it returned.
[[noreturn]] void writer(const std::string& path, std::span<const std::uint8_t> key, int out,
                         std::uint64_t first, unsigned seed) {
  auto db = store::open(path, key);
  if (!db) _exit(3);
  std::mt19937 rng(seed);
  auto say = [&](char what, const std::string& id, std::uint64_t v) {
    std::string line = std::string(1, what) + " " + id + " " + std::to_string(v) + "\n";
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
  };
  for (std::uint64_t v = first;; ++v) {
    if (rng() % 4 == 0) {
      std::string id = "row-" + std::to_string(v);
      say('B', id, v);
      if (!db->execute("INSERT INTO files(id,parent_id,headers_blob,size_bytes,created_at) "
                       "VALUES(?1,NULL,'h',0,'2026-01-01T00:00:00Z')",
                       id) ||
          !set_file_content(*db, id, content_of(v)))
        _exit(5);
      say('D', id, v);
      continue;
    }
    const std::string& id = kIds[rng() % kIds.size()];
    say('B', id, v);
    if (!set_file_content(*db, id, content_of(v))) _exit(6);
    say('D', id, v);
  }
}

class StoreKills : public DataStore {};

TEST_F(StoreKills, CommittedRowsAndContentSurviveKillsAtRandomMoments) {
  for (const auto& id : kIds) add_file(id);
  db().close();

  std::map<std::string, std::uint64_t> done;   // last version whose write returned
  std::map<std::string, std::uint64_t> begun;  // a write that may have been cut off
  std::mt19937 rng(20261215);
  constexpr int kKills = 60;
  int writes = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const auto first_version = static_cast<std::uint64_t>(kill) * 1'000'000 + 1;
    const auto seed = static_cast<unsigned>(rng());
    test_support::KilledWriter child([&](int out) { writer(db_path_, key_, out, first_version, seed); });
    ASSERT_TRUE(child.started());
    std::string said;
    char buf[4096];
    pollfd first{child.out(), POLLIN, 0};
    // Each round waits for the first finished write, so a loaded machine still has every round
    // kill a writer in the middle of its work, never one that is still opening the store.
    auto finished_one = [&] { return said.starts_with("D ") || said.find("\nD ") != std::string::npos; };
    while (!finished_one() && ::poll(&first, 1, 10'000) > 0) {
      ssize_t n = ::read(child.out(), buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + rng() % 260));
    int status = 0;
    said += child.kill_and_read(&status);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    std::istringstream lines(said);
    char what;
    std::string id;
    std::uint64_t v;
    begun.clear();
    while (lines >> what >> id >> v) {
      if (what == 'B') begun[id] = v;
      if (what == 'D') {
        done[id] = v;
        begun.erase(id);
        ++writes;
      }
    }

    auto db = store::open(db_path_, key_);
    ASSERT_TRUE(db) << db.error().chain();
    EXPECT_EQ(db->query_optional("PRAGMA integrity_check", [](Statement& s) { return s.text(0); })
                  .value_or(std::nullopt),
              "ok");
    for (auto& [file, version] : done) {
      auto got = read_file_content(*db, file);
      ASSERT_TRUE(got) << got.error().chain();
      ASSERT_TRUE(*got) << file << " lost its content (version " << version << ")";
      auto cut = begun.find(file);
      bool as_committed = **got == content_of(version);
      bool as_cut_off = cut != begun.end() && **got == content_of(cut->second);
      EXPECT_TRUE(as_committed || as_cut_off)
          << file << " holds neither version " << version << " nor the write in progress";
      // A write cut off after its commit is what later rounds must find.
      if (as_cut_off && !as_committed) version = cut->second;
    }
  }
  // The loop really wrote: at least one write returned in every round.
  EXPECT_GE(writes, kKills);
}

}  // namespace
}  // namespace quillmere::store
