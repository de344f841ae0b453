// Test helper (header only): PHP scripts written into the test's temporary directory under a name
// of this process's own (ctest runs test processes side by side) and removed when the process
// exits.
#ifndef PHP_NOCTIL_TESTS_TEMP_SCRIPT_H_
#define PHP_NOCTIL_TESTS_TEMP_SCRIPT_H_

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace php_noctil::testing {

// Writes "<?php\n" + body to <temp>/<name>_<pid>.php and returns the path.
inline std::string WriteTempScript(const std::string& name, const std::string& body) {
  struct Written {
    std::mutex mu;
    std::vector<std::string> paths;
    ~Written() {
      for (const std::string& path : paths) unlink(path.c_str());
    }
  };
  static Written written;
  const std::string path =
      ::testing::TempDir() + "/" + name + "_" + std::to_string(getpid()) + ".php";
  std::ofstream(path) << "<?php\n" << body;
  std::lock_guard<std::mutex> g(written.mu);
  written.paths.push_back(path);
  return path;
}

}  // namespace php_noctil::testing

#endif  // PHP_NOCTIL_TESTS_TEMP_SCRIPT_H_
