#include "app/deferred/deferred.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace quillmere::deferred {
namespace {

[[noreturn]] void cannot_load(const char* what, const char* name) {
  const char* why = dlerror();
  std::fprintf(stderr, "cannot load %s %s: %s\n", what, name, why ? why : "not found");
  std::fflush(stderr);
  std::_Exit(101);  // the exit code of a fatal internal error
}

}  // namespace

void* resolve(Library& lib, std::size_t index) {
  void* handle = lib.handle.load(std::memory_order_acquire);
  if (!handle) {
    // Two first calls at once both load it: the loader hands both the same library.
    handle = dlopen(lib.soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) cannot_load("the library", lib.soname);
    lib.handle.store(handle, std::memory_order_release);
  }
  const Symbol& s = lib.symbols[index];
  void* fn = s.version ? dlvsym(handle, s.name, s.version) : dlsym(handle, s.name);
  if (!fn) cannot_load("the function", s.name);
  __atomic_store_n(&lib.slots[index], fn, __ATOMIC_RELEASE);
  return fn;
}

}  // namespace quillmere::deferred

// The generated stubs' resolver, called with every argument register saved.
extern "C" void* qm_deferred_resolve(quillmere::deferred::Library* lib, std::size_t index) {
  return quillmere::deferred::resolve(*lib, index);
}
