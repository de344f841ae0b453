// The bookkeeping of the intake benchmark (bench/agent_intake.cpp): the record's transaction ids,
// salted per replay round so that every replay is new traffic, the tally of the ids that reached
// the collection server, and the wait for a step's transactions.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "tessel/lang/pack/udp/message_format.h"

namespace agent_intake {

// Every message's transaction id in replay round r is XORed with SaltOf(r); round 0 is the record
// as it was recorded. Distinct rounds give distinct salts (the multiplier is odd).
inline uint64_t SaltOf(uint64_t round) {
  return round * 0x9E3779B97F4A7C15ull;
}

// Calls each(offset) for every whole message header of a datagram, in order; a header whose
// length is negative or runs past the datagram ends the walk after it was visited.
template <class Each>
void ForEachMessage(const std::string& d, Each each) {
  namespace udp = tessel::udp;
  size_t pos = 0;
  while (pos + udp::UDP_MESSAGE_MIN_SIZE <= d.size()) {
    each(pos);
    const auto* p = reinterpret_cast<const unsigned char*>(d.data() + pos + 5);
    const int32_t len =
        static_cast<int32_t>((uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
    if (len < 0) return;
    pos += udp::UDP_PACKET_HEADER_SIZE + static_cast<size_t>(len);
  }
}

// XORs every message's transaction id with salt (twice with one salt restores the datagram).
inline void Resalt(std::string& d, uint64_t salt) {
  ForEachMessage(d, [&](size_t pos) {
    for (int i = 0; i < 8; ++i) {
      d[pos + 9 + i] = static_cast<char>(d[pos + 9 + i] ^ static_cast<char>(salt >> (56 - 8 * i)));
    }
  });
}

// The transaction id of every start message of the record, in order.
inline std::vector<int64_t> StartTxids(const std::vector<std::string>& record) {
  std::vector<int64_t> out;
  for (const std::string& d : record) {
    ForEachMessage(d, [&](size_t pos) {
      const auto type = static_cast<uint8_t>(d[pos]);
      if (type != tessel::udp::TX_START && type != tessel::udp::TX_START_END) return;
      uint64_t id = 0;
      for (int i = 0; i < 8; ++i) id = (id << 8) | static_cast<uint8_t>(d[pos + 9 + i]);
      out.push_back(static_cast<int64_t>(id));
    });
  }
  return out;
}

// The transaction ids that arrived at the server, each counted once however often its profile
// came. Any thread.
class Tally {
 public:
  void Arrived(int64_t txid) {
    std::lock_guard<std::mutex> g(mu_);
    seen_.insert(txid);
  }
  int64_t Distinct() const {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int64_t>(seen_.size());
  }
  // Of the record's transactions (txids, as recorded) replayed in rounds first+1 .. last, those
  // that have not arrived.
  int64_t Missing(const std::vector<int64_t>& txids, uint64_t first, uint64_t last) const {
    std::lock_guard<std::mutex> g(mu_);
    int64_t missing = 0;
    for (uint64_t r = first + 1; r <= last; ++r) {
      const uint64_t salt = SaltOf(r);
      for (int64_t id : txids) {
        missing += seen_.count(static_cast<int64_t>(static_cast<uint64_t>(id) ^ salt)) == 0;
      }
    }
    return missing;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_set<int64_t> seen_;
};

// The longest the agent may hold a finished transaction while it is idle: its profile batch
// closes profile_zip_max_wait_time (1 s) after its last profile and goes out unflushed, so it
// reaches the server with the next flushed frame, at the latest the next counter pack (every
// 5 s). A step's wait gives up only after this long without progress.
inline constexpr std::chrono::milliseconds kQuiet{8000};
// A step's wait ends after this long in any case.
inline constexpr std::chrono::milliseconds kSettleLimit{60000};

// Waits until missing() is 0, or it did not fall for `quiet`, or `limit` passed; returns the last
// missing(). now() gives a std::chrono::steady_clock-like time point, pause() lets time pass.
template <class Missing, class Now, class Pause>
int64_t Settle(Missing missing, Now now, Pause pause, std::chrono::milliseconds quiet = kQuiet,
               std::chrono::milliseconds limit = kSettleLimit) {
  const auto begin = now();
  auto last_progress = begin;
  int64_t left = missing();
  while (left > 0 && now() - begin < limit && now() - last_progress < quiet) {
    pause();
    const int64_t m = missing();
    if (m < left) last_progress = now();
    left = m;
  }
  return left;
}

}  // namespace agent_intake
