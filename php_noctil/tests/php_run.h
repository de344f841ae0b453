// Test helper (header only): runs the interpreter on a script with the extension aimed at a
// receiver bound on an ephemeral loopback port before php starts, and takes the datagrams that
// arrive apart into their messages. Tests that include it define NOCTIL_EXTENSION (the path of
// php_noctil.so).
#ifndef PHP_NOCTIL_TESTS_PHP_RUN_H_
#define PHP_NOCTIL_TESTS_PHP_RUN_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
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

// Runs `program` with the extensions of `load_first` (names or paths) and then `extension` loaded,
// the latter aimed at a fresh receiver; an empty `extension` runs without it. The `ini` settings
// follow, then `args` (for php-cgi: "-T", "3"), then the script.
inline RunResult RunPhp(const std::string& program, const std::vector<std::string>& ini,
                        const std::vector<std::string>& args, const std::string& script,
                        const std::string& extension = NOCTIL_EXTENSION,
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
  }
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

  RunResult result;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const int spawned =
      posix_spawn(&result.pid, program.c_str(), &actions, nullptr, raw.data(), environ);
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

inline int64_t Be(const std::string& bytes, size_t pos, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<uint8_t>(bytes.at(pos + i));
  if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(value));
  return static_cast<int64_t>(value);
}

// One message of the datagram format: header, prefix and the texts of its body.
struct Message {
  int type = 0;
  std::string version;  // the four version bytes
  int64_t txid = 0, time = 0, cpu = 0, mem = 0, tid = 0;
  int32_t elapsed = 0, pid = 0, index = 0, parent = 0;
  std::vector<std::string> texts;
  bool body_consumed = false;  // the texts end exactly where the body length says
};

// Splits a datagram into its messages; texts are read until the body is used up.
inline std::vector<Message> Parse(const std::string& datagram) {
  std::vector<Message> messages;
  size_t pos = 0;
  while (pos + 9 <= datagram.size()) {
    Message m;
    m.type = static_cast<uint8_t>(datagram[pos]);
    m.version = datagram.substr(pos + 1, 4);
    const size_t body = static_cast<size_t>(Be(datagram, pos + 5, 4));
    const size_t end = pos + 9 + body;
    if (end > datagram.size() || body < 56) break;
    size_t p = pos + 9;
    m.txid = Be(datagram, p, 8);
    m.time = Be(datagram, p + 8, 8);
    m.elapsed = static_cast<int32_t>(Be(datagram, p + 16, 4));
    m.cpu = Be(datagram, p + 20, 8);
    m.mem = Be(datagram, p + 28, 8);
    m.pid = static_cast<int32_t>(Be(datagram, p + 36, 4));
    m.tid = Be(datagram, p + 40, 8);
    m.index = static_cast<int32_t>(Be(datagram, p + 48, 4));
    m.parent = static_cast<int32_t>(Be(datagram, p + 52, 4));
    p += 56;
    while (p + 2 <= end) {
      const size_t length = static_cast<size_t>(Be(datagram, p, 2) & 0xFFFF);
      if (p + 2 + length > end) break;
      m.texts.push_back(datagram.substr(p + 2, length));
      p += 2 + length;
    }
    m.body_consumed = p == end;
    messages.push_back(m);
    pos = end;
  }
  return messages;
}

// Every message of every datagram, in order.
inline std::vector<Message> ParseAll(const std::vector<std::string>& datagrams) {
  std::vector<Message> messages;
  for (const std::string& datagram : datagrams) {
    for (Message& m : Parse(datagram)) messages.push_back(std::move(m));
  }
  return messages;
}

// The message types of each datagram, as "1|255" for two datagrams or "1,255" for one of two.
inline std::string Shape(const std::vector<std::string>& datagrams) {
  std::string shape;
  for (const std::string& datagram : datagrams) {
    if (!shape.empty()) shape += "|";
    std::string types;
    for (const Message& m : Parse(datagram))
      types += (types.empty() ? "" : ",") + std::to_string(m.type);
    shape += types;
  }
  return shape;
}

}  // namespace php_noctil::testing

#endif  // PHP_NOCTIL_TESTS_PHP_RUN_H_
