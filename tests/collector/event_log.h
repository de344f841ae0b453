// The server's record: every event as one JSON object, kept in memory (the newest max_kept) for
// in-process readers and written as one line each to an optional sink, plus the tallies behind
// the summary for people. Safe for any number of threads; waits end at once on Close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/collector/pack_summary.h"

namespace collector {

using EventPredicate = std::function<bool(const Json&)>;

class EventLog {
 public:
  explicit EventLog(size_t max_kept) : max_kept_(max_kept) {}

  // Receives each event's line (without a line end) in recording order, under the log's lock.
  // REQUIRES: set before the first Record.
  void SetSink(std::function<void(const std::string&)> sink) { sink_ = std::move(sink); }

  void Record(Json event);
  // Events recorded so far, dropped ones included: the index the next event will have.
  size_t Count() const;
  // The kept events from index from on (older ones may have been dropped).
  std::vector<Json> Snapshot(size_t from = 0) const;
  // The first kept event from index from on that matches, waiting up to timeout for it;
  // nullopt after the time-out or Close. The predicate sees each event at most once, and none
  // that was dropped before it looked (count totals with the summary instead). It runs under
  // the log's lock, like the sink: neither may call back into the log or the server.
  std::optional<Json> WaitFor(const EventPredicate& match, std::chrono::milliseconds timeout,
                              size_t from = 0) const;
  void Close();

  // Counts for people: connections, key exchanges, time syncs, boot information (with the
  // version and system of the last), packs and batch members per type, transactions and steps,
  // counters, texts, commands and replies, errors; "none yet" where nothing arrived.
  std::string Summary() const;

  // One event as its line.
  static std::string Line(const Json& event);

 private:
  void Tally(const Json& e);

  const size_t max_kept_;
  std::function<void(const std::string&)> sink_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Json> events_;  // GUARDED_BY(mu_)
  size_t first_ = 0;         // index of events_.front()
  bool closed_ = false;

  struct Tallies {
    int64_t connections = 0, key_exchanges = 0, time_syncs = 0, transactions = 0, steps = 0,
            counters = 0, texts = 0, commands = 0, replies = 0, errors = 0, boot_infos = 0;
    std::string boot_info;  // the last boot information's version and system
    std::map<std::string, int64_t> packs, members;
  } tallies_;  // GUARDED_BY(mu_)
};

}  // namespace collector
