// Test support (header-only): a performance-counter source whose counters and values the test
// sets. Paths listed in `values` can be added; their value is what the map holds at Collect.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/perf/perf_counter_source.h"

namespace platform::perf::testing {

class FakePerfCounterSource final : public PerfCounterSource {
 public:
  // Path -> value of the next collections; a path missing here cannot be added.
  std::map<std::string, FormattedValue> values;
  // Wildcard path -> the paths it expands to; a missing one fails to expand.
  std::map<std::string, std::vector<std::string>> expansions;
  uint32_t open_status = kOk;
  uint32_t collect_status = kOk;
  int opens = 0, collects = 0;

  uint32_t Open() override {
    ++opens;
    if (open_status != kOk) return open_status;
    added_.clear();
    open_ = true;
    return kOk;
  }
  bool IsOpen() const override { return open_; }
  uint32_t AddCounter(const std::string& path, CounterHandle& handle) override {
    handle = 0;
    if (!open_ || values.count(path) == 0) return kNoObject;
    handle = next_++;
    added_[handle] = path;
    return kOk;
  }
  uint32_t RemoveCounter(CounterHandle handle) override {
    return added_.erase(handle) != 0 ? kOk : kInvalidHandle;
  }
  uint32_t Collect() override {
    ++collects;
    collected_.clear();
    for (const auto& [h, path] : added_) collected_[h] = values[path];
    return collect_status;
  }
  uint32_t Formatted(CounterHandle handle, FormattedValue& out) override {
    auto it = collected_.find(handle);
    if (it == collected_.end()) return kInvalidHandle;
    out = it->second;
    return kOk;
  }
  uint32_t ExpandWildCardPath(const std::string& path, std::vector<std::string>& out) override {
    auto it = expansions.find(path);
    if (it == expansions.end()) return kNoObject;
    out = it->second;
    return kOk;
  }

  // The paths in the query now.
  std::set<std::string> Added() const {
    std::set<std::string> s;
    for (const auto& [h, p] : added_) s.insert(p);
    return s;
  }
  size_t AddedCount() const { return added_.size(); }

 private:
  bool open_ = false;
  CounterHandle next_ = 1;
  std::map<CounterHandle, std::string> added_;
  std::map<CounterHandle, FormattedValue> collected_;
};

}  // namespace platform::perf::testing
