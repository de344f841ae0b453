/*
 * Turns coded messages into dated lines, keeps the file they go to on the right path, and lists
 * and reads back the files. A message passes the cool-down in Pass, gets its text in WriteCoded or
 * WriteSelf and ends in Log, which sends it to the file, the standard output and the sinks. The
 * maintenance thread and the setters decide when OpenLocked swaps the file descriptor, which Log
 * shares with it under write_mu_. GetLogger hands out one logger for the process, and Install can
 * put another in its place.
 */
#include "noctild/util/logutil/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "platform/env/env.h"
#include "tessel/util/ansi/ansi.h"
#include "tessel/util/dateutil/dateutil.h"
#include "tessel/util/fileutil/path.h"
#include "tessel/util/stringutil/stringutil.h"

namespace noctild::logutil {

namespace {

// The middle part of the file name, as in noctil-boot-20260107.log.
constexpr std::string_view kOname = "boot";
constexpr std::string_view kHookLog = "noctil-hook.log";
constexpr std::string_view kHookPrefix = "noctil-hook-";
constexpr std::string_view kDotnetLog = "dotnet-profiler.log";
// Stands for "code not seen yet" in the cool-down table; no real clock reading comes near it,
// while 0 could be one.
constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();

class RealClock final : public Clock {
 public:
  int64_t Now() const override { return tessel::dateutil::Now(); }
  int64_t Wall() const override { return tessel::dateutil::SystemNow(); }
  int64_t Monotonic() const override {
    using namespace std::chrono;
    // The steady clock starts at an unspecified point, so only differences between two readings
    // mean something.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
};

// Failed writes are ignored: the log has nowhere to report them.
void WriteAll(int fd, std::string_view s) {
  // write may take just part of the text, so the rest is sent in further rounds. An interrupted
  // call is repeated; after another error the rest of the line is dropped.
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// A write to a closed pipe must not kill the agent: the stdout mirror may be a pipe whose reader
// went away. Only a default disposition is changed.
void IgnoreSigpipe() {
  struct sigaction old {};
  // The disposition belongs to the whole process, so a handler set by the program is left in
  // place. With the signal ignored, write fails with EPIPE instead and WriteAll gives up on that
  // line.
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
  }
}

// mkdir -p; errors show when the file is opened.
void MakeDirs(const std::string& dir) {
  if (dir.empty()) return;
  std::string partial;
  size_t i = 0;
  // For "/a/b" the prefixes are "" (skipped), "/a" and "/a/b". A folder that exists makes mkdir
  // fail, which does no harm.
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    partial = dir.substr(0, j);
    if (!partial.empty()) ::mkdir(partial.c_str(), 0750);
    i = j + 1;
  }
}

// The empty result means "no opinion": OpenLocked then keeps the setting it has.
std::optional<bool> BoolWord(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::string InitialLogID() {
  const std::string t = tessel::stringutil::TrimEmpty(platform::env::Get("NOCTIL_APP_TYPE"));
  return (t == "20" || t == "21" || t == "22") ? "vantrelux" : "noctil";
}

std::string ErrnoText(int err) {
  return std::strerror(err);
}

// The folder of dotnet-profiler.log, or "" when ProgramData is not set.
std::string DotnetDir() {
  const std::string pd = platform::env::Get("ProgramData");
  if (pd.empty()) return {};
  return tessel::fileutil::Join(pd, "Noctil");
}

bool IsRegular(const std::string& path, int64_t* size) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is not regular here, whatever it points to.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size != nullptr) *size = static_cast<int64_t>(st.st_size);
  return true;
}

// Exactly eight characters between `begin` and the first "." of the name.
bool EightBeforeDot(std::string_view name, size_t begin) {
  const size_t dot = name.find('.');
  // For noctil-hook-20260107.log and begin 12 the dot is at 20, and 20 - 12 = 8. Testing dot >=
  // begin first keeps the unsigned subtraction from wrapping. The eight characters need not be
  // digits.
  return dot != std::string_view::npos && dot >= begin && dot - begin == 8;
}

// Read without a lock on the fast path of GetLogger; g_logger_lock serialises those who change it.
std::atomic<Logger*> g_current{nullptr};
std::mutex g_logger_lock;

}  // namespace

