// Test support (header-only, so it stays out of the library): the largest single allocation a
// piece of code makes on this thread. Only sanitizer builds can watch, since their allocator
// reports every allocation to a hook; elsewhere nothing is seen and the size stays 0.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// Part of the sanitizer runtime's allocator interface (not every compiler ships its header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace tessel::testutil {
namespace allocation_watch_detail {

inline thread_local bool watching = false;
inline thread_local size_t largest = 0;

#if defined(__SANITIZE_ADDRESS__)
inline void OnMalloc(const volatile void*, size_t n) {
  if (watching && n > largest) largest = n;
}
inline void OnFree(const volatile void*) {}
inline const bool hooks_installed =
    __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
#else
inline const bool hooks_installed = false;
#endif

}  // namespace allocation_watch_detail

// Whether this build sees allocations at all.
inline bool AllocationsWatched() {
  return allocation_watch_detail::hooks_installed;
}

// Runs f and returns the size of the largest single allocation it made on this thread (0 where
// allocations are not watched).
template <typename F>
size_t LargestAllocation(F&& f) {
  namespace d = allocation_watch_detail;
  d::largest = 0;
  d::watching = true;
  try {
    f();
  } catch (...) {
    d::watching = false;
    throw;
  }
  d::watching = false;
  return d::largest;
}

}  // namespace tessel::testutil
