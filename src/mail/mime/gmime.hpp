// GMime's one-time start-up, shared by everything in mail that parses or builds messages on it.
#pragma once

#include <gmime/gmime.h>

#include <mutex>

namespace quillmere::mail {

// Safe to call from any thread, as often as wanted: GMime is started once per process.
inline void init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

}  // namespace quillmere::mail