const Clock& SystemClock() {
  // Allocated and not deleted, so loggers may still use it while static objects are being
  // destroyed at exit.
  static const RealClock* const clock = new RealClock;
  return *clock;
}

std::string GetLogHome() {
  namespace env = platform::env;
  if (std::string h = env::Get("noctil.home"); !h.empty()) return h;
  const std::string t = tessel::stringutil::TrimEmpty(env::Get("NOCTIL_APP_TYPE"));
  if (t == "7" || t == "22") {
    if (std::string h = env::Get("NOCTIL_DOTNET_HOME"); !h.empty()) return h;
  } else if (t == "4" || t == "21") {
    if (std::string h = env::Get("NOCTIL_PHP_HOME"); !h.empty()) return h;
  }
  if (std::string h = env::Get("NOCTIL_HOME"); !h.empty()) return h;
  return ".";
}

Logger::Logger(LoggerOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &SystemClock()),
      log_id_(InitialLogID()) {
  last_log_.SetMax(kCodeMemory);
  // Pass relies on this value to tell an unknown code from one written at time 0.
  last_log_.SetNullValue(kNoTime);
  IgnoreSigpipe();
  std::lock_guard<std::mutex> g(lock_);
  last_prune_ = clock_->Monotonic();
  last_rotation_ = rotation_.load(std::memory_order_relaxed);
  if (options_.open_at_start) {
    try {
      // The day is noted before the file is opened, so the first maintenance pass does not take it
      // for a new day and open the file again.
      last_date_unit_ = tessel::dateutil::GetDateUnit(clock_->Now());
      OpenLocked();
    } catch (const std::exception& e) {
      WriteSelf({"NC10005", " Recover", e.what()});
    }
  }
}

Logger::~Logger() {
  // The thread must be gone before the members are, and it still writes a last line, so it is
  // joined before the file is closed.
  Stop();
  std::lock_guard<std::mutex> g(write_mu_);
  if (file_fd_ >= 0) ::close(file_fd_);
  file_fd_ = -1;
}

bool Logger::Pass(std::string_view code) {
  const int32_t interval = interval_s_.load(std::memory_order_relaxed);
  // With no interval or no code the line passes and nothing is remembered.
  if (interval <= 0 || code.empty()) return true;
  const int64_t now = clock_->Monotonic();
  const std::string key(code);
  const int64_t last = last_log_.Get(key);
  // With 10 s and a last line at 1000000, a call at 1009999 is refused and one at 1010000 passes.
  // A refusal does not move the stored time, so a code logged without pause still gets through
  // about every 10 s.
  if (last != kNoTime && last + static_cast<int64_t>(interval) * 1000 > now) return false;
  last_log_.Put(key, now);
  return true;
}

void Logger::WriteCoded(std::string_view code, std::string_view text, bool red) const {
  std::string content;
  const bool colour = red && tessel::ansi::Enabled();
  content.reserve(code.size() + text.size() + 16);
  if (colour) content += tessel::ansi::RED;
  content += '[';
  content += code;
  content += "] ";
  content += text;
  if (colour) content += tessel::ansi::RESET;
  Log(content);
}

void Logger::WriteSelf(std::initializer_list<std::string_view> parts) const {
  std::string content;
  bool first = true;
  for (std::string_view p : parts) {
    // A part that begins with a blank, or is empty, gives two blanks in a row: "NC10005" and "
    // Recover" become "NC10005  Recover".
    if (!first) content += ' ';
    first = false;
    content += p;
  }
  Log(content);
}

