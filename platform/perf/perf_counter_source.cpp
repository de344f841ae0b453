/*
 * Serves performance counters from the proc tree and statvfs. AddCounter parses a path, checks
 * that its instance exists at that moment and stores a Kind with the instance name. Collect reads
 * the proc files once for the whole query and works out each counter's value, which Formatted
 * merely hands back. Processor and network values are rates, so a Counter keeps its last two
 * samples; memory and disk values need a single reading. Open must come before AddCounter and
 * Collect, and opening again drops the counters.
 */
#include "platform/perf/perf_counter_source.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

namespace platform::perf {

namespace {

// A file that cannot be opened gives an empty string, which the parsers turn into no entries. It
// is read to its end because proc files report no useful size.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Folds ASCII letters only, whatever the locale. It serves object and counter names; instance
// names are compared exactly.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Object and counter name folded into one value when the counter is added, so that Collect
// compares no strings to choose its formula.
enum class Kind {
  kCpuBusy,
  kCpuUser,
  kCpuPrivileged,
  kCpuIdle,
  kMemBytes,
  kMemKBytes,
  kMemMBytes,
  kDiskFreePercent,
  kDiskFreeMBytes,
  kNetIn,
  kNetOut,
  kNetTotal
};

// For processor counters a is the ticks of the wanted part and b the total ticks; for network
// counters a is the bytes and b stays 0. Memory and disk counters keep no sample, so their `have`
// stays false.
struct Sample {
  bool have = false;
  double a = 0, b = 0;  // counter-specific raw numbers (ticks, bytes)
  int64_t ms = 0;       // monotonic time of the sample
};

struct Counter {
  Kind kind;
  std::string instance;
  Sample prev, cur;
  FormattedValue value;
};

// cpu lines of a stat text: "cpu" (the total) and "cpuN", each as (busy, user, privileged, idle,
// total) ticks.
struct CpuTicks {
  double user = 0, privileged = 0, idle = 0, total = 0;
};

std::map<std::string, CpuTicks> ParseCpuLines(const std::string& text) {
  std::map<std::string, CpuTicks> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cpu", 0) != 0) continue;
    std::istringstream f(line);
    std::string name;
    double v[8] = {};
    f >> name;
    // Columns the line lacks stay 0. The guest columns after steal are not read, because the
    // kernel already counts guest time in user and nice.
    for (double& x : v) f >> x;
    // user nice system idle iowait irq softirq steal
    CpuTicks t;
    t.user = v[0] + v[1];
    t.privileged = v[2] + v[5] + v[6];
    // Waiting for I/O counts as idle. Steal goes only into the total, so it shows up as busy but
    // neither as user nor as privileged: "cpu 100 20 30 400 5 6 7 8" gives user 120, privileged
    // 43, idle 405 and total 576, hence busy 171, which is 120 + 43 + 8.
    t.idle = v[3] + v[4];
    t.total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    // "cpu3" becomes instance "3", the form used in counter paths.
    out[name == "cpu" ? "_Total" : name.substr(3)] = t;
  }
  return out;
}

struct NetBytes {
  double in = 0, out = 0;
};

std::map<std::string, NetBytes> ParseNetDev(const std::string& text) {
  std::map<std::string, NetBytes> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    // The two heading lines of net/dev have no colon and drop out here.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // The kernel pads names on the left to align them; a name left padded would not match an
    // instance.
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream f(line.substr(colon + 1));
    double v[9] = {};
    for (double& x : v) f >> x;
    // Fewer than nine numbers leave the stream failed. Received bytes are column 0, and sent bytes
    // follow the eight receive columns.
    if (!f) continue;
    out[name] = NetBytes{v[0], v[8]};
  }
  return out;
}

double MemAvailableBytes(const std::string& meminfo, bool& ok) {
  std::istringstream in(meminfo);
  std::string key;
  double kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    // Takes the rest of the line, with or without a unit, so that the next key is read from a line
    // start. A line whose second word is no number ends the loop, and ok is then false.
    std::getline(in, unit);
    if (key == "MemAvailable:") {
      ok = true;
      return kib * 1024;
    }
  }
  ok = false;
  return 0;
}

