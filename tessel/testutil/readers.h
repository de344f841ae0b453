// Test support (header-only): runs reader threads against a writer, for stress tests of
// snapshots that writers replace while readers use them.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace tessel::testutil {

// Starts `readers` threads that call read() until write() has returned; read() returns false for
// a read that saw an inconsistent state. Returns the number of such reads over all threads.
inline int CountBadReadsWhile(size_t readers, const std::function<bool()>& read,
                              const std::function<void()>& write) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < readers; ++t) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (!read()) bad.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  write();
  stop = true;
  for (auto& th : threads) th.join();
  return bad.load();
}

}  // namespace tessel::testutil