void Logger::Log(std::string_view content) const {
  // Kept per thread so its memory is reused from line to line.
  thread_local std::string line;
  std::lock_guard<std::mutex> g(write_mu_);
  // Read under the lock, so lines stand in the file in the order of their clock readings.
  const int64_t wall = clock_->Wall();
  // Rounds down before 1970 too: -1500 ms gives -2, where plain division would give -1.
  const int64_t second = wall >= 0 ? wall / 1000 : (wall - 999) / 1000;
  // The date text is built again only when the second changes, which saves a localtime_r for each
  // line in a burst.
  if (second != prefix_second_) {
    const time_t t = static_cast<time_t>(second);
    struct tm tm {};
    localtime_r(&t, &tm);
    std::snprintf(prefix_, sizeof prefix_, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    prefix_second_ = second;
  }
  line.clear();
  line += prefix_;
  line += content;
  line += '\n';
  if (file_fd_ >= 0) WriteAll(file_fd_, line);
  if (to_stdout_) WriteAll(STDOUT_FILENO, line);
  // Sinks run with write_mu_ held. An OnLine that logs to this logger, or adds or removes a sink,
  // would block on the lock its own thread holds.
  for (LineSink* s : sinks_) s->OnLine(content);
}

void Logger::SetLogStdoutEnabled(bool on) {
  if (stdout_enabled_.exchange(on, std::memory_order_acq_rel) == on) return;
  std::lock_guard<std::mutex> g(write_mu_);
  to_stdout_ = on;
}

void Logger::SetLogID(std::string_view id) {
  {
    std::lock_guard<std::mutex> g(id_mu_);
    if (log_id_ == id) return;
    // The inner scope must end before CheckHome, which reads the id through LogID and takes id_mu_
    // again.
    log_id_ = std::string(id);
  }
  CheckHome();
}

std::string Logger::LogID() const {
  std::lock_guard<std::mutex> g(id_mu_);
  return log_id_;
}

std::string Logger::CurrentHome() const {
  return options_.home.empty() ? GetLogHome() : options_.home;
}

std::string Logger::LogDir() const {
  return tessel::fileutil::Join(CurrentHome(), "logs");
}

std::string Logger::FileName(bool rotation, int64_t now) const {
  std::string name = LogID();
  name += '-';
  name += kOname;
  if (rotation) {
    name += '-';
    name += tessel::dateutil::YYYYMMDD(now);
  }
  name += ".log";
  return name;
}

void Logger::OpenLocked() {
  const std::string dir = LogDir();
  const std::string id = LogID();
  const bool rotation = rotation_.load(std::memory_order_relaxed);
  const std::string path = tessel::fileutil::Join(dir, FileName(rotation, clock_->Now()));
  MakeDirs(dir);
  // O_APPEND continues a file that exists, such as the day's file after a restart; O_CLOEXEC keeps
  // the descriptor out of programs the process starts.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  // Saved at once, because the calls below may overwrite errno.
  const int err = errno;
  // A recognised word in the variable overrides the pushed setting at each opening.
  if (auto v = BoolWord(platform::env::Get("log_stdout_enabled"))) {
    stdout_enabled_.store(*v, std::memory_order_release);
  }
  const bool mirror = stdout_enabled_.load(std::memory_order_acquire);
  int old_fd = -1;
  if (!mirror) {
    if (fd < 0) {
      // WriteSelf comes before the lock in each branch, since Log takes write_mu_ itself. The
      // message therefore still goes to the old outputs.
      WriteSelf({"NC10004", "openFile Recover ", path + ": " + ErrnoText(err)});
      std::lock_guard<std::mutex> g(write_mu_);
      // to_stdout_ is left as it was here, so a newly made logger whose file can't be opened goes
      // on writing to the standard output.
      old_fd = std::exchange(file_fd_, -1);
    } else {
      std::lock_guard<std::mutex> g(write_mu_);
      old_fd = std::exchange(file_fd_, fd);
      to_stdout_ = false;
    }
  } else if (fd >= 0) {
    WriteSelf({"NC1000402", "Logger is set up by multiwriter have file and stdout"});
    std::lock_guard<std::mutex> g(write_mu_);
    old_fd = std::exchange(file_fd_, fd);
    to_stdout_ = true;
  } else {
    WriteSelf({"NC1000401", "Logger is set up by stdout"});
    std::lock_guard<std::mutex> g(write_mu_);
    old_fd = std::exchange(file_fd_, -1);
    to_stdout_ = true;
  }
  // Closing after the swap is enough: Log uses file_fd_ only under write_mu_, so no writer can
  // still hold the old descriptor.
  if (old_fd >= 0) ::close(old_fd);
  has_file_ = fd >= 0;
  // Kept for CheckHome and RunMaintenance, which compare them with the current values to see
  // whether the file has moved.
  open_dir_ = dir;
  open_id_ = id;
  if (has_file_) {
    Log("");
    WriteSelf(
        {"## OPEN LOG FILE ", kOname, "", tessel::dateutil::TimeStamp(clock_->Now()) + " ##"});
    Log("");
  }
}

void Logger::CheckHome() {
  std::lock_guard<std::mutex> g(lock_);
  try {
    // Without an open file the test fails, so each call tries to open one again.
    if (has_file_ && open_dir_ == LogDir() && open_id_ == LogID()) return;
    OpenLocked();
  } catch (const std::exception& e) {
    WriteSelf({"NC10005", " Recover", e.what()});
  }
}

void Logger::RunMaintenance() {
  std::lock_guard<std::mutex> g(lock_);
  try {
    const int64_t mono = clock_->Monotonic();
    if (mono - last_prune_ > kPruneIntervalMs) {
      // Set before the work, so a prune that throws waits for its next turn instead of running in
      // each pass.
      last_prune_ = mono;
      PruneLocked();
    }
    const bool rotation = rotation_.load(std::memory_order_relaxed);
    const int64_t day = tessel::dateutil::GetDateUnit(clock_->Now());
    const bool moved = has_file_ && (open_dir_ != LogDir() || open_id_ != LogID());
    // A failed open leaves has_file_ false, so a later pass tries again even when nothing else
    // changed.
    if (rotation != last_rotation_ || day != last_date_unit_ || !has_file_ || moved) {
      last_rotation_ = rotation;
      last_date_unit_ = day;
      OpenLocked();
    }
  } catch (const std::exception& e) {
    WriteSelf({"NC10005", " Recover", e.what()});
  }
}

void Logger::PruneLocked() {
  const int32_t keep = keep_days_.load(std::memory_order_relaxed);
  if (!rotation_.load(std::memory_order_relaxed) || keep <= 0) return;
  const std::string dir = LogDir();
  const std::string id_dash = LogID() + "-";
  const int64_t today = tessel::dateutil::GetDateUnit(clock_->Now());
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Names are gathered first, so the folder is not changed while it is being read.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : names) {
    if (!name.starts_with(id_dash)) continue;
    const size_t dash = name.rfind('-');
    const size_t dot = name.rfind('.');
    // In noctil-boot-20260107.log the last dash is at 11 and the dot at 20, which leaves 8
    // characters. noctil-boot.log leaves 4 and is kept. With the id noctil, dated noctil-hook-
    // files match as well.
    if (dot == std::string::npos || dash >= dot || dot - dash - 1 != 8) continue;
    const std::string path = tessel::fileutil::Join(dir, name);
    if (!IsRegular(path, nullptr)) continue;
    int64_t file_day = 0;
    try {
      file_day = tessel::dateutil::GetDateUnit(
          tessel::dateutil::GetYmdTime(std::string_view(name).substr(dash + 1, 8)));
    } catch (const std::exception& ex) {
      // A name whose eight characters are refused as a date is reported and kept, and the loop
      // goes on with the others.
      WriteSelf({"NC10006", " File Delete Error", ex.what()});
      continue;
    }
    // With keep 7, a file 7 days old stays and one 8 days old goes. A date in the future gives a
    // negative age and stays.
    if (keep < today - file_day && ::unlink(path.c_str()) != 0) {
      WriteSelf({"NC10007", " File Remove Error", name + ": " + ErrnoText(errno)});
    }
  }
}

