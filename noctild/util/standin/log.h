// Stand-in for the agent's message-coded log until it is in the tree: "[code] text" lines on the
// standard error stream, without cool-down. Tests capture the lines of a scope. Calls go through
// Println only, so replacing this file with the real log is one change per call site.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace noctild::standin {

void Println(std::string_view code, std::string_view text);

// Collects every line written while it lives (from any thread), instead of printing them.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "[code] text" lines in the order written.
  std::vector<std::string> Lines() const;
  // Whether a line of this code was written.
  bool Has(std::string_view code) const;
};

}  // namespace noctild::standin
