// Where tracing announces the text behind a new text hash (the text dictionary's SendHashText:
// kind, CRC-32 of the text, text). Until the dictionary is in the tree, the process-wide sink is
// a stand-in that records the most recent announcements; swapping in the dictionary is one change
// in DefaultHashTextSink.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace noctild::trace {

class HashTextSink {
 public:
  virtual ~HashTextSink() = default;
  // Called from the intake thread and others at once; must not block.
  virtual void SendHashText(uint8_t kind, int32_t hash, std::string_view text) = 0;
};

struct HashText {
  uint8_t kind;
  int32_t hash;
  std::string text;
  bool operator==(const HashText&) const = default;
};

// Keeps the last `limit` announcements, oldest first.
class RecordingHashTextSink : public HashTextSink {
 public:
  explicit RecordingHashTextSink(size_t limit = 4096) : limit_(limit) {}
  void SendHashText(uint8_t kind, int32_t hash, std::string_view text) override {
    std::lock_guard<std::mutex> g(lock_);
    if (records_.size() >= limit_) records_.pop_front();
    records_.push_back(HashText{kind, hash, std::string(text)});
  }
  std::vector<HashText> Records() const {
    std::lock_guard<std::mutex> g(lock_);
    return {records_.begin(), records_.end()};
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    records_.clear();
  }

 private:
  const size_t limit_;
  mutable std::mutex lock_;
  std::deque<HashText> records_;  // guarded by lock_
};

// The process-wide sink: a RecordingHashTextSink stand-in for now. Created on first use, never
// destroyed.
HashTextSink& DefaultHashTextSink();

}  // namespace noctild::trace
