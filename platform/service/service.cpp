/*
 * Manages a systemd unit through its file and systemctl, and runs the service process itself until
 * it is told to stop. ServiceManager derives the unit's name and path from the service name,
 * checks whether the unit file exists before it calls systemctl, and returns an error text or
 * nullopt for success. Run turns a stop signal into a byte in a pipe: the handler writes it, the
 * waiting loop reads it and then requests a stop from the boot thread. The pipe's descriptor is
 * shared by the whole process, so two calls of Run must not overlap.
 */
#include "platform/service/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/env/env.h"
#include "tessel/util/cmdutil/cmdutil.h"
#include "tessel/util/fileutil/fileutil.h"

namespace platform::service {

namespace {

constexpr const char* kDefaultUnitDir = "/etc/systemd/system";
constexpr int64_t kPollMs = 300;
constexpr int64_t kControlWaitMs = 10000;
// systemctl may take a while to answer when the manager is busy; the stop itself is not waited
// for (it is sent without blocking and then polled).
constexpr std::chrono::milliseconds kSystemctlTimeout{60000};

std::string ErrnoText(int e) {
  return std::strerror(e);
}

// The state words are compared whole, so "active\n" has to become "active" first.
std::string TrimLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == '\n' || s[i] == ' ')) ++i;
  return s.substr(i);
}

