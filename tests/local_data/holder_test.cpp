// The store holder itself: the guard, replacing and closing, and a holder left poisoned by a
// body that died while holding it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "local_data/fixture.hpp"
#include "store/kv.hpp"
#include "store/open.hpp"
#include "store/state.hpp"
#include "support/must.hpp"

namespace quillmere::local_data::test {
namespace {

using test_support::must;

store::Connection open_at(const fs::path& path) {
  std::vector<std::uint8_t> key(store::kStoreKeySize, 7);
  return must(store::open(path.string(), key));
}

TEST(StoreHolder, GuardReplaceCloseAndPoison) {
  CommandProbe dir_only;  // a private folder for the database files
  store::StoreState s;
  auto missing = s.with_open([](store::Connection&) -> Result<int> { return 1; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outer(), "store not open");

  s.replace(open_at(dir_only.home() / "a.db"));
  must(s.with_open([](store::Connection& db) { return store::kv_set(db, "k", "a"); }));
  // A second connection replaces the first; the work of each lands in its own file.
  s.replace(open_at(dir_only.home() / "b.db"));
  EXPECT_EQ(must(s.with_open([](store::Connection& db) { return store::kv_get(db, "k"); })),
            std::nullopt);
  bool saw = false;
  s.with_connection([&](store::Connection* db) { saw = db != nullptr; });
  EXPECT_TRUE(saw);
  s.close();
  EXPECT_FALSE(s.is_open());

  // Store work from several threads runs one body at a time.
  s.replace(open_at(dir_only.home() / "c.db"));
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        (void)s.with_open([&](store::Connection& db) -> Result<void> {
          most = std::max(most.load(), ++inside);
          auto r = store::kv_set(db, "n", std::to_string(i));
          --inside;
          return r;
        });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);

  // A body that dies while holding the lock leaves a connection nobody can vouch for.
  EXPECT_THROW((void)s.with_open([](store::Connection&) -> Result<void> {
    throw std::runtime_error("fault inside a body");
  }),
               std::runtime_error);
  EXPECT_THROW((void)s.lock(), base::Panic);
}

// The form handed to the modules: the holder's guard, and the form that runs its body once
// either way.
TEST(StoreHolder, HandedDownForm) {
  CommandProbe dir_only;
  store::StoreState s;
  store::WithStore with = store::with_store(s);
  int runs = 0;
  auto closed = with([&](store::Connection&) -> Result<void> {
    ++runs;
    return {};
  });
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().outer(), "store not open");
  std::vector<bool> seen;
  store::with_store_or_none(with, [&](store::Connection* db) { seen.push_back(db != nullptr); });

  s.replace(open_at(dir_only.home() / "a.db"));
  auto failed = with([&](store::Connection& db) -> Result<void> {
    ++runs;
    must(store::kv_set(db, "k", "v"));
    return fail("the body's own failure");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().outer(), "the body's own failure");
  store::with_store_or_none(with, [&](store::Connection* db) {
    seen.push_back(db != nullptr);
    if (db) {
      EXPECT_EQ(must(store::kv_get(*db, "k")), "v");
    }
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace quillmere::local_data::test
