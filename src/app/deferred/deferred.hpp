// Libraries the executable loads on the first call into them instead of at process start.
//
// The OpenPGP, MIME and drive libraries (with botan, gpgme and the rest of their chains) are
// used only once someone unlocks a key, reads mail or attaches the drive, yet loading and
// relocating them before main() held back every start and made every later library look-up
// search them. Each such library gets a generated stub per function the executable calls: a
// jump through a slot that first points at a resolver, which loads the library, looks the
// function up and stores it in the slot, so that later calls jump straight to it. Arguments pass
// through untouched (the resolver saves and restores every argument register). The executable is
// linked with --as-needed, so a library whose every function has a stub is no longer named in it
// (a function missing from the list binds as before, and the library is loaded at start again).
#pragma once

#include <atomic>
#include <cstddef>

namespace quillmere::deferred {

// A function of a deferred library; `version` is its symbol version, or null.
struct Symbol {
  const char* name;
  const char* version;
};

struct Library {
  const char* soname;
  const Symbol* symbols;
  std::size_t count;
  void** slots;  // the generated stubs jump through these
  std::atomic<void*> handle{nullptr};
};

// Loads the library (once) and binds the function `index`: its address, also stored in its slot.
// A library or function that cannot be found ends the process (code 101) with a message.
void* resolve(Library& lib, std::size_t index);

}  // namespace quillmere::deferred