void Logger::Start() {
  std::lock_guard<std::mutex> g(thread_mu_);
  // The shutdown flag is not reset, so a stopped logger can't be started again.
  if (thread_.joinable() || shutdown_.load(std::memory_order_acquire)) return;
  thread_ = std::thread([this] { MaintenanceLoop(); });
}

void Logger::MaintenanceLoop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Counts the first prune interval from the start of the thread, not from the making of the
    // logger.
    last_prune_ = clock_->Monotonic();
  }
  std::unique_lock<std::mutex> lk(thread_mu_);
  while (!shutdown_.load(std::memory_order_acquire)) {
    // Released during the file work, so Shutdown, which needs this lock, does not wait for a pass
    // to finish.
    lk.unlock();
    RunMaintenance();
    lk.lock();
    // The flag is tested before sleeping, so a shutdown that came during the pass ends the loop
    // without a wait.
    wake_.wait_for(lk, std::chrono::milliseconds(kMaintenanceIntervalMs),
                   [this] { return shutdown_.load(std::memory_order_acquire); });
  }
  lk.unlock();
  // Written without Pass, so the cool-down can't swallow it.
  WriteCoded("NC211-19", "Shutdown logutil");
}

void Logger::Shutdown() {
  shutdown_.store(true, std::memory_order_release);
  // Taking the lock before notifying closes the gap between the loop's test of the flag and its
  // sleep; a wake-up lost there would cost up to 10 s.
  std::lock_guard<std::mutex> g(thread_mu_);
  wake_.notify_all();
}

