// Test helper (header only): runs a program as a child process with its standard output and error
// captured, either to the end or started now and finished later, so that a test can watch what the
// child does to shared state while it runs.
#ifndef PHP_NOCTIL_TESTS_CHILD_PROCESS_H_
#define PHP_NOCTIL_TESTS_CHILD_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace php_noctil::testing {

class ChildProcess {
 public:
  // Starts `argv` (argv[0] is the program's path) with `extra_env` added to this process's
  // environment, and the file `stdin_path` as its standard input when one is given.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> extra_env = {},
                        const std::string& stdin_path = "") {
    std::vector<char*> raw_argv;
    for (std::string& arg : argv) raw_argv.push_back(arg.data());
    raw_argv.push_back(nullptr);
    std::vector<std::string> env = std::move(extra_env);
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> raw_env;
    for (std::string& e : env) raw_env.push_back(e.data());
    raw_env.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (!stdin_path.empty()) {
      posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
    }
    if (posix_spawn(&pid_, raw_argv[0], &actions, nullptr, raw_argv.data(), raw_env.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_fd_ = fds[0];
  }
  ~ChildProcess() {
    if (pid_ > 0 && !finished_) {
      kill(pid_, SIGKILL);
      Finish();
    }
    if (out_fd_ >= 0) close(out_fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads the output to its end and waits for the child; the wait status.
  int Finish() {
    if (finished_) return status_;
    char chunk[4096];
    ssize_t n;
    while (out_fd_ >= 0 && (n = read(out_fd_, chunk, sizeof(chunk))) > 0) output_.append(chunk, n);
    if (pid_ > 0) waitpid(pid_, &status_, 0);
    finished_ = true;
    return status_;
  }

  // Reads output until it holds `text` or `timeout_ms` passed without it; whether it came.
  bool WaitForOutput(const std::string& text, int timeout_ms) {
    char chunk[4096];
    while (out_fd_ >= 0 && output_.find(text) == std::string::npos) {
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      const ssize_t n = read(out_fd_, chunk, sizeof(chunk));
      if (n <= 0) return false;
      output_.append(chunk, static_cast<size_t>(n));
    }
    return output_.find(text) != std::string::npos;
  }

  // Output so far; all of it after Finish.
  const std::string& output() const { return output_; }
  bool ExitedCleanly() const {
    return finished_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int status_ = -1;
  bool finished_ = false;
  std::string output_;
};

}  // namespace php_noctil::testing

#endif  // PHP_NOCTIL_TESTS_CHILD_PROCESS_H_
