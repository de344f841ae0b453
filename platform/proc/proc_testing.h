// Test support (header-only): a proc tree of fake processes in a temporary directory, for the
// process reader and the readings built on it.
//
//   platform::proc::testing::ProcTree tree;           // btime 1700000000
//   tree.Add({.pid = 42, .comm = "php-fpm", .utime = 300, .rss_pages = 10});
//   platform::proc::ProcessReader reader(tree.root(), 100);
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "tessel/testutil/temp_dir.h"

namespace platform::proc::testing {

struct FakeProcess {
  int32_t pid = 0;
  std::string comm = "proc";
  int32_t ppid = 1;
  uint64_t utime = 0;  // ticks
  uint64_t stime = 0;  // ticks
  uint64_t start_ticks = 0;
  int64_t rss_pages = 0;
  std::string cmdline = "/usr/bin/proc";  // "" = a kernel thread; arguments split at blanks
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
  bool with_io = true;
};

class ProcTree {
 public:
  explicit ProcTree(int64_t btime = 1700000000, uint64_t mem_total_kib = 16 * 1024 * 1024) {
    tessel::testutil::WriteTextFile(dir_.File("stat"), "cpu  100 20 30 400 5 6 7 8 9 10\nbtime " +
                                                           std::to_string(btime) + "\n");
    tessel::testutil::WriteTextFile(dir_.File("meminfo"),
                                    "MemTotal:       " + std::to_string(mem_total_kib) + " kB\n");
  }

  const std::string& root() const { return dir_.path(); }

  // Writes (or rewrites) the process's files.
  void Add(const FakeProcess& p) {
    const std::string d = dir_.File(std::to_string(p.pid));
    std::filesystem::create_directories(d);
    std::string stat = std::to_string(p.pid) + " (" + p.comm + ") S " + std::to_string(p.ppid);
    // Fields 5 to 13, then utime (14), stime (15), 16 to 21, starttime (22), then a few more.
    stat += " 1 1 0 -1 4194560 100 0 0 0 ";
    stat += std::to_string(p.utime) + " " + std::to_string(p.stime);
    stat += " 0 0 20 0 1 0 " + std::to_string(p.start_ticks) + " 1000000 " +
            std::to_string(p.rss_pages) + " 18446744073709551615\n";
    tessel::testutil::WriteTextFile(d + "/stat", stat);
    tessel::testutil::WriteTextFile(d + "/statm",
                                    "1000 " + std::to_string(p.rss_pages) + " 10 1 0 50 0\n");
    std::string cmd = p.cmdline;
    for (char& c : cmd) {
      if (c == ' ') c = '\0';
    }
    if (!cmd.empty()) cmd += '\0';
    tessel::testutil::WriteTextFile(d + "/cmdline", cmd);
    if (p.with_io) {
      tessel::testutil::WriteTextFile(
          d + "/io", "rchar: 1\nwchar: 2\nread_bytes: " + std::to_string(p.read_bytes) +
                         "\nwrite_bytes: " + std::to_string(p.write_bytes) + "\n");
    }
  }
  void Remove(int32_t pid) { std::filesystem::remove_all(dir_.File(std::to_string(pid))); }

 private:
  tessel::testutil::TempDir dir_;
};

}  // namespace platform::proc::testing
