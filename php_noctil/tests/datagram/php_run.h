// Test helper (header only): runs the real interpreter with the extension loaded and aimed at a
// UDP receiver bound on an ephemeral loopback port before php starts, and collects what php
// printed and the datagrams that arrived. Targets that include it define NOCTIL_EXTENSION (the
// extension's path).
#ifndef PHP_NOCTIL_TESTS_DATAGRAM_PHP_RUN_H_
#define PHP_NOCTIL_TESTS_DATAGRAM_PHP_RUN_H_

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "php_noctil/core/udp_test_receiver.h"
#include "php_noctil/tests/child_process.h"
#include "platform/shm/test_block.h"

namespace php_noctil::testing {

struct RunResult {
  pid_t pid = -1;
  int status = -1;
  std::string output;  // stdout and stderr together
  std::vector<std::string> datagrams;
};

// The script's file carries the test process's id: test processes that run side by side share
// the temporary directory.
inline std::string WriteScript(const std::string& name, const std::string& body) {
  const std::string path =
      ::testing::TempDir() + "/" + name + "-" + std::to_string(getpid()) + ".php";
  std::ofstream(path) << body;
  return path;
}

// Runs `program` with the extension loaded and aimed at a fresh receiver; `args` come after the
// extension's settings (for php-cgi: "-T", "3"), then the script. `env` ("NAME=value") is added
// to this process's environment for the child. The extensions of `load_first` (names or paths)
// are loaded before this one; an empty `extension` runs without it.
inline RunResult RunPhp(const std::string& program, const std::vector<std::string>& ini,
                        const std::vector<std::string>& args, const std::string& script,
                        const std::string& extension = NOCTIL_EXTENSION,
                        const std::vector<std::string>& env = {},
                        const std::vector<std::string>& load_first = {}) {
  core::testing::UdpTestReceiver receiver;
  std::vector<std::string> argv{program, "-n"};
  for (const std::string& other : load_first) {
    argv.push_back("-d");
    argv.push_back("extension=" + other);
  }
  if (!extension.empty()) {
    argv.push_back("-d");
    argv.push_back("extension=" + extension);
    argv.push_back("-d");
    argv.push_back("noctil.net_udp_port=" + std::to_string(receiver.port()));
    // A shared-block key of the run's own, which no agent serves: a block that an agent (or a
    // test) left at the default key would otherwise switch the run's settings.
    argv.push_back("-d");
    argv.push_back("noctil.shm_key=" + std::to_string(platform::shm::testing::UniqueKey()));
  }
  if (program.find("cgi") != std::string::npos) argv.push_back("-q");
  for (const std::string& setting : ini) {
    argv.push_back("-d");
    argv.push_back(setting);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(script);
  ChildProcess php(argv, env);
  RunResult result;
  result.pid = php.pid();
  result.status = php.Finish();
  result.output = php.output();
  result.datagrams = receiver.drain(200);
  return result;
}

}  // namespace php_noctil::testing

#endif  // PHP_NOCTIL_TESTS_DATAGRAM_PHP_RUN_H_
