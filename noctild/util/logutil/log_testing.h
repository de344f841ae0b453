// Test support for the log (header-only; no library code uses it).
//
//   logutil::testing::FakeClock clock;                 // all three clocks, set by the test
//   logutil::testing::ScopedLogger log(dir, &clock);   // the process logger for this scope
//   ... code under test logs ...
//   EXPECT_EQ(log.Count("NC214-01"), 1);
//
// ScopedLogger replaces the process logger (what GetLogger and the call forms use) with one that
// writes under `dir` (dir/logs/...), with the given clock, and captures every line. The test must
// end the threads that log before the scope ends. LogCapture alone captures the lines of whatever
// logger is in effect.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "noctild/util/logutil/logger.h"

namespace noctild::logutil::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t now = 1767776102000)  // 2026-01-07 09:15:02 UTC
      : now_(now), wall_(now), mono_(1000000) {}
  int64_t Now() const override { return now_.load(); }
  int64_t Wall() const override { return wall_.load(); }
  int64_t Monotonic() const override { return mono_.load(); }
  // Moves all three clocks.
  void Advance(int64_t ms) {
    now_ += ms;
    wall_ += ms;
    mono_ += ms;
  }
  void SetNow(int64_t ms) { now_ = ms; }
  void SetWall(int64_t ms) { wall_ = ms; }
  void SetMonotonic(int64_t ms) { mono_ = ms; }

 private:
  std::atomic<int64_t> now_, wall_, mono_;
};

class LogCapture final : public LineSink {
 public:
  explicit LogCapture(Logger& logger = GetLogger()) : logger_(logger) { logger_.AddSink(this); }
  ~LogCapture() override { logger_.RemoveSink(this); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void OnLine(std::string_view line) override {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(line);
  }
  // Every line so far, as "[code] text".
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Lines whose code is `code` (also inside the colour escapes of an error line).
  std::vector<std::string> WithCode(std::string_view code) const {
    std::vector<std::string> out;
    const std::string tag = "[" + std::string(code) + "]";
    std::lock_guard<std::mutex> g(mu_);
    for (const std::string& l : lines_) {
      std::string_view v = l;
      if (v.starts_with("\033[31m")) v.remove_prefix(5);
      if (v.starts_with(tag)) out.push_back(l);
    }
    return out;
  }
  size_t Count(std::string_view code) const { return WithCode(code).size(); }
  bool Has(std::string_view code) const { return Count(code) > 0; }
  // True when some line contains the text.
  bool Contains(std::string_view text) const {
    std::lock_guard<std::mutex> g(mu_);
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }

 private:
  Logger& logger_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ScopedLogger {
 public:
  explicit ScopedLogger(std::string home, const Clock* clock = nullptr)
      : logger_(std::make_unique<Logger>(LoggerOptions{std::move(home), clock, true})),
        capture_(*logger_) {
    previous_ = internal::Install(logger_.get());
  }
  ~ScopedLogger() { internal::Install(previous_); }
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

  Logger& logger() { return *logger_; }
  const LogCapture& capture() const { return capture_; }
  std::vector<std::string> Lines() const { return capture_.Lines(); }
  std::vector<std::string> WithCode(std::string_view code) const { return capture_.WithCode(code); }
  size_t Count(std::string_view code) const { return capture_.Count(code); }
  bool Has(std::string_view code) const { return capture_.Has(code); }
  bool Contains(std::string_view text) const { return capture_.Contains(text); }
  void Clear() { capture_.Clear(); }

 private:
  std::unique_ptr<Logger> logger_;
  LogCapture capture_;
  Logger* previous_ = nullptr;
};

}  // namespace noctild::logutil::testing
