// noctild::pprof: the agent's self-diagnosis for support work. While pprof_enabled is on, a loop
// logs the thread count and memory figures every pprof_interval ms, records a CPU profile into
// logs/cpupprof<yyyyMMddHHmmss>.pprof while pprof_cpu_enabled is on, and serves the inspection
// endpoints under /debug/pprof/ at pprof_http_address while pprof_http_enabled is on.
//
// The endpoints listen on loopback unless the address names another host: "localhost" is
// 127.0.0.1 and an empty host is 127.0.0.1 too, never every interface. The address is a
// protected key: the collection server cannot move it.
//
// Threads: the loop thread (owns the CPU profile) and, while serving, the server thread (owns
// the server). The flags are atomics; `mu_` guards the server object and the thread handles.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace noctild::pprof {

// "host:port" split for listening: the host ("localhost" and "" become 127.0.0.1) and the port;
// false when the port is not a number from 0 to 65535.
bool ListenAddress(const std::string& address, std::string* host, int* port);

// The number of threads of this process (at least 1).
int ThreadCount();

class SelfPProf {
 public:
  // clock: ms since the epoch, for the profile files' names (the system clock by default).
  explicit SelfPProf(std::function<int64_t()> clock = {});
  ~SelfPProf();
  SelfPProf(const SelfPProf&) = delete;
  SelfPProf& operator=(const SelfPProf&) = delete;

  // Starts the loop on its own thread when pprof_enabled is on and it does not run.
  void Run();
  // Ends the loop (and what it started) and waits for it.
  void Stop();

  // One pass: NCPPROF003, NCPPROF005, then the CPU profile and the endpoints by their switches.
  void Pass();
  void StartCpuPProf();
  void StopCpuPProf();
  void StartHttpPProf();
  void StopHttpPProf();
  void PrintMemUsage();

  bool IsStart() const { return is_start_.load(); }
  bool IsStartCpuPProf() const { return is_start_cpu_.load(); }
  bool IsStartHttpPProf() const { return is_start_http_.load(); }
  // The port the endpoints listen on, 0 while they do not.
  int HttpPort() const { return http_port_.load(); }
  // The CPU profile file being written ("" while none).
  std::string PProfFile() const;

 private:
  void Loop(std::stop_token stop);
  void Serve(std::shared_ptr<httplib::Server> server, std::string host, int port);
  void EndLoop();

  const std::function<int64_t()> clock_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::string pprof_file_;                          // guarded by mu_
  std::shared_ptr<httplib::Server> http_;           // guarded by mu_
  std::jthread loop_;                               // guarded by mu_
  std::jthread server_thread_;                      // guarded by mu_
  std::shared_ptr<std::atomic<bool>> server_done_;  // guarded by mu_; set when Serve ended
  std::atomic<bool> is_start_{false};
  std::atomic<bool> is_start_cpu_{false};
  std::atomic<bool> is_start_http_{false};
  std::atomic<int> http_port_{0};
};

// The process's SelfPProf: made on first use (never destroyed), Run once, and registered as the
// configuration observer "SelfPProf".
SelfPProf& GetSlefPProf();

}  // namespace noctild::pprof
