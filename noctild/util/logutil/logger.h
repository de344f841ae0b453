// The agent's message-coded log. Every line is "yyyy/mm/dd hh:mm:ss [CODE] text" in local time,
// written to a daily file logs/<id>-boot-<yyyymmdd>.log under the log home (the day by the UTC
// calendar of the agent clock plus the server offset), optionally mirrored to the standard
// output. The ordinary forms write one code at most once per `_log_interval` seconds.
//
// Threads and locks:
// - `write_mu_` is the line writer's lock: it serialises whole lines, the outputs they go to and
//   the captures; every line is one write(2) per output, so lines never interleave.
// - `lock_` serialises maintenance (reopening, pruning); it is taken before `write_mu_`, never
//   after.
// - The cool-down table has its own lock; settings pushed by the configuration are atomics.
// - The maintenance thread is started by Start and ended by Shutdown or Stop; its wait ends at
//   once on either.
// A Logger may be made on its own (tests give it a home and a clock); the process logger is made
// on first use and never destroyed, so threads may log until the process ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "noctild/util/logutil/format.h"
#include "tessel/lang/value/map_value.h"
#include "tessel/util/hmap/number_linked_map.h"

namespace noctild::logutil {

// Where the log's times come from; tests inject their own.
class Clock {
 public:
  virtual ~Clock() = default;
  // The agent clock plus the server offset, ms since the epoch: the file's day and its header.
  virtual int64_t Now() const = 0;
  // The system clock, ms since the epoch: the local date and time of each line.
  virtual int64_t Wall() const = 0;
  // A clock that never steps, in ms: the cool-down and the maintenance intervals.
  virtual int64_t Monotonic() const = 0;
};

// dateutil::Now, dateutil::SystemNow and the steady clock.
const Clock& SystemClock();

// One window of a log file, as Read answers it.
struct LogData {
  int64_t Before = 0;
  int64_t Next = 0;
  std::string Text;
};

// Receives every line as it is written, without the date and the line feed ("[NC1] text").
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void OnLine(std::string_view line) = 0;
};

struct LoggerOptions {
  // The log home; empty: GetLogHome() at every check, so a home set later is followed.
  std::string home;
  // nullptr: SystemClock(). Must outlive the logger.
  const Clock* clock = nullptr;
  // Open the file when the logger is made (the process logger does).
  bool open_at_start = true;
};

inline constexpr int64_t kCodeMemory = 1000;              // codes the cool-down remembers
inline constexpr int64_t kMaintenanceIntervalMs = 10000;  // between maintenance passes
inline constexpr int64_t kPruneIntervalMs = 60000;        // between old-file checks
inline constexpr int64_t kMaxReadBytes = 8 << 20;         // the most one Read returns
inline constexpr size_t kMaxListedFiles = 100;            // the most GetLogFiles lists

