// StatRemoteIp and StatUserAgent: request counts by client address and by user-agent hash in the
// current statistics window, fed by the end-of-transaction worker. Each table is the pack it will
// send: at the window's end the pack is detached and sent, and a new empty one takes its place.
// New keys are ignored once a table holds its bound (10000 addresses, 500 user agents).
//
// Threads: the profile worker counts, the window sender sends or clears. `lock_` guards the
// current pack; Send swaps it under the lock and sends the detached pack after releasing it.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

#include "noctild/agent/stat/stat_common.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/lang/pack/stat_remote_ip_pack.h"
#include "tessel/lang/pack/stat_user_agent_pack.h"

namespace noctild::stat {

// Pack: a count-table pack whose table is the member `Table`.
template <class Pack, std::unique_ptr<tessel::hmap::IntIntLinkedMap> Pack::*Table>
class CountStat {
 public:
  CountStat(const CountStat&) = delete;
  CountStat& operator=(const CountStat&) = delete;

  // The pack of the window with Time = window_time, a new empty pack taking its place; nothing
  // when no key was counted. A failure is logged under the table's code (the counts are lost).
  void Send(int64_t window_time) {
    try {
      auto detached = std::make_unique<Pack>();  // made before the lock
      {
        std::lock_guard<std::mutex> g(lock_);
        if ((pack_.get()->*Table)->Size() == 0) return;
        pack_.swap(detached);
      }
      detached->SetTime(window_time);
      env_.sender->Send(std::move(detached));
    } catch (...) {
      logutil::Println(send_code_, send_text_, std::current_exception());
    }
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    (pack_.get()->*Table)->Clear();
  }
  int64_t Size() const {
    std::lock_guard<std::mutex> g(lock_);
    return (pack_.get()->*Table)->Size();
  }

 protected:
  CountStat(StatEnv env, std::string_view send_code, std::string_view send_text)
      : env_(env), send_code_(send_code), send_text_(send_text), pack_(std::make_unique<Pack>()) {}
  ~CountStat() = default;

  // One more of key; 0 is ignored, a new key at the bound too.
  void Inc(int32_t key) {
    if (key == 0) return;
    std::lock_guard<std::mutex> g(lock_);
    (pack_.get()->*Table)->AddNoOver(key, 1);
  }

 private:
  const StatEnv env_;
  const std::string_view send_code_;
  const std::string_view send_text_;
  mutable std::mutex lock_;
  std::unique_ptr<Pack> pack_;  // guarded by lock_; never null
};

class StatRemoteIp final
    : public CountStat<tessel::pack::StatRemoteIpPack, &tessel::pack::StatRemoteIpPack::IpTable> {
 public:
  // Send failures are logged NC517.
  explicit StatRemoteIp(StatEnv env) : CountStat(env, "NC517", "StatRemoteIp.Send Error") {}
  // One request from the IPv4 address (first octet in the high byte); 0 is ignored.
  void IncRemoteIp(int32_t ip) { Inc(ip); }
};

class StatUserAgent final : public CountStat<tessel::pack::StatUserAgentPack,
                                             &tessel::pack::StatUserAgentPack::UserAgents> {
 public:
  // Send failures are logged NC518.
  explicit StatUserAgent(StatEnv env) : CountStat(env, "NC518", "StatUserAgent.Send Error") {}
  // One request with that user-agent hash; 0 is ignored.
  void IncUserAgent(int32_t user_agent) { Inc(user_agent); }
};

}  // namespace noctild::stat
