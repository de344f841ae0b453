/*
 * Checks the configuration file, loads and applies it when it changed, and runs the thread that
 * repeats this. Store::Reload holds mu for the check and the apply, then releases it before
 * closing a pending session and calling observers. The thread's own state (stop, kick, ended) is
 * under thread_mu_, which the loop gives up while it reloads. last_file_time carries the file's
 * state between checks: -1 before any file was seen, 0 after a deletion, positive once a load was
 * tried.
 */
#include "noctild/agent/config/reload.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "noctild/agent/config/store.h"
#include "noctild/lang/conf/observer.h"
#include "noctild/util/logutil/logutil.h"

namespace noctild::config {

namespace internal {

std::optional<std::string> Store::CheckLocked(bool force) {
  // The gate runs on the monotonic clock: a step of the server-time offset must not hold
  // reloads (and the shutdown switch they carry) back.
  const int64_t now = clock_->Monotonic();
  if (!force && checked && now < last_check + kReloadIntervalMs) return std::nullopt;
  checked = true;
  last_check = now;
  const std::string path = GetConfFile(conf.AppType);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // A missing file, or a path component that is not a directory, counts as absence. Other
    // errors, such as a denied permission, say nothing about the content, so the settings stay.
    if (err != ENOENT && err != ENOTDIR) {
      logutil::Println("NC211", " Recover", path, ": ", std::strerror(err));
      return std::nullopt;
    }
    if (last_file_time == -1) {
      if (conf.AccessKey.IsEmpty()) {
        logutil::Println("NC212", "Not found config file, and not exists accesskey, path", path);
      }
    } else if (last_file_time == 0) {
      if (conf.AccessKey.IsEmpty()) {
        logutil::Println("NC212-03",
                         "The config file has been deleted. Fail to load config file , and not "
                         "exists accesskey");
      }
    } else {
      last_file_time = 0;
      last_stamp = FileStamp{};
      prop = Properties();
      // Returning no path after this apply is what keeps the observers from running for a
      // deletion.
      ApplyLocked();
      logutil::Println("NC213", " Reload Config: ", path);
    }
    return std::nullopt;
  }
  const FileStamp stamp{static_cast<int64_t>(st.st_mtim.tv_sec),
                        static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_size)};
  if (last_file_time > 0 && stamp == last_stamp) return std::nullopt;
  std::string error;
  std::optional<Properties> loaded = Properties::LoadFile(path, &error);
  // The stamp is taken even when the load fails: the same broken file is not read again until
  // it changes.
  last_stamp = stamp;
  // Times at or before the epoch are stored as 1, because 0 and -1 already mean deleted and never
  // seen.
  last_file_time = stamp.sec > 0 ? stamp.sec : 1;
  if (!loaded) {
    // A broken file keeps the settings in force: resetting them would drop the access key and
    // the server list over one typo.
    logutil::Println("NC214-01", "Config load failed, settings kept: ", path, ": ", error);
    return std::nullopt;
  }
  prop = std::move(loaded);
  ApplyLocked();
  return path;
}

void Store::AfterLoad(const std::string& path) {
  conf::RunConfObserver();
  logutil::Println("NC214", "Config: ", path);
}

void Store::Reload(bool force) {
  std::optional<std::string> loaded;
  {
    std::lock_guard<std::mutex> g(mu);
    loaded = CheckLocked(force);
  }
  ClosePendingSession();
  if (loaded) AfterLoad(*loaded);
}

void Store::Start() {
  std::lock_guard<std::mutex> g(thread_mu_);
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this] { ReloadLoop(); });
}

void Store::Stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(thread_mu_);
    stop_ = true;
    wake_.notify_all();
    // The thread is moved out under the lock but joined after it is released: the loop needs
    // thread_mu_ to leave its wait and finish. stop_ stays set, so a later Start does nothing.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

bool Store::Running() {
  std::lock_guard<std::mutex> g(thread_mu_);
  return thread_.joinable() && !ended_;
}

void Store::Kick() {
  std::lock_guard<std::mutex> g(thread_mu_);
  // The flag keeps a kick that arrives during a reload; the next wait then returns at once. A kick
  // shortens the wait but does not force the check past its time gate.
  kick_ = true;
  wake_.notify_all();
}

bool Store::WaitUntilEnded(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(thread_mu_);
  return ended_cv_.wait_for(lk, timeout, [this] { return ended_ || !thread_.joinable(); });
}

void Store::ReloadLoop() {
  std::unique_lock<std::mutex> lk(thread_mu_);
  for (;;) {
    wake_.wait_for(lk, std::chrono::milliseconds(kReloadIntervalMs),
                   [this] { return stop_ || kick_; });
    if (stop_) break;
    kick_ = false;
    // Released so that Stop and Kick are not held up by file reading or observers.
    lk.unlock();
    try {
      Reload();
    } catch (const std::exception& e) {
      logutil::Println("NC211", " Recover", e.what());
    }
    lk.lock();
    if (conf.Shutdown) {
      lk.unlock();
      logutil::Infoln("NC211-01", "Shutdown config");
      logutil::GetLogger().Shutdown();
      lk.lock();
      break;
    }
  }
  ended_ = true;
  ended_cv_.notify_all();
}

}  // namespace internal

void Start() {
  internal::CurrentStore().Start();
  logutil::GetLogger().Start();
}

void Stop() {
  internal::CurrentStore().Stop();
  logutil::GetLogger().Stop();
}

}  // namespace noctild::config