class Logger {
 public:
  explicit Logger(LoggerOptions options = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // True when a line of this code may be written now (and remembers now for it); false while
  // the code's cool-down lasts. Formats nothing.
  bool Pass(std::string_view code);
  // Writes "[code] text"; red wraps the bracketed code and the text in the colour escapes when
  // colours are enabled.
  void WriteCoded(std::string_view code, std::string_view text, bool red = false) const;
  // Writes a line of the logger about itself: the parts joined by single blanks, no brackets.
  void WriteSelf(std::initializer_list<std::string_view> parts) const;
  // The line writer: the date prefix, the content and a line feed.
  void Log(std::string_view content) const;

  // Level methods with fixed codes. Errorf/Error ("ERROR"), Warnf/Warn ("WARN") and
  // Infof/Info/Infoln ("INFO") are cooled down; Debugf/Debug ("DEBUG") never are.
  template <class... A>
  void Errorf(std::string_view fmt, const A&... v) {
    Printf("ERROR", fmt, v...);
  }
  template <class... A>
  void Error(const A&... v) {
    Println("ERROR", v...);
  }
  template <class... A>
  void Warnf(std::string_view fmt, const A&... v) {
    Printf("WARN", fmt, v...);
  }
  template <class... A>
  void Warn(const A&... v) {
    Println("WARN", v...);
  }
  template <class... A>
  void Infof(std::string_view fmt, const A&... v) {
    Printf("INFO", fmt, v...);
  }
  template <class... A>
  void Info(const A&... v) {
    Println("INFO", v...);
  }
  template <class... A>
  void Infoln(const A&... v) {
    Println("INFO", v...);
  }
  template <class... A>
  void Debugf(std::string_view fmt, const A&... v) {
    WriteCoded("DEBUG", format::Sprintf(fmt, v...));
  }
  template <class... A>
  void Debug(const A&... v) {
    WriteCoded("DEBUG", format::Join(v...));
  }
  template <class... A>
  void Printf(std::string_view code, std::string_view fmt, const A&... v) {
    if (Pass(code)) WriteCoded(code, format::Sprintf(fmt, v...));
  }
  template <class... A>
  void Println(std::string_view code, const A&... v) {
    if (Pass(code)) WriteCoded(code, format::Join(v...));
  }

  // Settings pushed in by every configuration pass.
  void SetLogInterval(int32_t seconds) { interval_s_.store(seconds, std::memory_order_relaxed); }
  void SetLogRotationEnabled(bool on) { rotation_.store(on, std::memory_order_relaxed); }
  void SetLogKeepDays(int32_t days) { keep_days_.store(days, std::memory_order_relaxed); }
  // Acts only on a change: the output becomes the open file plus the standard output, or the
  // open file alone.
  void SetLogStdoutEnabled(bool on);
  // The file name's id ("noctil", or "vantrelux"); a change reopens the file at once.
  void SetLogID(std::string_view id);
  std::string LogID() const;

  // The directory of the log files (the log home joined with "logs").
  std::string LogDir() const;
  // Reopens the file at once when the log home or the id changed since it was opened.
  void CheckHome();
  // One maintenance pass: old files pruned every minute, the file reopened on a change of day,
  // rotation setting, home or id, or when none is open.
  void RunMaintenance();

  // Starts the maintenance thread (no effect when it runs or after Shutdown).
  void Start();
  // Ends the maintenance thread (it writes NC211-19); the open file stays open and lines are
  // still written. Returns at once.
  void Shutdown();
  // Shutdown, then waits for the thread.
  void Stop();
  bool IsShutdown() const { return shutdown_.load(std::memory_order_acquire); }

  // The log files for the remote list: name -> size.
  std::shared_ptr<tessel::value::MapValue> GetLogFiles() const;
  // A window of a log file ending at position (-1: the end). Throws std::invalid_argument for a
  // negative length.
  std::optional<LogData> Read(std::string_view name, int64_t position, int64_t length) const;

  void AddSink(LineSink* sink);
  void RemoveSink(LineSink* sink);

  const Clock& clock() const { return *clock_; }

 private:
  std::string CurrentHome() const;
  std::string FileName(bool rotation, int64_t now) const;
  // REQUIRES: lock_ held.
  void OpenLocked();
  void CloseLocked();
  void PruneLocked();
  void MaintenanceLoop();

  const LoggerOptions options_;
  const Clock* const clock_;

  mutable std::mutex lock_;
  bool has_file_ = false;       // guarded by lock_
  std::string open_dir_;        // guarded by lock_: the directory the file was opened in
  std::string open_id_;         // guarded by lock_
  int64_t last_prune_ = 0;      // guarded by lock_ (monotonic ms)
  int64_t last_date_unit_ = 0;  // guarded by lock_
  bool last_rotation_ = true;   // guarded by lock_

  mutable std::mutex write_mu_;
  int file_fd_ = -1;                    // guarded by write_mu_
  bool to_stdout_ = true;               // guarded by write_mu_: stdout gets lines
  mutable int64_t prefix_second_ = -1;  // guarded by write_mu_
  mutable char prefix_[80] = {};        // guarded by write_mu_: "yyyy/mm/dd hh:mm:ss "
  std::vector<LineSink*> sinks_;        // guarded by write_mu_
  std::atomic<bool> stdout_enabled_{false};

  mutable std::mutex id_mu_;
  std::string log_id_;  // guarded by id_mu_

  tessel::hmap::StringLongLinkedMap last_log_;
  std::atomic<int32_t> interval_s_{10};
  std::atomic<bool> rotation_{true};
  std::atomic<int32_t> keep_days_{7};

  std::mutex thread_mu_;
  std::condition_variable wake_;
  std::thread thread_;  // guarded by thread_mu_
  std::atomic<bool> shutdown_{false};
};

// The log home: the variable noctil.home; else NOCTIL_DOTNET_HOME (NOCTIL_APP_TYPE 7 or 22) or
// NOCTIL_PHP_HOME (4 or 21) when set; else NOCTIL_HOME; else ".".
std::string GetLogHome();

// The process logger: made on first use (its file opened at once), never destroyed; or the one a
// test installed.
Logger& GetLogger();

namespace internal {
// Installs a logger as the process logger; returns the one it replaces. For testing::ScopedLogger.
Logger* Install(Logger* logger);
}  // namespace internal

}  // namespace noctild::logutil
