// Test support (header-only): a master or node agent of a container cluster on loopback. It reads
// 0xCAFE frames, keeps every map it received (in order, with the connection number), and answers
// each with its reply map, unless a fault switch says otherwise.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/lang/value/map_value.h"

namespace noctil::kube_test {

namespace val = tessel::value;

// kOtherMagic and kOversize answer with a bare header and no body; kSilence sends nothing and
// leaves the connection open, so the client waits for its own timeout.
enum class Fault { kNone, kOtherMagic, kOversize, kSilence };

class KubeStub {
 public:
  KubeStub() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at bind; getsockname then reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 8);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~KubeStub() {
    // An idle serving thread sees the flag within one 20 ms poll. Joining before the closes leaves
    // conns_ with no other user, so it needs no lock here.
    stop_ = true;
    thread_.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_fd_);
  }

  uint16_t port() const { return port_; }
  // The reply stays set for later frames until replaced. It is serialized after mu_ is released,
  // so don't modify the map once it is handed over.
  void SetReply(std::shared_ptr<val::MapValue> m) {
    std::lock_guard<std::mutex> g(mu_);
    reply_ = std::move(m);
  }
  // The fault for the next reply only.
  void SetFault(Fault f) {
    std::lock_guard<std::mutex> g(mu_);
    fault_ = f;
  }
  struct Received {
    int conn;
    std::shared_ptr<val::MapValue> map;
  };
  std::vector<Received> received() const {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }
  // Counts every map since construction, not just new ones; false means the timeout passed first.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return received_.size() >= n; });
  }

 private:
  void Serve() {
    std::vector<uint8_t> pending;
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (int fd : conns_) fds.push_back({fd, POLLIN, 0});
      // A timeout and a poll error both go back to the stop_ check.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          conns_.push_back(c);
          std::lock_guard<std::mutex> g(mu_);
          conn_numbers_[c] = ++next_conn_;  // a reused descriptor is a new connection
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (!ReadFrame(fds[i].fd)) {
          ::close(fds[i].fd);
          conns_.erase(std::find(conns_.begin(), conns_.end(), fds[i].fd));
          // The poll list is rebuilt each round, so sockets skipped here are still readable and
          // get reported again.
          break;
        }
      }
    }
  }
  // recv may return part of the data, hence the loop; end of stream and errors both give false,
  // which makes Serve close the connection.
  bool ReadExact(int fd, uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  bool ReadFrame(int fd) {
    uint8_t head[6];
    if (!ReadExact(fd, head, 6)) return false;
    // The length is big-endian after two magic bytes: 00 00 01 02 gives 258.
    const uint32_t len =
        uint32_t{head[2]} << 24 | uint32_t{head[3]} << 16 | uint32_t{head[4]} << 8 | head[5];
    std::vector<uint8_t> body(len);
    if (!ReadExact(fd, body.data(), len)) return false;
    tessel::io::DataInputX in(body);
    // A value of another type becomes a null map, which is still recorded and answered.
    auto map = std::dynamic_pointer_cast<val::MapValue>(val::ReadValue(in));
    Fault fault;
    std::shared_ptr<val::MapValue> reply;
    {
      // Recording the map and taking the fault and reply share one lock, so a test woken by
      // WaitForCount can set up the next answer without changing this one.
      std::lock_guard<std::mutex> g(mu_);
      received_.push_back(
          {conn_numbers_[fd] == 0 ? (conn_numbers_[fd] = ++next_conn_) : conn_numbers_[fd], map});
      fault = fault_;
      fault_ = Fault::kNone;
      reply = reply_;
      cv_.notify_all();
    }
    tessel::io::DataOutputX out;
    if (fault == Fault::kSilence) return true;
    if (fault == Fault::kOtherMagic) {
      out.WriteUShort(0xBEEF).WriteInt(0);
    } else if (fault == Fault::kOversize) {
      out.WriteUShort(0xCAFE).WriteInt(8388609);
    } else {
      tessel::io::DataOutputX b;
      val::WriteValue(b, reply ? *reply : *val::NewMapValue());
      out.WriteUShort(0xCAFE).WriteInt(static_cast<int32_t>(b.ToByteArray().size()));
      out.WriteBytes(b.ToByteArray());
    }
    const tessel::io::Bytes bytes = out.ToByteArray();
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> conns_;           // owned by the serving thread
  std::map<int, int> conn_numbers_;  // guarded by mu_
  // Incremented before use, so the first connection is 1 and 0 means not numbered yet.
  int next_conn_ = 0;                // guarded by mu_
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;        // guarded by mu_
  std::shared_ptr<val::MapValue> reply_;  // guarded by mu_
  Fault fault_ = Fault::kNone;            // guarded by mu_
  std::thread thread_;
};

}  // namespace noctil::kube_test
