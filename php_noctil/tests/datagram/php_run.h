// Test helper: runs the real interpreter with the extension loaded and aimed at a UDP receiver
// bound on an ephemeral loopback port before php starts, and collects what php printed and the
// datagrams that arrived. Targets that include it define NOCTIL_EXTENSION (the extension's path).
#ifndef PHP_NOCTIL_TESTS_DATAGRAM_PHP_RUN_H_
#define PHP_NOCTIL_TESTS_DATAGRAM_PHP_RUN_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "php_noctil/core/udp_test_receiver.h"

extern char** environ;

namespace php_noctil::testing {

struct RunResult {
  pid_t pid = -1;
  int status = -1;
  std::string output;  // stdout and stderr together
  std::vector<std::string> datagrams;
};

inline std::string WriteScript(const std::string& name, const std::string& body) {
  const std::string path = ::testing::TempDir() + "/" + name + ".php";
  std::ofstream(path) << body;
  return path;
}

// Runs `program` with the extension loaded and aimed at a fresh receiver; `args` come after the
// extension's settings (for php-cgi: "-T", "3"), then the script. `env` ("NAME=value") is added
// to this process's environment for the child.
inline RunResult RunPhp(const std::string& program, const std::vector<std::string>& ini,
                        const std::vector<std::string>& args, const std::string& script,
                        const std::string& extension = NOCTIL_EXTENSION,
                        const std::vector<std::string>& env = {}) {
  core::testing::UdpTestReceiver receiver;
  std::vector<std::string> argv{program, "-n",
                                "-d",    "extension=" + extension,
                                "-d",    "noctil.net_udp_port=" + std::to_string(receiver.port())};
  if (program.find("cgi") != std::string::npos) argv.push_back("-q");
  for (const std::string& setting : ini) {
    argv.push_back("-d");
    argv.push_back(setting);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(script);
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  std::vector<std::string> extra = env;
  std::vector<char*> child_env;
  for (char** e = environ; *e != nullptr; ++e) child_env.push_back(*e);
  for (std::string& e : extra) child_env.push_back(e.data());
  child_env.push_back(nullptr);

  RunResult result;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const int spawned =
      posix_spawn(&result.pid, program.c_str(), &actions, nullptr, raw.data(), child_env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned == 0) {
    char chunk[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], chunk, sizeof(chunk))) > 0) result.output.append(chunk, n);
    waitpid(result.pid, &result.status, 0);
  }
  close(pipe_fds[0]);
  result.datagrams = receiver.drain(200);
  return result;
}

}  // namespace php_noctil::testing

#endif  // PHP_NOCTIL_TESTS_DATAGRAM_PHP_RUN_H_
