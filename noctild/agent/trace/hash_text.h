// Where tracing announces the text behind a new text hash (the text dictionary's SendHashText:
// kind, CRC-32 of the text, text). The process-wide sink is the text dictionary
// (noctild/agent/data); tests give a normaliser a RecordingHashTextSink of their own.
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

// The process-wide sink: an adapter onto the process's text dictionary (data::SendHashText).
// Created on first use, never destroyed.
HashTextSink& DefaultHashTextSink();

}  // namespace noctild::trace
