/*
 * Drives a SelfPProf through its configuration switches and judges it by logged codes, getters,
 * files under logs and real HTTP requests; address parsing is checked apart, from a table. Two
 * tests start the loop with Run and wait for its log lines. The other two leave the loop off and
 * call Pass by hand, so a switch change takes effect at a known point. In all four, ScopedConfig
 * supplies settings, home directory and captured log, and is declared before the SelfPProf so that
 * it outlives it.
 */
#include "noctild/agent/pprof/self_pprof.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "noctild/agent/config/config_testing.h"

namespace noctild::pprof {
namespace {

using config::testing::ScopedConfig;
using namespace std::chrono_literals;

// Waits until the log holds `n` lines of the code; false after the time-out.
bool WaitForCount(ScopedConfig& cfg, std::string_view code, size_t n,
                  std::chrono::milliseconds timeout = 10s) {
  // The steady clock keeps the time-out right even if the system time is set while waiting.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (cfg.log().Count(code) < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::filesystem::path> ProfileFiles(const std::string& home) {
  std::vector<std::filesystem::path> out;
  // With an error code the iterator of a missing logs directory is simply at its end, so the
  // result is an empty list and not an exception.
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(home + "/logs", ec)) {
    const std::string name = f.path().filename().string();
    if (name.starts_with("cpupprof") && name.ends_with(".pprof")) out.push_back(f.path());
  }
  return out;
}

// Some work for the profiler to sample.
void Spin(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  // Volatile forces each step to be carried out; otherwise the compiler could drop the arithmetic.
  // The loop burns CPU time on purpose, since a sleeping thread would give a CPU profile nothing
  // to sample.
  volatile uint64_t x = 0;
  while (std::chrono::steady_clock::now() < end) x = x * 31 + 7;
}

TEST(ListenAddress, LoopbackUnlessAnotherHostIsNamed) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"localhost:6600", true, "127.0.0.1", 6600},
      {":7000", true, "127.0.0.1", 7000},
      {"7000", true, "127.0.0.1", 7000},
      {"0.0.0.0:80", true, "0.0.0.0", 80},
      {"[::1]:81", true, "::1", 81},
      {"host:x", false, "", 0},
      {"10.0.0.1:70000", false, "", 0},
      {"10.0.0.1:", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    // No valid port is -1, so a call that reports success without setting the port fails the
    // comparison below.
    int port = -1;
    ASSERT_EQ(ListenAddress(c.address, &host, &port), c.ok) << c.address;
    // For a refused address only the result counts; host and port are not looked at.
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
  }
}

TEST(SelfPProf, EachPassLogsThreadsAndMemoryOnly) {
  // At 200 ms a pass, the two passes awaited below fit easily into the 10 s time-out. The CPU and
  // HTTP switches are not set, hence the checks for no profile file and no endpoints.
  ScopedConfig cfg("noctil.pprof_enabled=true\nnoctil.pprof_interval=200\n");
  SelfPProf p;
  p.Run();
  ASSERT_TRUE(WaitForCount(cfg, "NCPPROF003", 2));
  ASSERT_TRUE(WaitForCount(cfg, "NCPPROF005", 2));
  EXPECT_TRUE(cfg.log().Has("NCPPROF001"));
  EXPECT_TRUE(ProfileFiles(cfg.home()).empty());
  EXPECT_FALSE(p.IsStartHttpPProf());
  EXPECT_GE(ThreadCount(), 2);  // the test's thread and the loop
  const std::vector<std::string> mem = cfg.log().WithCode("NCPPROF005");
  EXPECT_NE(mem[0].find("Alloc = "), std::string::npos) << mem[0];
  EXPECT_NE(mem[0].find("\tNumGC = 0"), std::string::npos) << mem[0];
  // Turning the switch off ends the loop at its next look.
  cfg.Set("noctil.pprof_enabled", "false");
  p.Run();
  ASSERT_TRUE(WaitForCount(cfg, "NCPPROF002", 1));
  ASSERT_TRUE(WaitForCount(cfg, "NCPPROF001-1", 1));
  p.Stop();
  EXPECT_FALSE(p.IsStart());
}

