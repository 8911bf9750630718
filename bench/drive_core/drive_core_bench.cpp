// Drive engine benchmarks over the in-memory fake backend: a tree of 100,000 files in 1,000
// folders plus one folder of 20,000 files (a camera folder).
#include <benchmark/benchmark.h>

#include "drive/core/core.hpp"
#include "drive/core/layout.hpp"
#include "drive/core/fake_backend.hpp"

namespace {

using namespace quillmere::drive;

std::shared_ptr<testing::FakeBackend> big_tree() {
  auto fake = std::make_shared<testing::FakeBackend>();
  fake->add_folder("top", "Top");
  for (int f = 0; f < 1000; ++f)
    fake->add_folder("d" + std::to_string(f), "Folder " + std::to_string(f), "top");
  // The modulo deals the files out in turn, 100 to a folder: file 1234 lands in d234, next to 234
  // and 2234.
  for (int i = 0; i < 100000; ++i)
    fake->add_file("f" + std::to_string(i), "file " + std::to_string(i) + ".txt",
                   "d" + std::to_string(i % 1000), "", 1);
  fake->add_folder("cam", "Camera", "top");
  // BM_LookupInBigFolder builds these same names, so the pattern and the count of 20000 must
  // change in both places.
  for (int i = 0; i < 20000; ++i)
    fake->add_file("c" + std::to_string(i), "IMG_" + std::to_string(i) + ".jpg", "cam", "", 1);
  fake->tree.chosen = {"top"};
  return fake;
}

void BM_LayoutTree(benchmark::State& state) {
  // The tree is built before the loop, so its 120,000 insertions stay out of the measured time.
  auto fake = big_tree();
  SavedState saved;
  for (auto _ : state) {
    auto m = layout_tree(fake->tree.chosen, fake->tree.folders, fake->tree.files, saved,
                         std::chrono::system_clock::now());
    benchmark::DoNotOptimize(m.entries.size());
  }
}
BENCHMARK(BM_LayoutTree)->Unit(benchmark::kMillisecond);

void BM_Rebuild(benchmark::State& state) {
  // One core serves all iterations: from the second on, a rebuild runs over what the previous one
  // left, with the backend's tree unchanged.
  auto core = core::Core::create(big_tree());
  for (auto _ : state) benchmark::DoNotOptimize(core->rebuild(std::nullopt).has_value());
}
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond);

void BM_LookupInBigFolder(benchmark::State& state) {
  auto core = core::Core::create(big_tree());
  (void)core->rebuild(std::nullopt);
  // Camera is looked up at the root, not under Top: the contents of the single chosen folder stand
  // there directly.
  const auto cam = core->lookup(kRootInode, "Camera")->first;
  int i = 0;
  for (auto _ : state) {
    // The index wraps after IMG_19999.jpg back to IMG_0.jpg, so each name asked for exists.
    // Building the string is part of the measured time.
    auto r = core->lookup(cam, "IMG_" + std::to_string(i++ % 20000) + ".jpg");
    benchmark::DoNotOptimize(r.has_value());
  }
}
BENCHMARK(BM_LookupInBigFolder)->Unit(benchmark::kMicrosecond);

// Feeding a changed 100 MiB file in 1 MiB chunks, as the watcher does.
void BM_Write100MiB(benchmark::State& state) {
  auto fake = std::make_shared<testing::FakeBackend>();
  fake->add_folder("w", "Work");
  fake->add_file("f", "big.bin", "w", "", 1);
  fake->tree.chosen = {"w"};
  auto core = core::Core::create(fake);
  (void)core->rebuild(std::nullopt);
  const auto ino = core->lookup(kRootInode, "big.bin")->first;
  std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
  for (auto _ : state) {
    auto h = *core->refetch_content(ino, true, false, 0);
    // 100 chunks at offsets 0 to 99 MiB; the chunk size has to divide the total, or the last write
    // would run past it.
    for (std::uint64_t off = 0; off < (100u << 20); off += chunk.size())
      (void)core->write_chunk(h, off, chunk);
    // Release and drop are inside the loop, so they count towards the time and throughput.
    core->release(h);
    core->drop_pending(ino);
  }
  // Must match the loop bound above. iterations() is 64 bits wide, so the product does not
  // overflow an int.
  state.SetBytesProcessed(state.iterations() * (100 << 20));
}
BENCHMARK(BM_Write100MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
