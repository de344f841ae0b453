// The agent as a system service, on systemd: whether the service manager started this process,
// the unit that installs it, the commands that start and stop it, where its events go, and the
// run that lasts from the start until the stop signal.
//
// A service is known by its display name ("Noctil PHP"); its unit file is named after it
// (UnitName). Installing writes the unit into the unit directory and enables it; "already exists"
// and "is not installed" follow from the unit file alone. Starting and stopping go through
// systemctl.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform::service {

// True when systemd started this process as a unit (it sets INVOCATION_ID for every process it
// starts). Whether a terminal is attached says nothing: tests and pipelines have none.
bool IsServiceLaunch();

// "Noctil PHP" -> "noctil-php.service", "Noctil .Net" -> "noctil-net.service": lower case,
// letters and digits kept, every run of anything else one "-", none at either end.
std::string UnitName(std::string_view service_name);

// The absolute path of this program (/proc/self/exe); nullopt with the reason in *error.
std::optional<std::string> ExePath(std::string* error);

// The service control codes and states that Control knows.
inline constexpr int kControlStop = 1;
inline constexpr int kStateStopped = 1;
inline constexpr int kStateStartPending = 2;
inline constexpr int kStateStopPending = 3;
inline constexpr int kStateRunning = 4;

struct ServiceSpec {
  std::string name;         // display name
  std::string description;  // one line
  std::string exe;          // absolute program path
  std::vector<std::string> args;
};

// The unit file's text. The program and its arguments are quoted for systemd, with "%" and "$"
// kept literal; nullopt when one of them holds a line break or another control character.
std::optional<std::string> UnitText(const ServiceSpec& spec);

struct ManagerOptions {
  // Empty: NOCTIL_SYSTEMD_UNIT_DIR of the environment, else /etc/systemd/system.
  std::string unit_dir;
  // The systemctl program (looked up on PATH unless it holds a "/").
  std::string systemctl = "systemctl";
  // A clock that never steps, in ms, and a sleep; the wait of Control uses both (tests pass
  // their own so that no test waits for the time-out).
  std::function<int64_t()> now_ms;
  std::function<void(int64_t ms)> sleep_ms;
};

// Every operation returns nullopt on success, else the error's text.
class ServiceManager {
 public:
  explicit ServiceManager(ManagerOptions options = {});

  // Writes the unit (mode 0644, replacing nothing: "service %s already exists" when its file is
  // there) and enables it; when enabling fails the unit file is removed again.
  std::optional<std::string> Install(const ServiceSpec& spec);
  // Disables the unit and removes its file ("service %s is not installed" without the file).
  std::optional<std::string> Remove(std::string_view name);
  // systemctl start.
  std::optional<std::string> Start(std::string_view name);
  // Sends the control (kControlStop: systemctl stop, not waiting for the stop), then every 300 ms
  // reads the state (systemctl is-active) until it is `wanted_state`, giving up 10 s after the
  // control was sent ("timeout waiting for service to go to state=%d").
  std::optional<std::string> Control(std::string_view name, int code, int wanted_state);

  std::string UnitDir() const;
  std::string UnitPath(std::string_view name) const;

 private:
  struct Run {
    bool ok = false;
    std::string output;  // what the command wrote to its standard output
    std::string error;   // why it failed, with what it wrote to its standard error
  };
  Run Systemctl(const std::vector<std::string>& args) const;
  // The unit as systemctl is told about it: its name in the default directory, else its path.
  std::string UnitArgument(std::string_view name) const;

  ManagerOptions options_;
};

// The state of a unit by the word systemctl is-active prints; 0 for a word it does not know.
int StateOfActiveWord(std::string_view word);

// Where a running service writes its own events: the system log under the service's name, or in
// the foreground the console. Every call may come from any thread.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual void Info(uint32_t event_id, std::string_view text) = 0;
  virtual void Error(uint32_t event_id, std::string_view text) = 0;
};

// syslog(3), facility daemon, identity = the name.
std::unique_ptr<EventLog> OpenSystemLog(std::string_view name);
// Lines "yyyy/mm/dd hh:mm:ss <name>: <text>" (errors "... <name>: error: <text>") written to
// the descriptor in one write each.
std::unique_ptr<EventLog> OpenConsoleLog(std::string_view name, int fd = 1);

// Runs the service `name`: writes "Starting %s service", starts `boot` on a thread of its own
// (never joined: it may be blocked for good, and the process ends without it), then waits for
// SIGTERM (and, in the foreground, SIGINT: Ctrl+C). The signal requests the stop of the token
// `boot` was given and ends the run: "%s service stopped" is written and Run returns; the caller
// ends the process at once. The signal dispositions are put back before Run returns.
void Run(std::string_view name, EventLog& log, bool foreground,
         std::function<void(std::stop_token)> boot);

}  // namespace platform::service
