/*
 * Turns socket addresses into ports and text, and keeps the peer list beside a bit set that lets
 * Add return for a known port without locking.
 */
#include "noctild/extension/client_addr_list.h"

#include <arpa/inet.h>

namespace noctild::extension {

uint16_t PeerAddress::Port() const {
  if (addr.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  }
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return 0;
}

std::string PeerAddress::ToString() const {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(Port());
  }
  if (addr.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, text, sizeof(text));
    return "[" + std::string(text) + "]:" + std::to_string(Port());
  }
  return "?";
}

bool ClientAddrList::Known(uint16_t port) const {
  // Port 6600 is bit 8 of word 103, since 103 * 64 + 8 = 6600.
  return (ports_[port / 64].load(std::memory_order_acquire) >> (port % 64)) & 1;
}

void ClientAddrList::Add(const PeerAddress& peer) {
  const uint16_t port = peer.Port();
  if (Known(port)) return;
  std::lock_guard lk(lock_);
  // Another thread may have added the port between the first check and the lock; without this it
  // would be listed twice.
  if (Known(port)) return;
  list_.push_back(peer);
  // Set after the append, so a port that reads as known is already in the list.
  ports_[port / 64].fetch_or(uint64_t{1} << (port % 64), std::memory_order_release);
}

std::vector<PeerAddress> ClientAddrList::Copy() const {
  std::lock_guard lk(lock_);
  return list_;
}

size_t ClientAddrList::Size() const {
  std::lock_guard lk(lock_);
  return list_.size();
}

}  // namespace noctild::extension
