// The test collection server. It listens on one address (port 0 picks a free port), and on every
// connection answers the link's opening exchanges (automatic name, key reset at any cipher level,
// time synchronisation), reads the agent's frames (transfer-key check, unhide or decipher, packs
// decoded and summarised by type), sends commands whose replies it matches by `Response`, and
// records all of it as JSON events. Fault switches and actions break the link on purpose.
//
// Threads: one listener; per connection one reader (frames in, events, replies to the opening
// exchanges) and one writer (every frame out, in order of due time, so a delayed reply delays
// nothing else). Any thread may call every public operation; waits end at once on Stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tessel/lang/constants.h"
#include "tests/collector/cipher.h"
#include "tests/collector/event_log.h"
#include "tests/collector/frame.h"
#include "tests/collector/pack_summary.h"

namespace collector {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  // The project the server serves: the access key minted from these (MintAccessKey).
  int64_t pcode = 5;
  Bytes key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string greeting{tessel::lang::LINK_GREETING};
  // The name the automatic-name reply gives; empty: the request's prefix, "-" and the connection
  // number.
  std::string auto_name;
  // An automatic-name request carries its cipher level only for 128 (its field is 0 at every other
  // level); this is the level assumed for a field of 0.
  int auto_name_level = 0;
  // Events kept in memory for Events and WaitFor; older ones are dropped (the sink and the
  // summary see all).
  size_t max_events = 20000;
  // Receives every event's JSON line, in order.
  std::function<void(const std::string&)> sink;
  // Sees the bytes at each layer, for scans of everything the agent sent: "frame" (a data
  // frame's payload as it arrived), "payload" (after unhiding or deciphering) and "batch" (a
  // batch's records after decompression). Called on the connection's reader thread.
  std::function<void(std::string_view layer, std::span<const uint8_t> bytes)> tap;
  // Sees every decoded pack, top-level or batch member, after its event was recorded. Called on
  // the connection's reader thread.
  std::function<void(const tessel::pack::Pack& pack, const Json& event)> on_pack;
  // The server's clock in ms since the epoch (event times, time replies before the skew);
  // the system clock when empty.
  std::function<int64_t()> clock;
};

// The fault switches and the time skew, each an integer set by name (booleans take 0 and 1).
struct SwitchInfo {
  const char* name;
  const char* help;
};
std::span<const SwitchInfo> Switches();

struct CommandOptions {
  uint8_t code = CODE_CYPHER;
  // The connection to send on; 0: the newest open one whose key exchange succeeded.
  int conn = 0;
};

class Collector {
 public:
  explicit Collector(Options options = {});
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Binds, listens and starts the listener; records a "listen" event. False with *err set when
  // the address cannot be bound.
  bool Start(std::string* err);
  // Closes every connection, joins every thread and ends every wait. Idempotent.
  void Stop();
  // The port bound by Start (the chosen one for port 0).
  int Port() const { return port_; }
  const Options& options() const { return options_; }

  // The recorded events (see EventLog).
  std::vector<Json> Events(size_t from = 0) const { return log_.Snapshot(from); }
  size_t EventCount() const { return log_.Count(); }
  std::optional<Json> WaitFor(const EventPredicate& match, std::chrono::milliseconds timeout,
                              size_t from = 0) const {
    return log_.WaitFor(match, timeout, from);
  }
  // The first event of that kind ("event" field) from index from on.
  std::optional<Json> WaitForEvent(std::string_view kind, std::chrono::milliseconds timeout,
                                   size_t from = 0) const;
  std::string Summary() const { return log_.Summary(); }

  // Sets a switch by its name (Switches()); records a "set" event. False with *err for an
  // unknown name. Turning refuse_connections on or off returns once the listening socket is
  // closed or open again.
  bool Set(std::string_view name, int64_t value, std::string* err = nullptr);
  int64_t Get(std::string_view name) const;

  // Actions on the open connections, or on the one numbered conn; each returns how many
  // connections it acted on and records a "fault" event for each.
  // A frame header announcing 8,388,609 payload bytes (one past the largest), nothing after it.
  int SendOversizedFrame(int conn = 0);
  // Half of a time reply (its header and 8 of its 16 payload bytes), then the connection closes.
  int CloseMidFrame(int conn = 0);
  // Closes the connections at once.
  int CloseConnections(int conn = 0);
  // Numbers of the connections still open, oldest first.
  std::vector<int> OpenConnections() const;

  // Sends a command: a parameter pack with Id id, a new request number and args (a JSON object of
  // texts, integers (Decimal values) and nested objects (maps)), framed with opts.code and
  // protected as that code says at the session's cipher level. Records a "command" event and
  // returns the request number; 0 with *err when there is no session or an argument has another
  // type.
  int64_t SendCommand(int32_t id, const Json& args, const CommandOptions& opts = {},
                      std::string* err = nullptr);
  // The "reply" event of a parameter pack whose Response is request.
  std::optional<Json> WaitReply(int64_t request, std::chrono::milliseconds timeout) const;

  struct Conn;

 private:
  enum Switch : size_t {
    kNoTimeReply,
    kTimeReplyDelayMs,
    kWrongTransferKey,
    kWrongPcode,
    kStopReading,
    kDropConnections,
    kRefuseConnections,
    kSkewMs,
    kSwitchCount
  };

  int64_t Now() const;
  Json Base(int conn, const char* kind) const;
  void Record(Json e) { log_.Record(std::move(e)); }
  void Error(int conn, const std::string& message, int code = -1);
  bool Flag(Switch s) const { return switches_[s].load() != 0; }

  bool Listen(std::string* err);
  void ListenLoop();
  void Accept();
  void Reap(bool all);
  void Wake();
  void SetListening(bool on);
  std::shared_ptr<Conn> FindConn(int conn, bool keyed) const;
  std::vector<std::shared_ptr<Conn>> Targets(int conn) const;

  void ReadLoop(const std::shared_ptr<Conn>& c);
  void WriteLoop(const std::shared_ptr<Conn>& c);
  void Handle(Conn& c, const Frame& f);
  void AutoName(Conn& c, const Frame& f);
  void KeyReset(Conn& c, const Frame& f);
  void TimeSync(Conn& c, const Frame& f);
  void Data(Conn& c, const Frame& f);
  void Shutdown(Conn& c, const std::string& reason);
  int32_t RandomInt();

  const Options options_;
  mutable EventLog log_;
  std::atomic<int64_t> switches_[kSwitchCount] = {};

  int port_ = 0;
  int listen_fd_ = -1;  // owned by the listener thread once it runs
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};
  std::thread listener_;
  // Whether the listener holds a listening socket; refuse_connections waits for it to follow.
  std::mutex listen_mu_;
  std::condition_variable listen_cv_;
  bool listening_ = false;  // GUARDED_BY(listen_mu_)

  mutable std::mutex conns_mu_;
  std::vector<std::shared_ptr<Conn>> conns_;  // GUARDED_BY(conns_mu_)
  int next_conn_ = 1;                         // GUARDED_BY(conns_mu_)

  // Wakes readers held by stop_reading when the switch clears or their connection closes.
  std::mutex read_gate_mu_;
  std::condition_variable read_gate_cv_;

  std::mutex pending_mu_;
  std::map<int64_t, int32_t> pending_;  // GUARDED_BY(pending_mu_): request -> command id
  std::atomic<int64_t> next_request_{1};
  std::atomic<int64_t> next_seq_{1};

  std::mutex rng_mu_;
  std::mt19937_64 rng_;  // GUARDED_BY(rng_mu_)
};

}  // namespace collector
