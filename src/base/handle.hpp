// One owning handle for every C library object: the release function is part of the type.
//
//   using Easy = CHandle<CURL, curl_easy_cleanup>;
//   Easy easy(curl_easy_init());          // released when it goes out of scope
//   using Object = CHandle<GObject, g_object_unref>;
//
// A null handle is never released. Thread rules are those of the object held.
#pragma once

#include <memory>

namespace quillmere::base {

template <auto Release>
struct CFree {
  template <class T>
  void operator()(T* p) const {
    if (p) Release(p);
  }
};

template <class T, auto Release>
using CHandle = std::unique_ptr<T, CFree<Release>>;

}  // namespace quillmere::base

namespace quillmere {
using base::CHandle;
}  // namespace quillmere
