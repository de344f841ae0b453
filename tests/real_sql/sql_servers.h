// Test support: MariaDB, PostgreSQL and Redis servers started from the installed Debian packages in
// a temporary directory of their own, listening on 127.0.0.1 at a free port, and stopped (and the
// directory removed) by the destructor. PostgreSQL refuses to run as root, so under root it runs
// as the unprivileged user "postgres" (setpriv, no shell); otherwise both run as the caller.
//
// Statements are sent by a small PHP script (run_statements.php beside this header) through
// mysqli and pgsql, the drivers PHP applications use, so each reaches the server byte for byte.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace noctil::realsql {

namespace fs = std::filesystem;

inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

inline bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// A child process; its output goes to `log` (appended).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(SIGTERM); }

  // The exit status once the process has ended, waiting at most `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)); }

  // Asks the process to end, then kills it if it has not within 20 s.
  void Stop(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    if (!Wait(std::chrono::seconds(20))) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(20));
    }
  }

 private:
  pid_t pid_ = 0;
  std::optional<int> status_;
};

// Runs a command to its end (at most 120 s); its exit status, its output appended to `log`.
inline int RunCommand(const std::vector<std::string>& argv, const fs::path& log) {
  Child c(argv, log);
  const auto st = c.Wait(std::chrono::seconds(120));
  if (!st) throw std::runtime_error(argv[0] + " did not finish");
  return *st;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "noctil-realsql-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Polls until the server accepts connections on its port (at most 60 s) or has ended.
inline void AwaitServer(Child& server, int port, const fs::path& log) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Accepts(port)) {
    if (!server.Running() || std::chrono::steady_clock::now() >= end) {
      throw std::runtime_error("the server did not start:\n" + ReadFile(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline bool IsRoot() {
  return geteuid() == 0;
}

// The result of each statement: "ok", or "error " and the server's message.
inline std::vector<std::string> RunStatements(const std::vector<std::string>& driver_args,
                                              const std::string& setup,
                                              const std::vector<std::string>& statements,
                                              const fs::path& dir) {
  const fs::path setup_file = dir / "setup.sql";
  const fs::path statements_file = dir / "statements.bin";
  const fs::path result_file = dir / "results.txt";
  std::ofstream(setup_file, std::ios::binary) << setup;
  {
    // Separated by NUL bytes, which no statement holds.
    std::ofstream out(statements_file, std::ios::binary);
    for (const auto& s : statements) out << s << '\0';
  }
  std::vector<std::string> argv = {
      "php", (fs::path(__FILE__).parent_path() / "run_statements.php").string()};
  argv.insert(argv.end(), driver_args.begin(), driver_args.end());
  argv.push_back(setup_file.string());
  argv.push_back(statements_file.string());
  argv.push_back(result_file.string());
  const fs::path log = dir / "php.log";
  if (RunCommand(argv, log) != 0) throw std::runtime_error("run_statements.php: " + ReadFile(log));
  std::vector<std::string> results;
  std::ifstream in(result_file);
  for (std::string line; std::getline(in, line);) results.push_back(line);
  return results;
}

class MariaDb {
 public:
  MariaDb() : port_(FreePort()) {
    const fs::path data = dir_.path() / "data";
    const fs::path log = dir_.path() / "mariadb.log";
    // Temporary tables of their own: servers installed side by side in the shared /tmp remove
    // each other's.
    const fs::path tmp = dir_.path() / "tmp";
    fs::create_directory(tmp);
    std::vector<std::string> user;
    if (IsRoot()) user = {"--user=root"};
    std::vector<std::string> install = {"mariadb-install-db",
                                        "--no-defaults",
                                        "--datadir=" + data.string(),
                                        "--skip-test-db",
                                        "--auth-root-authentication-method=normal",
                                        "--tmpdir=" + tmp.string()};
    install.insert(install.end(), user.begin(), user.end());
    if (RunCommand(install, log) != 0) {
      throw std::runtime_error("mariadb-install-db failed:\n" + ReadFile(log));
    }
    std::vector<std::string> run = {"mariadbd",
                                    "--no-defaults",
                                    "--datadir=" + data.string(),
                                    "--socket=" + socket().string(),
                                    "--port=" + std::to_string(port_),
                                    "--bind-address=127.0.0.1",
                                    "--skip-name-resolve",
                                    "--pid-file=" + (dir_.path() / "mariadb.pid").string(),
                                    "--tmpdir=" + tmp.string(),
                                    "--innodb-buffer-pool-size=16M"};
    run.insert(run.end(), user.begin(), user.end());
    server_.emplace(run, log);
    AwaitServer(*server_, port_, log);
  }
  ~MariaDb() {
    if (server_) server_->Stop(SIGTERM);
  }

  fs::path socket() const { return dir_.path() / "mariadb.sock"; }
  int port() const { return port_; }

  // Runs the setup (one statement per line) in database "noctil", then every statement in a
  // transaction of its own that is rolled back.
  std::vector<std::string> Run(const std::string& setup,
                               const std::vector<std::string>& statements) {
    return RunStatements({"mysql", socket().string()}, setup, statements, dir_.path());
  }

 private:
  TempDir dir_;
  int port_;
  std::optional<Child> server_;
};

class PostgreSql {
 public:
  PostgreSql() : port_(FreePort()) {
    const fs::path data = dir_.path() / "data";
    const fs::path log = dir_.path() / "postgres.log";
    const std::string bin = "/usr/lib/postgresql/15/bin/";
    std::vector<std::string> as;
    if (IsRoot()) {
      const passwd* pw = getpwnam("postgres");
      if (pw == nullptr) throw std::runtime_error("no user postgres to run PostgreSQL as");
      if (chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        throw std::runtime_error("cannot hand the directory to postgres");
      }
      as = {"setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", "--"};
    }
    auto command = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), as.begin(), as.end());
      return argv;
    };
    if (RunCommand(command({bin + "initdb", "-D", data.string(), "-U", "postgres", "-A", "trust",
                            "-E", "UTF8", "--locale=C", "--no-sync"}),
                   log) != 0) {
      throw std::runtime_error("initdb failed:\n" + ReadFile(log));
    }
    server_.emplace(command({bin + "postgres", "-D", data.string(), "-k", dir_.path().string(),
                             "-h", "127.0.0.1", "-p", std::to_string(port_), "-c", "fsync=off"}),
                    log);
    AwaitServer(*server_, port_, log);
    // The port answers before the server takes sessions ("the database system is starting
    // up"): wait until it accepts one.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (RunCommand({bin + "pg_isready", "-q", "-h", "127.0.0.1", "-p", std::to_string(port_)},
                      dir_.path() / "pg_isready.log") != 0) {
      if (!server_->Running() || std::chrono::steady_clock::now() >= end) {
        throw std::runtime_error("the server takes no session:\n" + ReadFile(log));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~PostgreSql() {
    // SIGINT: fast shutdown, without waiting for clients.
    if (server_) server_->Stop(SIGINT);
  }

  std::vector<std::string> Run(const std::string& setup,
                               const std::vector<std::string>& statements) {
    return RunStatements({"pgsql", std::to_string(port_)}, setup, statements, dir_.path());
  }

  int port() const { return port_; }
  // The directory of the server's socket.
  const fs::path& socket_dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  int port_;
  std::optional<Child> server_;
};

// A Redis server without persistence, its password `password` (none when empty).
class Redis {
 public:
  explicit Redis(const std::string& password = "") : port_(FreePort()) {
    const fs::path log = dir_.path() / "redis.log";
    std::vector<std::string> run = {"redis-server",
                                    "--port",
                                    std::to_string(port_),
                                    "--bind",
                                    "127.0.0.1",
                                    "--dir",
                                    dir_.path().string(),
                                    "--save",
                                    "",
                                    "--appendonly",
                                    "no",
                                    "--daemonize",
                                    "no"};
    if (!password.empty()) run.insert(run.end(), {"--requirepass", password});
    server_.emplace(run, log);
    AwaitServer(*server_, port_, log);
  }
  ~Redis() {
    if (server_) server_->Stop(SIGTERM);
  }

  int port() const { return port_; }

 private:
  TempDir dir_;
  int port_;
  std::optional<Child> server_;
};

}  // namespace noctil::realsql
