// Test support for code that sends packs (header-only; no library code uses it).
//
//   data::testing::RecordingPackSink sink;
//   data::testing::ScopedProcessSink scope(sink);   // the process's operations put into sink
//   data::Send(std::move(pack));
//   auto items = sink.Items();   // queue, code, flush and the pack of each put, in order
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "noctild/agent/data/pack_sink.h"
#include "noctild/agent/data/send_modes.h"
#include "noctild/agent/secure/security_master.h"

namespace noctild::data::testing {

struct QueuedPack {
  int queue = 0;
  uint8_t code = 0;
  bool flush = false;
  std::shared_ptr<tessel::pack::Pack> pack;
};

// Records every put; refuses the puts it is told to refuse (the refused packs are gone, as at the
// link).
class RecordingPackSink final : public PackSink {
 public:
  bool Put(int queue, uint8_t code, tessel::pack::PackPtr pack, bool flush) override {
    std::lock_guard<std::mutex> g(mu_);
    ++puts_;
    if (refuse_all_ || (refuse_every_ > 0 && puts_ % refuse_every_ == 0)) {
      ++refused_;
      return false;
    }
    items_.push_back(QueuedPack{queue, code, flush, std::move(pack)});
    cv_.notify_all();
    return true;
  }

  std::vector<QueuedPack> Items() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_;
  }
  // The items so far, which leave the sink.
  std::vector<QueuedPack> Take() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<QueuedPack> out;
    out.swap(items_);
    return out;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }
  int64_t Refused() const {
    std::lock_guard<std::mutex> g(mu_);
    return refused_;
  }
  // Waits until at least n items are kept; false after the time-out.
  bool WaitForItems(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return items_.size() >= n; });
  }

  void RefuseAll(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    refuse_all_ = on;
  }
  // Refuses every n-th put (0: none).
  void RefuseEvery(int64_t n) {
    std::lock_guard<std::mutex> g(mu_);
    refuse_every_ = n;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<QueuedPack> items_;  // guarded by mu_
  int64_t puts_ = 0;               // guarded by mu_
  int64_t refused_ = 0;            // guarded by mu_
  bool refuse_all_ = false;        // guarded by mu_
  int64_t refuse_every_ = 0;       // guarded by mu_
};

// An identity source that answers one fixed identity.
inline IdentitySource FixedIdentity(int64_t pcode, int32_t oid, std::string oname) {
  auto id = std::make_shared<secure::Identity>();
  id->pcode = pcode;
  id->oid = oid;
  id->oname = std::move(oname);
  std::shared_ptr<const secure::Identity> fixed = id;
  return [fixed] { return fixed; };
}

// The process's send operations put into the given sink for the scope.
class ScopedProcessSink {
 public:
  explicit ScopedProcessSink(PackSink& sink) : saved_(ProcessSender().SetSink(sink)) {}
  ~ScopedProcessSink() { ProcessSender().SetSink(saved_); }
  ScopedProcessSink(const ScopedProcessSink&) = delete;
  ScopedProcessSink& operator=(const ScopedProcessSink&) = delete;

 private:
  PackSink& saved_;
};

}  // namespace noctild::data::testing
