// Test helper (header-only): the noctild program run as a child process with an environment of
// the test's own (nothing inherited: no INVOCATION_ID of a surrounding service manager, no
// NOCTIL_* of the developer's shell), its standard output and error captured apart.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace noctil::entry_test {

// A port of 127.0.0.1 that is free now, for sockets of `type` (SOCK_STREAM or SOCK_DGRAM); 0 when
// none could be had.
inline int FreePort(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

using Env = std::map<std::string, std::string>;

// A minimal environment: PATH (prefix first when given) and HOME of this process, plus `vars`.
inline Env BaseEnv(const std::string& path_prefix = "") {
  Env env;
  const char* path = ::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  env["PATH"] = path_prefix.empty() ? p : path_prefix + ":" + p;
  if (const char* home = ::getenv("HOME")) env["HOME"] = home;
  return env;
}

class AgentProcess {
 public:
  AgentProcess(const std::string& program, const std::vector<std::string>& args, const Env& env) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw_argv;
    for (std::string& a : argv) raw_argv.push_back(a.data());
    raw_argv.push_back(nullptr);
    std::vector<std::string> vars;
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> raw_env;
    for (std::string& v : vars) raw_env.push_back(v.data());
    raw_env.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (::posix_spawn(&pid_, raw_argv[0], &actions, nullptr, raw_argv.data(), raw_env.data()) !=
        0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~AgentProcess() {
    if (pid_ > 0 && !finished_) {
      ::kill(pid_, SIGKILL);
      Finish(std::chrono::seconds(10));
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void Signal(int signo) {
    if (pid_ > 0 && !finished_) ::kill(pid_, signo);
  }

  // Reads both streams until the child ends and reaps it; false when it is still running after
  // `timeout` (it is then left running).
  bool Finish(std::chrono::milliseconds timeout) {
    if (finished_) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      if (!Pump(deadline)) return false;
    }
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) break;
      if (r < 0) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ::usleep(1000);
    }
    finished_ = true;
    return true;
  }

  // Reads until standard output holds `text`; false after the time-out or at its end.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_.find(text) == std::string::npos) {
      if (out_fd_ < 0 || !Pump(deadline)) return false;
    }
    return true;
  }

  // Waits until the child has a handler for the signal (SigCgt of /proc/<pid>/status), so that a
  // signal sent next is caught, not fatal; false after the time-out.
  bool WaitCatches(int signo, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const uint64_t bit = uint64_t{1} << (signo - 1);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & bit)) {
          return true;
        }
      }
      ::usleep(2000);
    }
    return false;
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // The exit status, -1 when the child did not exit by itself (or has not been reaped).
  int ExitStatus() const { return finished_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

 private:
  // One poll over the open streams; false when the deadline passed first.
  bool Pump(std::chrono::steady_clock::time_point deadline) {
    pollfd p[2];
    int n = 0;
    if (out_fd_ >= 0) p[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) p[n++] = {err_fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    if (::poll(p, n, static_cast<int>(left)) <= 0) return false;
    for (int i = 0; i < n; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const bool is_out = p[i].fd == out_fd_;
      char buf[4096];
      const ssize_t r = ::read(p[i].fd, buf, sizeof buf);
      if (r > 0) {
        (is_out ? out_ : err_).append(buf, static_cast<size_t>(r));
      } else {
        ::close(p[i].fd);
        (is_out ? out_fd_ : err_fd_) = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int status_ = -1;
  bool finished_ = false;
  std::string out_, err_;
};

// Keeps reading the agent's output (so it never blocks on a full pipe) for `d`.
inline void RunFor(AgentProcess& agent, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    agent.WaitForStdout("\x01", std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1)));
  }
}

// Runs the program to its end (at most 30 s).
struct Ran {
  int status = -1;
  std::string out, err;
};
inline Ran RunAgent(const std::string& program, const std::vector<std::string>& args,
                    const Env& env) {
  AgentProcess p(program, args, env);
  Ran r;
  if (!p.started() || !p.Finish(std::chrono::seconds(30))) return r;
  r.status = p.ExitStatus();
  r.out = p.out();
  r.err = p.err();
  return r;
}

}  // namespace noctil::entry_test