// Mount points of local block devices.
std::vector<std::string> LocalMounts(const std::string& proc_root) {
  std::vector<std::string> out;
  std::istringstream in(ReadWhole(proc_root + "/self/mounts"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string dev, dir;
    f >> dev >> dir;
    // The source decides: proc, tmpfs and network mounts do not name a /dev/ node.
    if (dev.rfind("/dev/", 0) == 0) out.push_back(dir);
  }
  return out;
}

int64_t MonoMs() {
  // The steady clock does not jump when the system time is set, so intervals between samples stay
  // true.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class LinuxSource final : public PerfCounterSource {
 public:
  explicit LinuxSource(std::string root) : root_(std::move(root)) {}

  uint32_t Open() override {
    // next_handle_ runs on, so a handle from an earlier query cannot match a counter of the new
    // one.
    counters_.clear();
    open_ = true;
    return kOk;
  }
  bool IsOpen() const override { return open_; }

  uint32_t AddCounter(const std::string& path, CounterHandle& handle) override {
    // Cleared first, so that every failure below leaves the caller with "no counter".
    handle = 0;
    if (!open_) return kInvalidHandle;
    const CounterPath p = ParseCounterPath(path);
    if (!p.ok) return kInvalidPath;
    // Has no initial value because each branch below either sets it or returns.
    Kind kind;
    if (IEquals(p.object, "Processor")) {
      if (!p.has_instance) return kNoObject;
      // The file is read now, so an unknown processor is refused here and not first noticed as a
      // value that never becomes valid.
      if (!ParseCpuLines(ReadWhole(root_ + "/stat")).count(p.instance)) return kNoObject;
      if (IEquals(p.counter, "% Processor Time"))
        kind = Kind::kCpuBusy;
      else if (IEquals(p.counter, "% User Time"))
        kind = Kind::kCpuUser;
      else if (IEquals(p.counter, "% Privileged Time"))
        kind = Kind::kCpuPrivileged;
      else if (IEquals(p.counter, "% Idle Time"))
        kind = Kind::kCpuIdle;
      else
        return kNoCounter;
    } else if (IEquals(p.object, "Memory")) {
      // Memory has no instances, so a path that names one is turned away.
      if (p.has_instance) return kNoObject;
      if (IEquals(p.counter, "Available Bytes"))
        kind = Kind::kMemBytes;
      else if (IEquals(p.counter, "Available KBytes"))
        kind = Kind::kMemKBytes;
      else if (IEquals(p.counter, "Available MBytes"))
        kind = Kind::kMemMBytes;
      else
        return kNoCounter;
    } else if (IEquals(p.object, "LogicalDisk")) {
      const std::vector<std::string> mounts = LocalMounts(root_);
      if (!p.has_instance || std::find(mounts.begin(), mounts.end(), p.instance) == mounts.end()) {
        return kNoObject;
      }
      if (IEquals(p.counter, "% Free Space"))
        kind = Kind::kDiskFreePercent;
      else if (IEquals(p.counter, "Free Megabytes"))
        kind = Kind::kDiskFreeMBytes;
      else
        return kNoCounter;
    } else if (IEquals(p.object, "Network Interface")) {
      if (!p.has_instance || !ParseNetDev(ReadWhole(root_ + "/net/dev")).count(p.instance)) {
        return kNoObject;
      }
      if (IEquals(p.counter, "Bytes Received/sec"))
        kind = Kind::kNetIn;
      else if (IEquals(p.counter, "Bytes Sent/sec"))
        kind = Kind::kNetOut;
      else if (IEquals(p.counter, "Bytes Total/sec"))
        kind = Kind::kNetTotal;
      else
        return kNoCounter;
    } else {
      return kNoObject;
    }
    handle = next_handle_++;
    // Starts without samples and with an invalid value: Formatted before the first Collect returns
    // kOk, but the value's own status is kInvalidData.
    counters_.emplace(handle, Counter{kind, p.instance, {}, {}, {}});
    return kOk;
  }

  uint32_t RemoveCounter(CounterHandle handle) override {
    return counters_.erase(handle) != 0 ? kOk : kInvalidHandle;
  }

  uint32_t Collect() override {
    if (!open_) return kInvalidHandle;
    // Taken once, so that all network counters of a collection are measured over the same
    // interval.
    const int64_t now = MonoMs();
    const std::map<std::string, CpuTicks> cpus = ParseCpuLines(ReadWhole(root_ + "/stat"));
    bool mem_ok = false;
    const double avail = MemAvailableBytes(ReadWhole(root_ + "/meminfo"), mem_ok);
    const std::map<std::string, NetBytes> net = ParseNetDev(ReadWhole(root_ + "/net/dev"));
    for (auto& [handle, c] : counters_) {
      // The order matters: the old sample moves to prev before cur is cleared. If the instance is
      // gone this time, cur stays empty, and after its return two collections are again needed for
      // a rate. Clearing the value keeps an old number from passing for a new one.
      c.prev = c.cur;
      c.cur = Sample{};
      c.value = FormattedValue{};
      switch (c.kind) {
        case Kind::kCpuBusy:
        case Kind::kCpuUser:
        case Kind::kCpuPrivileged:
        case Kind::kCpuIdle: {
          auto it = cpus.find(c.instance);
          if (it == cpus.end()) break;
          const CpuTicks& t = it->second;
          const double part = c.kind == Kind::kCpuBusy         ? t.total - t.idle
                              : c.kind == Kind::kCpuUser       ? t.user
                              : c.kind == Kind::kCpuPrivileged ? t.privileged
                                                               : t.idle;
          c.cur = Sample{true, part, t.total, now};
          // An unchanged total would mean dividing by zero. From busy 100 of 1000 ticks to 150 of
          // 1200 the share is 50 / 200 * 100 = 25 percent.
          if (c.prev.have && c.cur.b > c.prev.b) {
            const double share = (c.cur.a - c.prev.a) / (c.cur.b - c.prev.b) * 100;
            // Clamped because a part that falls between two samples, as iowait can, would push the
            // share below 0 or above 100.
            c.value = FormattedValue{kOk, std::clamp(share, 0.0, 100.0)};
          }
          break;
        }
        case Kind::kMemBytes:
        case Kind::kMemKBytes:
        case Kind::kMemMBytes:
          if (!mem_ok) break;
          c.value = FormattedValue{kOk, c.kind == Kind::kMemBytes    ? avail
                                        : c.kind == Kind::kMemKBytes ? avail / 1024
                                                                     : avail / (1024 * 1024)};
          break;
        case Kind::kDiskFreePercent:
        case Kind::kDiskFreeMBytes: {
          struct statvfs vf;
          // A filesystem that reports no blocks would divide by zero below; its value stays
          // invalid.
          if (::statvfs(c.instance.c_str(), &vf) != 0 || vf.f_blocks == 0) break;
          const double frsize = static_cast<double>(vf.f_frsize);
          // f_bavail leaves out blocks reserved for the superuser, so this is the space ordinary
          // users can fill. 25600 available blocks of 4096 bytes give 100 megabytes.
          c.value = FormattedValue{
              kOk, c.kind == Kind::kDiskFreePercent
                       ? static_cast<double>(vf.f_bavail) / static_cast<double>(vf.f_blocks) * 100
                       : static_cast<double>(vf.f_bavail) * frsize / (1024 * 1024)};
          break;
        }
        case Kind::kNetIn:
        case Kind::kNetOut:
        case Kind::kNetTotal: {
          auto it = net.find(c.instance);
          if (it == net.end()) break;
          const double bytes = c.kind == Kind::kNetIn    ? it->second.in
                               : c.kind == Kind::kNetOut ? it->second.out
                                                         : it->second.in + it->second.out;
          c.cur = Sample{true, bytes, 0, now};
          // A byte count lower than before means that the interface's counters began again; this
          // round has no value, and the new sample becomes the base for the next. 3000 bytes in
          // 1500 ms give 2000 per second.
          if (c.prev.have && c.cur.ms > c.prev.ms && c.cur.a >= c.prev.a) {
            c.value = FormattedValue{
                kOk, (c.cur.a - c.prev.a) / (static_cast<double>(c.cur.ms - c.prev.ms) / 1000)};
          }
          break;
        }
      }
    }
    // kOk even if some counters got no value; that is told by each value's own status.
    return kOk;
  }

  uint32_t Formatted(CounterHandle handle, FormattedValue& out) override {
    auto it = counters_.find(handle);
    // out is left untouched for an unknown handle.
    if (it == counters_.end()) return kInvalidHandle;
    out = it->second.value;
    return kOk;
  }

  uint32_t ExpandWildCardPath(const std::string& path, std::vector<std::string>& out) override {
    out.clear();
    const CounterPath p = ParseCounterPath(path);
    // Only a lone "*" is expanded, not a pattern such as "eth*". out is already empty when this
    // fails.
    if (!p.ok || !p.has_instance || p.instance != "*") return kInvalidPath;
    std::vector<std::string> instances;
    if (IEquals(p.object, "Processor")) {
      for (const auto& [name, t] : ParseCpuLines(ReadWhole(root_ + "/stat"))) {
        instances.push_back(name);
      }
    } else if (IEquals(p.object, "LogicalDisk")) {
      instances = LocalMounts(root_);
    } else if (IEquals(p.object, "Network Interface")) {
      for (const auto& [name, b] : ParseNetDev(ReadWhole(root_ + "/net/dev"))) {
        instances.push_back(name);
      }
    } else {
      return kNoObject;
    }
    for (const std::string& i : instances) {
      // The counter name is copied unchecked, so a wrong one is first refused by AddCounter. With
      // no instances the call still succeeds and out is empty.
      out.push_back("\\" + p.object + "(" + i + ")\\" + p.counter);
    }
    return kOk;
  }

 private:
  const std::string root_;
  bool open_ = false;
  // Starts at 1 because 0 means no counter.
  CounterHandle next_handle_ = 1;
  std::map<CounterHandle, Counter> counters_;
};

}  // namespace