// False for every failure of stat, such as a directory that may not be searched or a link whose
// target is gone.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// One word of an ExecStart line: in double quotes, with the escapes systemd reads there, and
// "%" and "$" doubled so that no specifier or variable is expanded.
std::optional<std::string> QuoteWord(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    // char may be signed; without the cast the bytes of UTF-8 text would be negative and count as
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    // Refused rather than escaped: a line break would end the ExecStart line.
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    switch (c) {
      case '"':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  // The word a"b%c comes out as "a\"b%%c", with the outer quotes part of the result.
  out += '"';
  return out;
}

bool HasControl(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// The local date and time as "yyyy/mm/dd hh:mm:ss".
std::string LocalStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // A write may take only part of the text; the loop goes on with the rest. On an error the rest
    // is dropped, as a log has nowhere to report its own failure.
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The syslog connection belongs to the process, not to the object: destroying one SystemLog closes
// it for another as well. The event number is not used.
class SystemLog final : public EventLog {
 public:
  explicit SystemLog(std::string_view name) : ident_(name) {
    ::openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
  }
  ~SystemLog() override { ::closelog(); }
  void Info(uint32_t, std::string_view text) override { Write(LOG_INFO, text); }
  void Error(uint32_t, std::string_view text) override { Write(LOG_ERR, text); }

 private:
  void Write(int priority, std::string_view text) {
    // syslog needs a terminated string, which a string_view need not be. The text goes in as an
    // argument, so a "%" in it is not read as a format.
    const std::string line(text);
    ::syslog(priority, "%s", line.c_str());
  }
  // openlog keeps the pointer: the text lives as long as the log.
  const std::string ident_;
};

class ConsoleLog final : public EventLog {
 public:
  ConsoleLog(std::string_view name, int fd) : name_(name), fd_(fd) {}
  void Info(uint32_t, std::string_view text) override { Write("", text); }
  void Error(uint32_t, std::string_view text) override { Write("error: ", text); }

 private:
  void Write(std::string_view kind, std::string_view text) {
    // The line is put together first and handed over in one piece, so that lines from several
    // threads are less likely to mix.
    std::string line = LocalStamp();
    line += ' ';
    line += name_;
    line += ": ";
    line += kind;
    line += text;
    line += '\n';
    WriteAll(fd_, line);
  }
  const std::string name_;
  const int fd_;
};

// The stop signal's way from the handler to the waiting thread: a pipe written by the handler
// (write(2) is async-signal-safe), read by Run.
std::atomic<int> g_signal_pipe{-1};
// A signal handler may use an atomic only if it takes no lock; elsewhere the build stops here.
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int signo) {
  // The handler can interrupt code that is about to look at errno after a failed call, so the
  // value is put back at the end.
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  const int fd = g_signal_pipe.load();
  // The descriptor is -1 outside Run. The pipe does not block, so a full one cannot hang the
  // handler; a byte lost that way does no harm, since one is enough to wake Run.
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

}  // namespace

bool IsServiceLaunch() {
  // systemd sets this variable for the processes of a unit; a child that inherits the environment
  // gives true as well.
  return !env::Get("INVOCATION_ID").empty();
}

std::string UnitName(std::string_view service_name) {
  std::string out;
  bool gap = false;
  for (char c : service_name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      gap = true;
      continue;
    }
    // A run of other characters becomes one "-", added only when a letter or digit follows, so
    // none stands at either end: "My Service (2)" gives "my-service-2.service". Bytes outside
    // ASCII count as separators. Different names can give the same unit, as "A B" and "a-b" do.
    if (gap && !out.empty()) out += '-';
    gap = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out + ".service";
}

std::optional<std::string> ExePath(std::string* error) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path without saying so; a result that fills the buffer is therefore
  // treated as cut and reported as ERANGE.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) {
    if (error != nullptr) *error = "readlink /proc/self/exe: " + ErrnoText(n < 0 ? errno : ERANGE);
    return std::nullopt;
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<std::string> UnitText(const ServiceSpec& spec) {
  // These two go into the text unquoted, where a line break would start a new setting.
  if (HasControl(spec.name) || HasControl(spec.description)) return std::nullopt;
  std::optional<std::string> exec = QuoteWord(spec.exe);
  if (!exec) return std::nullopt;
  for (const std::string& a : spec.args) {
    std::optional<std::string> w = QuoteWord(a);
    if (!w) return std::nullopt;
    *exec += ' ';
    *exec += *w;
  }
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + spec.name + ": " + spec.description + "\n";
  text += "After=network-online.target\n";
  text += "Wants=network-online.target\n";
  text += "\n[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + *exec + "\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

int StateOfActiveWord(std::string_view word) {
  if (word == "active" || word == "reloading") return kStateRunning;
  if (word == "activating") return kStateStartPending;
  if (word == "deactivating") return kStateStopPending;
  // A failed unit no longer runs, so a wait for the stopped state ends on it too.
  if (word == "inactive" || word == "failed") return kStateStopped;
  return 0;
}

// Fills in only the functions the caller left empty, so a test can supply its own time. The
// default clock is steady: setting the system time does not change the length of a wait.
ServiceManager::ServiceManager(ManagerOptions options) : options_(std::move(options)) {
  if (!options_.now_ms) {
    options_.now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!options_.sleep_ms) {
    options_.sleep_ms = [](int64_t ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
  }
}

// The option goes first, then the environment variable, then the default.
std::string ServiceManager::UnitDir() const {
  if (!options_.unit_dir.empty()) return options_.unit_dir;
  const std::string dir = env::Get("NOCTIL_SYSTEMD_UNIT_DIR");
  return dir.empty() ? kDefaultUnitDir : dir;
}

std::string ServiceManager::UnitPath(std::string_view name) const {
  return UnitDir() + "/" + UnitName(name);
}

std::string ServiceManager::UnitArgument(std::string_view name) const {
  // systemd does not search other directories by itself, so enabling a unit there takes its full
  // path.
  return UnitDir() == kDefaultUnitDir ? UnitName(name) : UnitPath(name);
}

ServiceManager::Run ServiceManager::Systemctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{options_.systemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  tessel::cmdutil::PipelineResult r = tessel::cmdutil::Pipeline({argv}, kSystemctlTimeout);
  Run run;
  // Kept even when the command fails, because Control reads the state word from a non-zero
  // is-active.
  run.output = TrimLine(r.out);
  if (r.Ok()) {
    run.ok = true;
    return run;
  }
  run.error = r.error->message;
  const std::string err = TrimLine(r.err);
  if (!err.empty()) run.error += ": " + err;
  return run;
}

std::optional<std::string> ServiceManager::Install(const ServiceSpec& spec) {
  const std::string path = UnitPath(spec.name);
  if (FileExists(path)) return "service " + spec.name + " already exists";
  // Built before anything is written, so a refused text leaves no file behind.
  const std::optional<std::string> text = UnitText(spec);
  if (!text) return "service " + spec.name + ": control character in the program path or arguments";
  if (auto e = tessel::fileutil::WriteFileAtomically(path, *text, 0644)) return e->message;
  const Run enable = Systemctl({"enable", UnitArgument(spec.name)});
  // The file is taken away again; otherwise the next Install would report that the service already
  // exists.
  if (!enable.ok) {
    ::unlink(path.c_str());
    return "could not enable service: " + enable.error;
  }
  return std::nullopt;
}

std::optional<std::string> ServiceManager::Remove(std::string_view name) {
  const std::string path = UnitPath(name);
  if (!FileExists(path)) return "service " + std::string(name) + " is not installed";
  const Run disable = Systemctl({"disable", UnitArgument(name)});
  // The file stays when disabling fails, so Remove can be called again.
  if (!disable.ok) return "could not disable service: " + disable.error;
  // A file that is already gone is the result wanted, not an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return "remove " + path + ": " + ErrnoText(errno);
  }
  return std::nullopt;
}

std::optional<std::string> ServiceManager::Start(std::string_view name) {
  if (!FileExists(UnitPath(name))) {
    return "could not access service: service " + std::string(name) + " is not installed";
  }
  // For a unit of Type=simple success means that the process was launched, not that it is ready.
  const Run start = Systemctl({"start", UnitName(name)});
  if (!start.ok) return "could not start service: " + start.error;
  return std::nullopt;
}

std::optional<std::string> ServiceManager::Control(std::string_view name, int code,
                                                   int wanted_state) {
  if (!FileExists(UnitPath(name))) {
    return "could not access service: service " + std::string(name) + " is not installed";
  }
  const std::string unit = UnitName(name);
  if (code != kControlStop) {
    return "could not send control=" + std::to_string(code) + ": unsupported control";
  }
  const Run sent = Systemctl({"stop", "--no-block", unit});
  if (!sent.ok) return "could not send control=" + std::to_string(code) + ": " + sent.error;
  // The time runs from the accepted stop request, not from the call.
  const int64_t give_up = options_.now_ms() + kControlWaitMs;
  for (;;) {
    // is-active answers with a non-zero status for every state but active: its word counts.
    const Run state = Systemctl({"is-active", unit});
    if (state.output.empty()) return "could not retrieve service status: " + state.error;
    if (StateOfActiveWord(state.output) == wanted_state) return std::nullopt;
    // Tested after the state, so the last sleep is still followed by a check. If each round took
    // exactly 300 ms, the checks would come at 0, 300, ... 9900 and 10200 ms, and the last would
    // report the timeout.
    if (options_.now_ms() >= give_up) {
      return "timeout waiting for service to go to state=" + std::to_string(wanted_state);
    }
    options_.sleep_ms(kPollMs);
  }
}

std::unique_ptr<EventLog> OpenSystemLog(std::string_view name) {
  return std::make_unique<SystemLog>(name);
}

std::unique_ptr<EventLog> OpenConsoleLog(std::string_view name, int fd) {
  return std::make_unique<ConsoleLog>(name, fd);
}

// Blocks until a stop signal arrives or poll fails; the end of boot alone does not end it. The
// boot thread is detached and not waited for, so it may still run after the return: whatever boot
// refers to must outlive this call.
void Run(std::string_view name, EventLog& log, bool foreground,
         std::function<void(std::stop_token)> boot) {
  const std::string service(name);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    log.Error(1, service + " service failed: pipe: " + ErrnoText(errno));
    return;
  }
  // Stored before the handlers are installed, so that the first signal already finds the pipe.
  g_signal_pipe.store(fds[1]);
  struct sigaction act {};
  act.sa_handler = OnStopSignal;
  sigemptyset(&act.sa_mask);
  // Interrupted calls in the rest of the process are restarted. poll is not among them, hence the
  // EINTR test in the loop, after which the next poll finds the byte.
  act.sa_flags = SA_RESTART;
  struct sigaction old_term {
  }, old_int{};
  ::sigaction(SIGTERM, &act, &old_term);
  // Ctrl-C counts as a stop only in the foreground; otherwise SIGINT keeps its handling.
  if (foreground) ::sigaction(SIGINT, &act, &old_int);

  log.Info(1, "Starting " + service + " service");
  std::stop_source stop;
  std::thread(
      [](std::function<void(std::stop_token)> body, std::stop_token token) {
        // The boot guards its own steps; nothing may leave the thread.
        try {
          body(std::move(token));
        } catch (...) {
        }
      },
      std::move(boot), stop.get_token())
      .detach();

  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    unsigned char b = 0;
    // Only the arrival of a byte matters, not which signal it names. If the read yields nothing,
    // the loop waits again.
    if (r > 0 && ::read(fds[0], &b, 1) == 1) break;
    if (r < 0) {
      log.Error(1, service + " service failed: poll: " + ErrnoText(errno));
      break;
    }
  }
  // Also reached after a poll failure, so boot is told to stop either way. Its token shares
  // ownership of the stop state and remains valid after this function returns.
  stop.request_stop();
  log.Info(1, service + " service stopped");

  ::sigaction(SIGTERM, &old_term, nullptr);
  if (foreground) ::sigaction(SIGINT, &old_int, nullptr);
  // The old handlers are back by now. Withdrawing the descriptor before closing it means that a
  // handler loading it from here on finds -1, not a number that may soon belong to another file.
  g_signal_pipe.store(-1);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace platform::service
