// The state behind GetConfig: the record, the current file image and the reload bookkeeping.
// Internal to the config module and its tests; other modules use config.h and reload.h.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/config/config.h"
#include "noctild/agent/config/properties.h"
#include "noctild/util/logutil/logger.h"

namespace noctild::config::internal {

// What a reload compares: the modification time at full resolution and the size.
struct FileStamp {
  int64_t sec = 0;
  int64_t nsec = 0;
  int64_t size = -1;
  bool operator==(const FileStamp&) const = default;
};

inline constexpr int64_t kReloadIntervalMs = 3000;

class Store {
 public:
  // `clock` (null: the system clock) times the reload gate; it must outlive the store.
  Store(int16_t app_type, const logutil::Clock* clock = nullptr);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  Config conf;

  // Serialises the passes, the reload check (from the file's status to the end of its pass),
  // SetValues and callers that replace the configuration file.
  std::mutex mu;
  std::optional<Properties> prop;  // guarded by mu: the file image; none before the first load
  int64_t last_file_time = -1;     // guarded by mu: -1 never loaded, 0 deleted, else seconds
  FileStamp last_stamp;            // guarded by mu
  int64_t last_check = 0;          // guarded by mu: monotonic ms of the last check
  bool checked = false;            // guarded by mu: a check has run
  bool close_pending = false;      // guarded by mu: a pass changed debug_close_tcp

  // The first call's steps: log id, noctil.home, a pass over no image, one reload check.
  void Init();
  // One pass of apply over the current image. REQUIRES: mu held.
  void ApplyLocked();
  // Calls DebugCloseTcpFunc when a pass since the last call changed debug_close_tcp.
  // REQUIRES: mu not held.
  void ClosePendingSession();
  // One reload check; `force` skips the 3-second gate (the first check and tests).
  void Reload(bool force = false);
  // The check itself; returns the path when the file was loaded and the observers are due.
  // REQUIRES: mu held.
  std::optional<std::string> CheckLocked(bool force);
  // Runs the observers and logs the load, after CheckLocked asked for it (mu not held).
  static void AfterLoad(const std::string& path);

  // The reload thread (and the log's maintenance thread with it).
  void Start();
  void Stop();
  bool Running();
  // Wakes the reload thread for one check now (its gate still applies).
  void Kick();
  // Waits until the reload thread has ended (shutdown or Stop); false on the timeout.
  bool WaitUntilEnded(std::chrono::milliseconds timeout);

 private:
  void ReloadLoop();

  const logutil::Clock* const clock_;
  std::mutex thread_mu_;
  std::condition_variable wake_;
  std::condition_variable ended_cv_;
  std::thread thread_;  // guarded by thread_mu_
  bool stop_ = false;   // guarded by thread_mu_
  bool kick_ = false;   // guarded by thread_mu_
  bool ended_ = false;  // guarded by thread_mu_
};

// The store GetConfig answers (made on the first call).
Store& CurrentStore();
// Installs a store as the one GetConfig answers; returns the previous one (null when none).
Store* Install(Store* store);
// The application type of the first load: a "-t" argument of the program, else
// NOCTIL_APP_TYPE, else 3.
int16_t DetectAppType();
// The same scan over given arguments (the program path first).
std::optional<int16_t> AppTypeFromArgs(const std::vector<std::string>& args);

}  // namespace noctild::config::internal
