// Performance counters by path ("\Object(Instance)\Counter" or "\Object\Counter"): one query to
// which counters are added, collected once per period, each counter then read as a formatted
// double with a status of its own. Rate counters need two collections; before the second their
// value status is not valid.
//
// The Linux source maps a few objects onto the proc tree:
//   \Processor(_Total or N)\% Processor Time, % User Time, % Privileged Time, % Idle Time
//       (rates of /proc/stat, between the last two collections)
//   \Memory\Available Bytes, Available KBytes, Available MBytes (MemAvailable of meminfo)
//   \LogicalDisk(mount point)\% Free Space, Free Megabytes (statvfs of the mount point)
//   \Network Interface(name)\Bytes Received/sec, Bytes Sent/sec, Bytes Total/sec (net/dev)
// Anything else is not available: adding it fails, so its field is missing, never 0.
//
// One source serves one caller's thread (the tag counter loop); it has no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::perf {

// Status codes (the values the performance-data helper of the original platform uses).
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kInvalidData = 0xC0000BC6;  // a value not (yet) valid
inline constexpr uint32_t kNoObject = 0xC0000BB8;     // object not available here
inline constexpr uint32_t kNoCounter = 0xC0000BB9;    // counter not available here
inline constexpr uint32_t kInvalidHandle = 0xC0000BBC;
inline constexpr uint32_t kInvalidPath = 0xC0000BD0;

using CounterHandle = uint64_t;  // 0 is no counter

struct FormattedValue {
  uint32_t status = kInvalidData;  // the value's own status; 0 = valid
  double value = 0;
};

// A counter path split into its parts; nullopt-like `ok` false when it is not of either form.
struct CounterPath {
  bool ok = false;
  std::string object;
  std::string instance;  // empty for an object without instances
  bool has_instance = false;
  std::string counter;
};
// The instance is the text from the "(" that follows the object name to the ")" before the last
// "\", so instance names holding parentheses ("Intel(R) Ethernet") stay whole.
CounterPath ParseCounterPath(std::string_view path);

class PerfCounterSource {
 public:
  virtual ~PerfCounterSource() = default;
  // Opens a new query, closing (and forgetting the counters of) an open one.
  virtual uint32_t Open() = 0;
  virtual bool IsOpen() const = 0;
  // Adds a counter to the open query.
  virtual uint32_t AddCounter(const std::string& path, CounterHandle& handle) = 0;
  virtual uint32_t RemoveCounter(CounterHandle handle) = 0;
  // Takes one sample of every counter of the query.
  virtual uint32_t Collect() = 0;
  // The counter's value as of the last collection; the call's status, and the value's own.
  virtual uint32_t Formatted(CounterHandle handle, FormattedValue& out) = 0;
  // The full paths a path with "*" as instance stands for.
  virtual uint32_t ExpandWildCardPath(const std::string& path, std::vector<std::string>& out) = 0;
};

// The Linux source over a proc tree (and mount points as they stand).
std::unique_ptr<PerfCounterSource> NewLinuxPerfCounterSource(std::string proc_root = "/proc");

}  // namespace platform::perf