CounterPath ParseCounterPath(std::string_view path) {
  CounterPath p;
  if (path.size() < 3 || path[0] != '\\') return p;
  // The last backslash divides, so an instance may hold backslashes itself. Failing paths may
  // return with some parts already filled in, so ok must be looked at first.
  const size_t last = path.rfind('\\');
  // Turns away a path with a single backslash and one with no counter name.
  if (last == 0 || last + 1 >= path.size()) return p;
  std::string_view head = path.substr(1, last - 1);  // object, or object(instance)
  p.counter = std::string(path.substr(last + 1));
  const size_t open = head.find('(');
  if (open == std::string_view::npos) {
    if (head.empty() || head.find(')') != std::string_view::npos) return p;
    p.object = std::string(head);
  } else {
    if (open == 0 || head.back() != ')') return p;
    p.object = std::string(head.substr(0, open));
    // For "\Processor(0)\% Idle Time" head is "Processor(0)", 12 long with the parenthesis at 9,
    // so the instance starts at 10 and is 12 - 9 - 2 = 1 long. Empty parentheses give an empty
    // instance with has_instance true.
    p.instance = std::string(head.substr(open + 1, head.size() - open - 2));
    p.has_instance = true;
  }
  p.ok = true;
  return p;
}

std::unique_ptr<PerfCounterSource> NewLinuxPerfCounterSource(std::string proc_root) {
  return std::make_unique<LinuxSource>(std::move(proc_root));
}

}  // namespace platform::perf
