// Test support for the intake (header-only; no library code uses it): recording stand-ins of the
// services the intake hands its messages to, writing every call in order into one Journal.
//
//   extension::testing::RecordingServices rec;
//   extension::MessageDispatcher dispatcher(rec.services());
//   ... datagrams ...
//   rec.journal.WaitForLines(3);
//   EXPECT_EQ(rec.journal.Lines(), (Lines{"TxPut 1 7", "Park 4 7", "AddTxid 7"}));
//
// Lines: "TxPut <type> <txid>", "Park <type> <txid>", "AddTxid <txid>", "Control <type> <len>".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "noctild/extension/intake_services.h"
#include "noctild/extension/udp_session.h"
#include "tessel/lang/pack/udp/message_format.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"
#include "tessel/testutil/udp_message.h"

namespace noctild::extension::testing {

using Lines = std::vector<std::string>;

class Journal {
 public:
  // Called with every line as it is written (the intake host prints them).
  explicit Journal(std::function<void(const std::string&)> on_line = nullptr)
      : on_line_(std::move(on_line)) {}

  void Write(std::string line) {
    if (on_line_) on_line_(line);
    {
      std::lock_guard g(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  size_t Size() const {
    std::lock_guard g(mu_);
    return lines_.size();
  }
  // Waits until at least n lines were written; false when timeout passed first.
  bool WaitForLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return lines_.size() >= n; });
  }
  void Clear() {
    std::lock_guard g(mu_);
    lines_.clear();
  }

 private:
  const std::function<void(const std::string&)> on_line_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Tracing: a start makes its transaction live and an end ends it; a combined start-and-end
// leaves nothing live. Optionally raises for one message type (a handler's failure).
class RecordingTracing final : public Tracing {
 public:
  explicit RecordingTracing(Journal& journal) : journal_(journal) {}

  void TxPut(const tessel::udp::UdpPack& m) override {
    journal_.Write("TxPut " + std::to_string(m.GetPackType()) + " " + std::to_string(m.Txid));
    if (m.GetPackType() == fail_type_.load()) throw std::runtime_error("handler failed");
    std::lock_guard g(mu_);
    if (m.GetPackType() == tessel::udp::TX_START) live_.insert(m.Txid);
    if (m.GetPackType() == tessel::udp::TX_END) live_.erase(m.Txid);
  }
  bool ContainsTxid(int64_t txid) override {
    std::lock_guard g(mu_);
    return live_.count(txid) > 0;
  }
  void SetLive(int64_t txid) {
    std::lock_guard g(mu_);
    live_.insert(txid);
  }
  // TxPut of this type raises after recording (-1: none).
  void FailType(int type) { fail_type_ = type; }

 private:
  Journal& journal_;
  std::atomic<int> fail_type_{-1};
  std::mutex mu_;
  std::set<int64_t> live_;  // GUARDED_BY(mu_)
};

// The out-of-order buffer: keeps the parked packs per txid; Replay stands in for the replay
// thread (parked messages in arrival order, the end last).
class RecordingMissingBuffer final : public MissingBuffer {
 public:
  explicit RecordingMissingBuffer(Journal& journal) : journal_(journal) {}

  bool ContainsTxid(int64_t txid) override {
    if (held_.load() == 0) return false;
    std::lock_guard g(mu_);
    return parked_.count(txid) > 0;
  }
  void Add(int64_t txid, tessel::udp::UdpPackPtr m) override {
    journal_.Write("Park " + std::to_string(m->GetPackType()) + " " + std::to_string(txid));
    std::lock_guard g(mu_);
    parked_[txid].push_back(std::move(m));
    held_ = static_cast<int64_t>(parked_.size());
  }
  tessel::udp::UdpPackPtr AddIfHeld(int64_t txid, tessel::udp::UdpPackPtr m) override {
    if (!ContainsTxid(txid)) return m;
    Add(txid, std::move(m));
    return nullptr;
  }
  // Not journalled: the start's own TxPut line follows it.
  void Hold(int64_t txid) override {
    std::lock_guard g(mu_);
    held_txids_.insert(txid);
  }
  void AddTxid(int64_t txid) override { journal_.Write("AddTxid " + std::to_string(txid)); }
  bool WasHeld(int64_t txid) const {
    std::lock_guard g(mu_);
    return held_txids_.count(txid) > 0;
  }

