// What every fuzz target shares. A target defines LLVMFuzzerTestOneInput (and, when it needs
// set-up, LLVMFuzzerInitialize); it is linked with libFuzzer for a fuzzing run (scripts/fuzz)
// and with replay_main.cpp for the regression test that replays its corpus and saved crashes.
//
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
//     std::string_view text = quillmere::fuzz::text(data, size);
//     QM_FUZZ_CHECK(parse(write(parse(text))) == parse(text));
//     return 0;
//   }
//
// Thread rules: one input at a time, on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// A property that does not hold ends the run as a crash, so the input is kept.
#define QM_FUZZ_CHECK(cond)                                                                   \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

namespace quillmere::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quillmere::fuzz