void Logger::Stop() {
  Shutdown();
  std::thread t;
  {
    std::lock_guard<std::mutex> g(thread_mu_);
    // The thread is moved out and joined without the lock, which the loop needs in order to end. A
    // second Stop finds an empty thread and returns. A sink must not call this from the
    // maintenance thread, which can't join itself.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void Logger::AddSink(LineSink* sink) {
  std::lock_guard<std::mutex> g(write_mu_);
  // The logger does not own the sink, which must be removed before it is destroyed.
  sinks_.push_back(sink);
}

void Logger::RemoveSink(LineSink* sink) {
  std::lock_guard<std::mutex> g(write_mu_);
  // Once the lock is held no OnLine is running, so the caller may destroy the sink after this
  // returns.
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

std::shared_ptr<tessel::value::MapValue> Logger::GetLogFiles() const {
  auto out = std::make_shared<tessel::value::MapValue>();
  const std::string dir = LogDir();
  const std::string prefix = LogID() + "-" + std::string(kOname);
  struct Listed {
    std::string name;
    int64_t size;
    int64_t mtime;
  };
  std::vector<Listed> listed;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.find('.') == std::string_view::npos) continue;
      // With the id noctil this accepts noctil-boot.log, noctil-boot-20260107.log and the hook
      // logs. 12 is the length of kHookPrefix.
      const bool accept =
          name == kHookLog || (name.starts_with(kHookPrefix) && EightBeforeDot(name, 12)) ||
          (name.starts_with(prefix + "-") && EightBeforeDot(name, prefix.size() + 1)) ||
          name == prefix + ".log";
      if (!accept) continue;
      const std::string path = tessel::fileutil::Join(dir, name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // The name is copied because the view points into an entry that the next readdir may
      // overwrite.
      listed.push_back(
          {std::string(name), static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)});
    }
    ::closedir(d);
  }
  if (listed.size() > kMaxListedFiles) {
    // The newest files matter to an operator; the oldest drop off the list.
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
      // Equal times fall back to the name, so the cut does not depend on the order the folder is
      // read in.
      return a.mtime != b.mtime ? a.mtime > b.mtime : a.name > b.name;
    });
    listed.resize(kMaxListedFiles);
  }
  std::sort(listed.begin(), listed.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  for (const Listed& f : listed) out->PutLong(f.name, f.size);
  if (const std::string dotnet = DotnetDir(); !dotnet.empty()) {
    try {
      int64_t size = 0;
      if (IsRegular(tessel::fileutil::Join(dotnet, kDotnetLog), &size)) {
        out->PutLong(std::string(kDotnetLog), size);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "NC10008  File Delete Error %s\n", e.what());
    }
  }
  return out;
}

