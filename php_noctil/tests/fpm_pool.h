// Test helper (header only): a php-fpm master with its worker processes on a Unix socket in a
// directory of its own, and a FastCGI client (cgi-fcgi) that sends it one request at a time.
// Needs NOCTIL_PHP_FPM and NOCTIL_CGI_FCGI, the paths of both programs.
#ifndef PHP_NOCTIL_TESTS_FPM_POOL_H_
#define PHP_NOCTIL_TESTS_FPM_POOL_H_

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "php_noctil/tests/child_process.h"

namespace php_noctil::testing {

class FpmPool {
 public:
  // `dir` is created for the pool's socket, configuration and log; `php_args` are passed to
  // php-fpm after its own (for example "-d", "extension=..."). Waits up to 5 s for the socket.
  FpmPool(std::string dir, const std::vector<std::string>& php_args, int workers = 4)
      : dir_(std::move(dir)) {
    mkdir(dir_.c_str(), 0700);
    socket_ = dir_ + "/fpm.sock";
    unlink(socket_.c_str());
    std::ofstream(dir_ + "/pool.conf") << "[global]\nerror_log = " << dir_
                                       << "/fpm.log\ndaemonize = no\n[www]\nlisten = " << socket_
                                       << "\npm = static\npm.max_children = " << workers << "\n";
    std::vector<std::string> argv{NOCTIL_PHP_FPM,      "-n", "-F", "-R", "-y",
                                  dir_ + "/pool.conf", "-p", dir_};
    argv.insert(argv.end(), php_args.begin(), php_args.end());
    fpm_ = std::make_unique<ChildProcess>(argv);
    struct stat st;
    for (int i = 0; i < 500 && stat(socket_.c_str(), &st) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~FpmPool() {
    if (fpm_->started()) kill(fpm_->pid(), SIGQUIT);
    fpm_->Finish();
    for (const char* file : {"/fpm.sock", "/fpm.log", "/pool.conf"}) unlink((dir_ + file).c_str());
    rmdir(dir_.c_str());
  }
  FpmPool(const FpmPool&) = delete;
  FpmPool& operator=(const FpmPool&) = delete;

  bool ready() const {
    struct stat st;
    return fpm_->started() && stat(socket_.c_str(), &st) == 0;
  }

  // The response to one request with these FastCGI parameters (SCRIPT_FILENAME and the like),
  // headers included.
  std::string Request(const std::vector<std::string>& params) const {
    ChildProcess client({NOCTIL_CGI_FCGI, "-bind", "-connect", socket_}, params);
    client.Finish();
    return client.output();
  }

  // The response to a GET of `script` with the query string a=1.
  std::string Get(const std::string& script) const {
    return Request({"SCRIPT_FILENAME=" + script, "REQUEST_METHOD=GET", "QUERY_STRING=a=1"});
  }

 private:
  std::string dir_;
  std::string socket_;
  std::unique_ptr<ChildProcess> fpm_;
};

}  // namespace php_noctil::testing

#endif  // PHP_NOCTIL_TESTS_FPM_POOL_H_
