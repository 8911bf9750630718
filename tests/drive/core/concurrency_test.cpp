// Several writers, readers, rebuilds and hand-overs on one engine at once. Meant to run under
// ThreadSanitizer too (a build with QM_SANITIZE=thread); here it checks that no write is lost.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine_fixture.hpp"

namespace quillmere::drive::testing {
namespace {

TEST(DriveConcurrency, WritersReadersRebuildsAndHandOversAtOnce) {
  constexpr int kWriters = 4, kRounds = 60;
  auto fake = std::make_shared<FakeBackend>();
  fake->add_folder("w", "Work");
  fake->add_folder("d", "Docs");
  for (int i = 0; i < kWriters; ++i)
    fake->add_file("f" + std::to_string(i), "w" + std::to_string(i) + ".txt", "w", "start", 1);
  fake->add_file("r", "read.txt", "d", "read me", 1);
  fake->add_file("m", "move.txt", "d", "moving", 1);
  fake->tree.chosen = {"w", "d"};
  auto core = core::Core::create(fake);  // the system clock: real threads, real time
  must(core->rebuild(std::nullopt));

  std::vector<std::uint64_t> inodes;
  const auto work = must(core->lookup(kRootInode, "Work")).first;
  for (int i = 0; i < kWriters; ++i)
    inodes.push_back(must(core->lookup(work, "w" + std::to_string(i) + ".txt")).first);
  const auto docs = must(core->lookup(kRootInode, "Docs")).first;
  const auto readme = must(core->lookup(docs, "read.txt")).first;

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kRounds; ++k) {
        const auto text = "w" + std::to_string(i) + "-" + std::to_string(k);
        auto h = core->refetch_content(inodes[i], true, false, 0);
        if (!h || !core->write_chunk(*h, 0, span_of(text))) ++failures;
        if (h) core->release(*h);
      }
    });
  }
  threads.emplace_back([&] {  // a program making new files
    for (int k = 0; k < 20; ++k) {
      auto c = core->create_file(work, "new" + std::to_string(k) + ".txt");
      if (!c || !core->write_chunk(c->handle, 0, span_of("fresh"))) ++failures;
      if (c) core->release(c->handle);
    }
  });
  threads.emplace_back([&] {  // hydration callbacks
    while (!stop) {
      auto h = core->content_for(readme, false, false);
      if (!h) {
        ++failures;
        continue;
      }
      auto b = core->read_pending(*h, 0, 0xFFFFFFFF);
      if (b && as_text(*b) != "read me") ++failures;
      core->release(*h);
      (void)core->children_of(work);
      (void)core->entry_info(readme);
    }
  });
  threads.emplace_back([&] {  // a program renaming and deleting beside the readers
    for (int k = 0; k < 40; ++k) {
      if (!core->rename(docs, "move.txt", docs, "move.txt~", false) ||
          !core->rename(docs, "move.txt~", docs, "move.txt", false))
        ++failures;
      auto c = core->create_file(docs, "tmp" + std::to_string(k));
      if (!c) {
        ++failures;
        continue;
      }
      core->release(c->handle);
      if (!core->delete_file(docs, "tmp" + std::to_string(k))) ++failures;
    }
  });
  threads.emplace_back([&] {  // the drive worker
    while (!stop) {
      if (!core->rebuild(std::nullopt)) ++failures;
    }
  });
  threads.emplace_back([&] {  // the watchdog
    while (!stop) {
      core->flush_pending(std::chrono::steady_clock::now(), true);
      core->refresh_quota(std::chrono::steady_clock::now());
      (void)core->synced_inodes();
    }
  });
  constexpr int kFinite = kWriters + 1;  // the writers and the program making new files
  for (int i = 0; i < kFinite; ++i) threads[i].join();
  threads[kFinite + 1].join();  // the renaming program
  stop = true;
  for (std::size_t i = 0; i < threads.size(); ++i)
    if (threads[i].joinable()) threads[i].join();

  EXPECT_EQ(failures.load(), 0);
  core->flush_pending(std::chrono::steady_clock::now(), true);
  // Every writer's last content reached the backend; every new file was created once.
  for (int i = 0; i < kWriters; ++i)
    EXPECT_EQ(fake->content["f" + std::to_string(i)],
              "w" + std::to_string(i) + "-" + std::to_string(kRounds - 1));
  // Renames to an ignored name and back never reached the service.
  int created = 0;
  for (const auto& call : fake->take_calls()) {
    if (call.starts_with("create_file w new")) ++created;
    EXPECT_FALSE(call.starts_with("rename_file") || call.starts_with("trash_file")) << call;
  }
  EXPECT_EQ(created, 20);
  EXPECT_TRUE(core->lookup(docs, "move.txt"));
  EXPECT_FALSE(core->lookup(docs, "move.txt~"));
}

}  // namespace
}  // namespace quillmere::drive::testing
