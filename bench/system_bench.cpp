// The unchanged reload check of the configuration, and a shell command against a bare spawn.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/config/store.h"
#include "tessel/util/cmdutil/cmdutil.h"

// Times two operations, each beside a bare system-level equivalent: a forced reload of a
// configuration file that does not change against a plain stat of such a file, and
// ExecuteShellCommand against a direct spawn and wait of /bin/sh running true. The gap within a
// pair shows what the library code adds. POSIX leaves the declaration of environ to the program,
// and the direct spawn passes it on so that the shell inherits this process's environment.
extern char** environ;

namespace {

void BM_ReloadCheckUnchanged(benchmark::State& state) {
  noctild::config::testing::ScopedConfig cfg("noctil.net_udp_port=7001\n");
  for (auto _ : state) cfg.store().Reload(/*force=*/true);
}
BENCHMARK(BM_ReloadCheckUnchanged);

void BM_StatAlone(benchmark::State& state) {
  noctild::config::testing::ScopedConfig cfg("noctil.net_udp_port=7001\n");
  // The path is fetched before the loop, so only the stat call is timed.
  const std::string path = cfg.File();
  struct stat st {};
  for (auto _ : state) benchmark::DoNotOptimize(::stat(path.c_str(), &st));
}
BENCHMARK(BM_StatAlone);

void BM_ExecuteShellCommandTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tessel::cmdutil::ExecuteShellCommand("true"));
}
// Wall time is used because the work is done in a child process, whose CPU time is not counted as
// this thread's.
BENCHMARK(BM_ExecuteShellCommandTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PosixSpawnWaitpidTrue(benchmark::State& state) {
  // posix_spawn takes an array of non-const char pointers, which string literals cannot convert
  // to, hence the writable arrays. The argument list must end with a null pointer.
  char sh[] = "/bin/sh";
  char c[] = "-c";
  char t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) break;
    // Each child is waited for before the next spawn, so the time covers its whole life and no
    // zombies pile up.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_PosixSpawnWaitpidTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