  // Applies txid's parked messages to tracing, the end last, and forgets them.
  void Replay(int64_t txid, Tracing& tracing) {
    std::vector<tessel::udp::UdpPackPtr> packs;
    {
      std::lock_guard g(mu_);
      auto it = parked_.find(txid);
      if (it == parked_.end()) return;
      packs = std::move(it->second);
      parked_.erase(it);
      held_ = static_cast<int64_t>(parked_.size());
    }
    tessel::udp::UdpPackPtr end;
    for (tessel::udp::UdpPackPtr& p : packs) {
      if (p->GetPackType() == tessel::udp::TX_END) {
        end = std::move(p);
      } else {
        tracing.TxPut(*p);
      }
    }
    if (end) tracing.TxPut(*end);
  }
  size_t ParkedTransactions() const {
    std::lock_guard g(mu_);
    return parked_.size();
  }

 private:
  Journal& journal_;
  std::atomic<int64_t> held_{0};
  mutable std::mutex mu_;
  std::map<int64_t, std::vector<tessel::udp::UdpPackPtr>> parked_;  // GUARDED_BY(mu_)
  std::set<int64_t> held_txids_;                                    // GUARDED_BY(mu_)
};

class RecordingControl final : public ControlHandler {
 public:
  explicit RecordingControl(Journal& journal) : journal_(journal) {}
  void Handle(const tessel::udp::UdpData& m) override {
    journal_.Write("Control " + std::to_string(m.Type) + " " + std::to_string(m.Len));
  }

 private:
  Journal& journal_;
};

// The three stand-ins over one journal, as the services of an intake.
struct RecordingServices {
  explicit RecordingServices(std::function<void(const std::string&)> on_line = nullptr)
      : journal(std::move(on_line)) {}
  IntakeServices services() { return IntakeServices{&tracing, &missing, &control}; }

  Journal journal;
  RecordingTracing tracing{journal};
  RecordingMissingBuffer missing{journal};
  RecordingControl control{journal};
};

// A message of the type as the extension writes it: version 10110, the txid, empty fields.
inline std::vector<uint8_t> Message(uint8_t type, int64_t txid) {
  tessel::udp::UdpPackPtr pack = tessel::udp::CreatePack(type, 10110);
  pack->Txid = txid;
  return tessel::testutil::UdpMessage(*pack);
}

// Messages back to back in one datagram.
inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> messages) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>& m : messages) out.insert(out.end(), m.begin(), m.end());
  return out;
}

// An IPv4 UDP socket bound to addr:port (port 0: any free one), for sending to the intake.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(const char* addr = "127.0.0.1", uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackSocket() { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }
  // The next datagram sent to this socket, waiting up to timeout_ms; none after it.
  std::optional<std::string> Recv(int timeout_ms = 5000) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // This socket's address, as the intake remembers a peer.
  PeerAddress Address() const {
    PeerAddress a;
    a.len = sizeof(a.addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a.addr), &a.len);
    return a;
  }
  // Sends one datagram to 127.0.0.1:port; whether it went out whole.
  bool SendTo(uint16_t port, const std::vector<uint8_t>& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof(to)) == static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  uint16_t port_ = 0;
};

// A loopback port that was free a moment ago.
inline uint16_t FreePort() {
  LoopbackSocket s;
  return s.port();
}

// Opener intervals of a few milliseconds, so tests see a reopen at once. A port that another
// process took since FreePort ends nothing: the failure is printed and the opener tries again.
inline UdpSessionOptions FastOpener() {
  UdpSessionOptions o;
  o.retry_ms = 5;
  o.recheck_ms = 5;
  o.wait_poll_ms = 5;
  o.exit = [](int status) { std::fprintf(stderr, "udp port in use (exit status %d)\n", status); };
  return o;
}

// WaitForConnection, given up after 20 s so a socket that never reopens fails the test instead
// of hanging it.
inline bool WaitOpen(UdpSession& session) {
  std::stop_source give_up;
  std::jthread timer([&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait_for(lk, stop, std::chrono::seconds(20), [] { return false; });
    give_up.request_stop();
  });
  return session.WaitForConnection(give_up.get_token());
}

}  // namespace noctild::extension::testing
