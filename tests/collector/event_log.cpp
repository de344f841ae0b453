/*
 * Keeps a bounded history of events and running tallies behind one mutex. Record counts an event,
 * hands its line to the sink, appends it and wakes the waiters; Snapshot and WaitFor read the
 * deque, and Summary formats the tallies. Positions are absolute: first_ advances as old events
 * are dropped, so a number taken from Count still marks the same place later. Tallies are made at
 * recording time, so dropping an event does not lower them.
 */
#include "tests/collector/event_log.h"

namespace collector {
namespace {

std::string Counts(const std::map<std::string, int64_t>& by_name) {
  if (by_name.empty()) return "none yet";
  int64_t total = 0;
  std::string parts;
  for (const auto& [name, n] : by_name) {
    total += n;
    parts += (parts.empty() ? "" : ", ") + name + " " + std::to_string(n);
  }
  return std::to_string(total) + " (" + parts + ")";
}

std::string Number(int64_t n) {
  return n == 0 ? "none yet" : std::to_string(n);
}

}  // namespace

std::string EventLog::Line(const Json& event) {
  // Indent -1 keeps the object on one line, and the replace handler puts U+FFFD for invalid UTF-8,
  // where the default handler would throw.
  return event.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void EventLog::Record(Json event) {
  std::lock_guard<std::mutex> g(mu_);
  // Tallying and the sink come before the push, which moves the event away.
  Tally(event);
  if (sink_) sink_(Line(event));
  events_.push_back(std::move(event));
  // With max_kept_ 2, the third event drops the first and sets first_ to 1, so Count still gives 1
  // + 2 = 3.
  while (events_.size() > max_kept_) {
    events_.pop_front();
    ++first_;
  }
  cv_.notify_all();
}

size_t EventLog::Count() const {
  std::lock_guard<std::mutex> g(mu_);
  return first_ + events_.size();
}

std::vector<Json> EventLog::Snapshot(size_t from) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Json> out;
  // Turns the absolute index into a deque position: from 5 with first_ 3 starts at events_[2], and
  // a from that was already dropped starts at the oldest kept event.
  for (size_t i = from > first_ ? from - first_ : 0; i < events_.size(); ++i) {
    out.push_back(events_[i]);
  }
  return out;
}

std::optional<Json> EventLog::WaitFor(const EventPredicate& match,
                                      std::chrono::milliseconds timeout, size_t from) const {
  // Fixed once, so wake-ups for events that do not match cannot stretch the total wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lk(mu_);
  size_t next = from;  // the first index not looked at yet
  for (;;) {
    for (size_t i = next > first_ ? next - first_ : 0; i < events_.size(); ++i) {
      if (match(events_[i])) return events_[i];
    }
    next = first_ + events_.size();
    // Checked after the scan, so a match that is already kept is still found on a closed log.
    if (closed_) return std::nullopt;
    // The wait releases mu_, so events can arrive just as the deadline passes; a time-out gives up
    // only if the total is unchanged, else the new events are scanned first.
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout &&
        first_ + events_.size() == next) {
      return std::nullopt;
    }
  }
}

void EventLog::Close() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  cv_.notify_all();
}

// REQUIRES: mu_ held, and e a JSON object, because value throws on other JSON types.
void EventLog::Tally(const Json& e) {
  const std::string kind = e.value("event", "");
  auto& t = tallies_;
  // Packs and batch members differ only in the per-name map; both add to the same transaction,
  // step, counter and boot totals.
  const auto pack = [&](std::map<std::string, int64_t>& by_name) {
    const std::string name = e.value("name", "");
    ++by_name[name];
    if (e.value("type", 0) == tessel::pack::PACK_PROFILE) {
      ++t.transactions;
      t.steps += e.value("steps", int64_t{0});
    } else if (e.value("type", 0) == tessel::pack::PACK_COUNTER_1) {
      ++t.counters;
    } else if (e.value("type", 0) == tessel::pack::PACK_PARAMETER && e.value("id", 0) == 2 &&
               e.value("response", int64_t{0}) == 0 && e.contains("params") &&
               e["params"].is_object()) {
      // The agent's boot information (parameter id 2 that answers no command).
      ++t.boot_infos;
      const Json& params = e["params"];
      const auto text = [&](const char* key) {
        auto it = params.find(key);
        return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      t.boot_info =
          "noctil.version " + text("noctil.version") + ", os.productname " + text("os.productname");
    }
  };
  // A key reset whose ok is false or absent matches no branch and is not counted, though Record
  // still keeps it.
  if (kind == "connect") {
    ++t.connections;
  } else if (kind == "key_reset" && e.value("ok", false)) {
    ++t.key_exchanges;
  } else if (kind == "time") {
    ++t.time_syncs;
  } else if (kind == "pack") {
    pack(t.packs);
  } else if (kind == "member") {
    pack(t.members);
  } else if (kind == "text") {
    ++t.texts;
  } else if (kind == "command") {
    ++t.commands;
  } else if (kind == "reply") {
    ++t.replies;
  } else if (kind == "error") {
    ++t.errors;
  }
}

std::string EventLog::Summary() const {
  std::lock_guard<std::mutex> g(mu_);
  const auto& t = tallies_;
  std::string s;
  s += "connections: " + Number(t.connections) + "\n";
  s += "key exchanges: " + Number(t.key_exchanges) + "\n";
  s += "time syncs: " + Number(t.time_syncs) + "\n";
  s += "boot information: " + Number(t.boot_infos);
  if (t.boot_infos > 0) s += " (" + t.boot_info + ")";
  s += "\n";
  s += "packs: " + Counts(t.packs) + "\n";
  s += "batch members: " + Counts(t.members) + "\n";
  s += "transactions: " + Number(t.transactions);
  if (t.transactions > 0) s += " (" + std::to_string(t.steps) + " steps)";
  s += "\n";
  s += "counters: " + Number(t.counters) + "\n";
  s += "texts: " + Number(t.texts) + "\n";
  s += "commands: " + Number(t.commands);
  if (t.commands > 0) s += " (" + std::to_string(t.replies) + " answered)";
  s += "\n";
  s += "errors: " + Number(t.errors) + "\n";
  return s;
}

}  // namespace collector
