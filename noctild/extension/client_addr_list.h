// ClientAddrList: the extension peers the intake has heard from, in order of first appearance,
// one entry per source port (only the port is compared; a second address on a known port is not
// remembered). Entries are never removed, so the list holds at most 65,536 entries. Requests back
// to extensions go to these peers.
//
// Threads and locks: readers call Add for every datagram; senders call Copy. A known port is
// answered from a bit set of all ports with one atomic load and no lock; `lock_` guards the list
// and is held only to append a new peer or to copy the list. A sender never takes the reader lock.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace noctild::extension {

// A peer's UDP address (IPv4 or IPv6).
struct PeerAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;

  // The port in host order (0 for an address of another family).
  uint16_t Port() const;
  // "127.0.0.1:6600", "[::1]:6600".
  std::string ToString() const;
};

class ClientAddrList {
 public:
  ClientAddrList() = default;
  ClientAddrList(const ClientAddrList&) = delete;
  ClientAddrList& operator=(const ClientAddrList&) = delete;

  // Appends the peer unless an entry with its port exists.
  void Add(const PeerAddress& peer);
  // The peers in order of first appearance.
  std::vector<PeerAddress> Copy() const;
  size_t Size() const;

 private:
  bool Known(uint16_t port) const;

  std::array<std::atomic<uint64_t>, 65536 / 64> ports_{};  // one bit per known port
  mutable std::mutex lock_;
  std::vector<PeerAddress> list_;  // GUARDED_BY(lock_)
};

}  // namespace noctild::extension