TEST(SelfPProf, OneProfileFilePerRecordingPeriod) {
  ScopedConfig cfg("noctil.pprof_cpu_enabled=true\n");
  // The clock stands still unless the test moves it, which makes the file names predictable. It is
  // declared before the SelfPProf because the lambda holds a reference to it.
  std::atomic<int64_t> now{1767776102000};
  SelfPProf p([&now] { return now.load(); });
  for (int period = 1; period <= 2; ++period) {
    SCOPED_TRACE(period);
    cfg.Set("noctil.pprof_cpu_enabled", "true");
    p.Pass();
    ASSERT_TRUE(p.IsStartCpuPProf()) << cfg.log().Contains("NCPPROF102");
    // Fetched while recording, because PProfFile is empty once the recording has stopped.
    const std::string file = p.PProfFile();
    Spin(300ms);
    p.Pass();  // still on: the same recording goes on
    EXPECT_EQ(p.PProfFile(), file);
    cfg.Set("noctil.pprof_cpu_enabled", "false");
    p.Pass();
    EXPECT_FALSE(p.IsStartCpuPProf());
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_GT(std::filesystem::file_size(file), 0u);
    // Where the tool is not installed, existence and size are the only checks on the profile.
    if (std::filesystem::exists("/usr/bin/google-pprof")) {
      // The path uses this process's id because /proc/self in the command would mean the tool's
      // own process, not the program that was profiled.
      const std::string cmd = "/usr/bin/google-pprof --raw /proc/" + std::to_string(::getpid()) +
                              "/exe '" + file + "' >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // File names resolve to whole seconds: 1767776102000 and 1767776103000 give two names, while a
    // smaller step could give the same name twice and break the count of 2 below.
    now += 1000;  // the next period starts a second later: a file of its own
  }
  EXPECT_EQ(ProfileFiles(cfg.home()).size(), 2u);
  EXPECT_EQ(cfg.log().Count("NCPPROF101"), 2u);
  EXPECT_EQ(cfg.log().Count("NCPPROF104"), 2u);
}

TEST(SelfPProf, EndpointsOnLoopbackAndAPortInUse) {
  // Port 0 lets the system choose a free port, so the test cannot collide with a service already
  // running; the real number is then read from HttpPort.
  ScopedConfig cfg("noctil.pprof_http_enabled=true\nnoctil.pprof_http_address=localhost:0\n");
  {
    SelfPProf p;
    p.Pass();
    // Serving happens on a thread of its own, so Pass can return before the port is known and
    // HttpPort may still be 0.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (p.HttpPort() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(p.HttpPort(), 0);
    httplib::Client cli("127.0.0.1", p.HttpPort());
    auto cmdline = cli.Get("/debug/pprof/cmdline");
    ASSERT_TRUE(cmdline);
    EXPECT_EQ(cmdline->status, 200);
    // This ties the test to its binary: the command line it is started with must contain
    // noctild_test.
    EXPECT_NE(cmdline->body.find("noctild_test"), std::string::npos) << cmdline->body;
    auto index = cli.Get("/debug/pprof/");
    ASSERT_TRUE(index);
    EXPECT_NE(index->body.find("profile"), std::string::npos);
    auto trace = cli.Get("/debug/pprof/trace");
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->status, 501);
    cfg.Set("noctil.pprof_http_enabled", "false");
    // No loop runs here, so the changed switch is noticed only through this call.
    p.Pass();
    EXPECT_FALSE(p.IsStartHttpPProf());
    p.Stop();
    EXPECT_TRUE(cfg.log().Has("NCPPROF106"));
  }
  // A port held by someone else.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind picks a free one; getsockname below then reports which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  cfg.Write("noctil.pprof_http_enabled=true\nnoctil.pprof_http_address=127.0.0.1:" +
            std::to_string(ntohs(a.sin_port)) + "\n");
  // The first half logged through the same log, and the exact counts below must cover only the
  // passes on the occupied port.
  cfg.log().Clear();
  SelfPProf p;
  for (size_t pass = 1; pass <= 2; ++pass) {
    p.Pass();
    // Waiting for this line first means the failure of this pass is complete before the counts are
    // read and before the next pass tries again.
    ASSERT_TRUE(WaitForCount(cfg, "NCPPROF105-2", pass));
    EXPECT_EQ(cfg.log().Count("NCPPROF105-1"), pass);
    EXPECT_EQ(cfg.log().Count("NCPPROF105"), pass);  // tried again at the next pass
  }
  p.Stop();
  ::close(fd);
}

TEST(SelfPProf, ShutdownWhileRecordingClosesTheProfile) {
  ScopedConfig cfg(
      "noctil.pprof_enabled=true\nnoctil.pprof_cpu_enabled=true\nnoctil.pprof_interval=200\n");
  SelfPProf p;
  p.Run();
  ASSERT_TRUE(WaitForCount(cfg, "NCPPROF101", 1));
  // The path must be kept now: after the shutdown PProfFile no longer gives it.
  const std::string file = p.PProfFile();
  Spin(200ms);
  cfg.Set("noctil.shutdown", "true");
  p.Run();
  ASSERT_TRUE(WaitForCount(cfg, "NC211-07", 1));
  ASSERT_TRUE(WaitForCount(cfg, "NCPPROF001-1", 1));
  // Checked before Stop is called, so closing the profile cannot be Stop's doing.
  EXPECT_FALSE(p.IsStartCpuPProf());
  EXPECT_GT(std::filesystem::file_size(file), 0u);
  p.Stop();
}

}  // namespace
}  // namespace noctild::pprof
