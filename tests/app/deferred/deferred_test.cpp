// Calls through the stubs of a deferred library (app/deferred): the library is not loaded
// until the first call, every kind of argument and result passes through the stubs unchanged,
// and first calls from several threads at once all reach the one library loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
int qm_probe_loads(void);
long qm_probe_weigh(long, long, long, long, long, long, long, long);
double qm_probe_mix(int, double, long, double, double, double, double, double, double, double,
                    double);
int qm_probe_format(char*, unsigned long, const char*, ...);
struct qm_probe_triple {
  long a, b, c;
};
qm_probe_triple qm_probe_triple_of(long);
int qm_probe_versioned(int);
}

namespace {

bool probe_loaded() {
  void* h = dlopen(QM_PROBE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// One test: the library's state (loaded or not) is the process's, so the order of the steps
// matters.
TEST(DeferredLibrary, LoadsOnTheFirstCallAndPassesEveryArgumentThrough) {
  ASSERT_FALSE(probe_loaded()) << "the library was loaded at start";

  // First calls from several threads at once, each binding a different stub.
  std::vector<std::thread> threads;
  std::array<long, 8> weighed{};
  std::array<int, 8> versioned{};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      if (t % 2)
        weighed[t] = qm_probe_weigh(t, 1, 1, 1, 1, 1, 1, 1);
      else
        versioned[t] = qm_probe_versioned(t);
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    if (t % 2)
      EXPECT_EQ(weighed[t], t + 35) << t;
    else
      EXPECT_EQ(versioned[t], t * 3 + 1) << t;
  }
  EXPECT_TRUE(probe_loaded());
  EXPECT_EQ(qm_probe_loads(), 1);

  // Every kind of argument, on its first call through its stub and on a later one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(qm_probe_weigh(1, 2, 3, 4, 5, 6, 7, 8), 1 + 4 + 9 + 16 + 25 + 36 + 49 + 64);
    EXPECT_DOUBLE_EQ(qm_probe_mix(2, 1.5, 3, 0.5, 1, 2, 3, 4, 5, 6, 7.25),
                     3.0 - 1.5 + 1 + 4 + 9 + 16 + 25 + 36 + 50.75);
    char text[64];
    EXPECT_EQ(qm_probe_format(text, sizeof text, "%d %.2f %s %.1f", 7, 2.5, "x", -1.5), 13);
    EXPECT_STREQ(text, "7 2.50 x -1.5");
    const qm_probe_triple t = qm_probe_triple_of(-3);
    EXPECT_EQ(t.a, -3);
    EXPECT_EQ(t.b, 9);
    EXPECT_EQ(t.c, -27);
  }
  EXPECT_EQ(qm_probe_loads(), 1);
}

}  // namespace