std::optional<LogData> Logger::Read(std::string_view name, int64_t position, int64_t length) const {
  if (length < 0) throw std::invalid_argument("negative length");
  if (name.empty() || length == 0) return std::nullopt;
  // A name with a separator could point outside the folder it is joined to.
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string prefix = LogID() + "-" + std::string(kOname);
  std::string dir = LogDir();
  if (name == kDotnetLog) {
    dir = DotnetDir();
    if (dir.empty()) return std::nullopt;
  } else if (name != kHookLog && !name.starts_with(kHookPrefix) && !name.starts_with(prefix)) {
    return std::nullopt;
  } else {
    MakeDirs(dir);
  }
  const std::string path = tessel::fileutil::Join(dir, name);
  // O_NOFOLLOW: a link planted in the directory must not lead the read elsewhere; O_NONBLOCK: a
  // FIFO must not hang the command.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the test and the read concern the same file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int64_t size = static_cast<int64_t>(st.st_size);
  if (size < position) return std::nullopt;
  if (position < 0) position = size;
  // For a file of 1000 bytes, position 700 and length 300 give bytes 400 to 700. Position -1
  // becomes 1000 and gives 700 to 1000. A position below the length starts at 0 and still reads up
  // to a full length.
  const int64_t start = position > length ? position - length : 0;
  const int64_t count = std::min({size - start, length, kMaxReadBytes});
  LogData data;
  data.Before = start;
  data.Text.resize(static_cast<size_t>(count));
  int64_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, data.Text.data() + got, static_cast<size_t>(count - got),
                              static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      WriteSelf({"NC1000901", " Read Error ", ErrnoText(errno)});
      return std::nullopt;
    }
    // The file became shorter after fstat; the text is cut to what was read.
    if (n == 0) break;
    got += n;
  }
  data.Text.resize(static_cast<size_t>(got));
  int64_t next = 0;
  // Next is the position whose window starts where this one ended: after bytes 400 to 700 it is
  // 1000. After 700 to 1000 it would be 1300, past the end, so it is -1, as it is when the sum
  // overflows.
  if (__builtin_add_overflow(start + got, length, &next) || next > size) next = -1;
  data.Next = next;
  return data;
}

Logger& GetLogger() {
  if (Logger* l = g_current.load(std::memory_order_acquire)) return *l;
  std::lock_guard<std::mutex> g(g_logger_lock);
  // Another thread may have made the logger while this one waited for the lock.
  if (Logger* l = g_current.load(std::memory_order_acquire)) return *l;
  // Never destroyed: threads may log until the process ends.
  Logger* l = new Logger();
  g_current.store(l, std::memory_order_release);
  return *l;
}

namespace internal {
Logger* Install(Logger* logger) {
  std::lock_guard<std::mutex> g(g_logger_lock);
  // Returns null when no logger was in use yet; putting that null back makes the next GetLogger
  // create one. Neither logger is deleted here.
  return g_current.exchange(logger, std::memory_order_acq_rel);
}
}  // namespace internal

}  // namespace noctild::logutil
