// Running external programs: a shell command line, a pipeline of programs, the container id of
// this process, and the PHP interpreter's own descriptions of itself.
//
// Every run has a deadline; when it passes, the run's process group is killed and an error is
// returned. Children get the environment of the installed EnvironmentSource (the agent installs
// its guarded environment; by default the process's environment at first use), standard input
// from /dev/null, and no descriptor of the caller beyond their standard streams. Nothing here
// logs. All functions may run on any thread at once; they block the caller until the run ends.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::cmdutil {

// A failure of a run: the whole message, and the underlying error it wraps.
struct CommandError {
  std::string message;
  std::string cause;   // "exit status 3", "signal: killed", "timed out after 10 s", ...
  int exit_code = -1;  // the exit status when the program ended by itself, else -1
  bool timed_out = false;
};

inline constexpr std::chrono::milliseconds kShellTimeout{60000};
inline constexpr std::chrono::milliseconds kListingTimeout{10000};
// No deadline: for a command meant to start something that keeps running (the run still ends
// when the shell itself exits).
inline constexpr std::chrono::milliseconds kNoTimeout{0};

struct ShellResult {
  std::string output;  // standard output and error together, in the order written; "" on error
  std::optional<CommandError> error;
  bool Ok() const { return !error.has_value(); }
};

// Runs /bin/sh -c `command_line`. A start failure or a non-zero status gives an empty output and
// the error "command failed: <cause>\nOutput: <what the command wrote>".
ShellResult ExecuteShellCommand(std::string_view command_line,
                                std::chrono::milliseconds timeout = kShellTimeout);

struct PipelineResult {
  std::string out;  // the last command's standard output
  std::string err;  // every command's standard error
  std::optional<CommandError> error;
  bool Ok() const { return !error.has_value(); }
};

// Each command's standard output feeds the next one's standard input. Commands are started in
// order (a start failure ends the run with what was collected); they are waited for in order (the
// first failure ends the run). Every command started and not yet reaped is killed on the way out.
// No commands: empty results.
PipelineResult Pipeline(const std::vector<std::vector<std::string>>& commands,
                        std::chrono::milliseconds timeout = kListingTimeout);

// The container id: the third "/"-separated field of the first line of /proc/self/cgroup, when
// that is 12 to 64 hexadecimal digits; else "" (on a plain host it would be a unit name).
std::string GetDockerFullId();
// The same over a given cgroup file (for tests).
std::string GetDockerFullIdFrom(const std::string& cgroup_path);

// The settings table of the interpreter's information page ("-i"): name -> value. The
// interpreter is NOCTIL_PHP_BIN (as it stands); unset or blank: an empty map.
std::map<std::string, std::string> GetPHPInfo();
// The interpreter's modules ("-m"), each with its configuration lines from the information page
// joined by ", ".
std::map<std::string, std::string> GetPHPModuleInfo();
// The parsers over given listings (carriage returns already removed or not).
std::map<std::string, std::string> ParsePHPInfo(std::string_view info_page);
std::map<std::string, std::string> ParsePHPModuleInfo(std::string_view module_list,
                                                      std::string_view info_page);

// Where children's environments and NOCTIL_PHP_BIN come from.
struct EnvironmentSource {
  std::function<std::optional<std::string>(std::string_view)> lookup;
  std::function<std::vector<std::string>()> snapshot;  // "NAME=value" texts
};
// Installs the source for every later run (process-wide).
void SetEnvironmentSource(EnvironmentSource source);

}  // namespace tessel::cmdutil
