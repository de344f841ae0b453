// Test support (header-only): a process lister's clock that moves only by hand and by the
// lister's own one-second wait, during which a hook may change the fixture tree (the processes
// run on meanwhile).
#pragma once

#include <cstdint>
#include <functional>

#include "noctild/osinfo/process_list.h"

namespace noctild::osinfo::testing {

struct ManualClock {
  int64_t mono = 1000000;  // ms
  int sleeps = 0;
  std::function<void()> on_sleep;

  int64_t UnixSeconds() const { return 1700000000 + mono / 1000; }
  // The lister's clock over this one (which must outlive the lister).
  ProcessLister::Clock Clock() {
    ProcessLister::Clock c;
    c.mono_ms = [this] { return mono; };
    c.unix_s = [this] { return UnixSeconds(); };
    c.sleep = [this](int64_t ms) {
      mono += ms;
      ++sleeps;
      if (on_sleep) on_sleep();
    };
    return c;
  }
};

}  // namespace noctild::osinfo::testing
