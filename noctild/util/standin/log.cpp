#include "noctild/util/standin/log.h"

#include <cstdio>
#include <mutex>

namespace noctild::standin {
namespace {

struct Sink {
  std::mutex lock;
  int captures = 0;                // guarded by lock
  std::vector<std::string> lines;  // guarded by lock
};

Sink& GetSink() {
  static Sink* const sink = new Sink;  // leaked: threads may log until the process ends
  return *sink;
}

}  // namespace

void Println(std::string_view code, std::string_view text) {
  std::string line;
  line.reserve(code.size() + text.size() + 3);
  line.append("[").append(code).append("] ").append(text);
  Sink& s = GetSink();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.captures > 0) {
    s.lines.push_back(std::move(line));
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

LogCapture::LogCapture() {
  Sink& s = GetSink();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.captures++ == 0) s.lines.clear();
}

LogCapture::~LogCapture() {
  Sink& s = GetSink();
  std::lock_guard<std::mutex> hold(s.lock);
  --s.captures;
}

std::vector<std::string> LogCapture::Lines() const {
  Sink& s = GetSink();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.lines;
}

bool LogCapture::Has(std::string_view code) const {
  const std::string prefix = "[" + std::string(code) + "]";
  for (const std::string& line : Lines()) {
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

}  // namespace noctild::standin
