// noctild::countertag: TagTaskPerformanceCounter sends the performance counters that a JSON
// definition file (perfcounter_jason_path) names: one TagCountPack per counter set and period,
// with the counter names turned into field keys (sanitizedChars), sent hidden.
//
// The file is a JSON array of objects with the keys CounterSetName, Category (texts), Single
// (flag), Instances and Counters (lists of texts), matched without regard to letter case; a key
// of another JSON type makes the whole file a parse error (NC140014), and the sets loaded before
// stay. The file is read again whenever its modification time (whole seconds) changes; a reload
// removes the counters of the earlier load from the query before adding the new ones. A deleted
// file keeps the loaded sets running.
//
// A set sends one pack per period whatever the number of its instances: for a key that several
// instances report the value of the instance visited last stays, and the "instance" tag names it
// (the server relies on one pack per set). A counter whose read fails (not available, a rate
// before its second collection, an addition that failed) is missing from the pack.
//
// With wmi.enabled off at start no query is opened: the sets are built and their packs carry
// tags and no fields. Threads: only the tag counter loop's thread runs the task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "noctild/agent/countertag/tag_counter_manager.h"
#include "noctild/agent/countertag/tag_host.h"
#include "platform/perf/perf_counter_source.h"

namespace noctild::countertag {

struct ConfigPerfCounter {
  std::string CounterSetName;
  std::string Category;
  bool Single = false;
  std::vector<std::string> Instances;
  std::vector<std::string> Counters;
};

struct PerfCounter {
  std::string Counter;      // the field key
  std::string CounterPath;  // the full path
  platform::perf::CounterHandle CounterHandle = 0;
};

struct PerfCounterSet {
  std::string CounterSetName;
  std::string Category;
  // Instance name -> its counters, in the order instances were first named.
  std::vector<std::pair<std::string, std::vector<PerfCounter>>> Instances;
};

// The field key of a counter name: trimmed, blanks as "_", then the replacement table.
std::string sanitizedChars(std::string_view counter);

// Parses a definition file; nullopt and the error text when it is not an array of such objects.
std::optional<std::vector<ConfigPerfCounter>> ParsePerfCounterJson(std::string_view text,
                                                                   std::string* error);

class TagTaskPerformanceCounter final : public Task {
 public:
  // Opens the query (with wmi.enabled on); the task is kept whatever the outcome.
  TagTaskPerformanceCounter(TagHost& host, std::shared_ptr<platform::perf::PerfCounterSource> pdh);

  void process(std::unique_ptr<tessel::pack::TagCountPack> pack) override;

  // The steps of a period, public for tests.
  void reload();
  void apply();
  // An error text, or nullopt.
  std::optional<std::string> reloadCounter();
  std::optional<std::string> PdhOpen();
  std::optional<std::string> PdhAddCounter(const std::string& path,
                                           platform::perf::CounterHandle& handle);
  std::vector<std::string> PdhGetAllInstances(const std::string& sample, std::string* error);

  const std::vector<ConfigPerfCounter>& ConfigPerfCounters() const { return configs_; }
  const std::vector<PerfCounterSet>& PerfCounters() const { return sets_; }

 private:
  void Collect(const tessel::pack::TagCountPack& given);

  TagHost& host_;
  const std::shared_ptr<platform::perf::PerfCounterSource> pdh_;
  const bool pdh_loaded_;  // wmi.enabled at start
  std::vector<ConfigPerfCounter> configs_;
  int64_t config_last_mod_time_ = -1;
  std::vector<PerfCounterSet> sets_;
};

}  // namespace noctild::countertag
