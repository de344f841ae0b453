/*
 * Moves datagrams in batches from the session's socket to the manager's queue. Each reader thread
 * alternates FullCheck and Receive until its stop token is set; Receive borrows the socket handle
 * from the session, records each source address there and passes ownership of each block to
 * UdpManager::Put. The message headers are wired to the slots once, in the constructor, and reused
 * by whichever reader holds the lock, so a slot that gives its block away must be pointed at the
 * new one before the next read.
 */
#include "noctild/extension/udp_receiver.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/util/logutil/logutil.h"

namespace noctild::extension {

UdpReceiver::UdpReceiver(UdpSession& session, UdpManager& manager)
    : session_(session), manager_(manager) {
  static_assert(READ_MAX == DatagramPool::kLargest);
  for (int i = 0; i < kReadBatch; ++i) {
    slots_[i] = manager_.pool().Largest();
    iov_[i].iov_base = slots_[i].data();
    iov_[i].iov_len = READ_MAX;
    msgs_[i] = mmsghdr{};
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_name = &from_[i];
  }
}

// Joins in the body, while the slots, headers and locks the readers use still exist.
UdpReceiver::~UdpReceiver() {
  Join();
}

int32_t UdpReceiver::ReadThreadCount() {
  const int32_t n = config::GetConfig().QueueUdpReadThreadCount;
  return n < 1 ? 3 : n;
}

void UdpReceiver::Start() {
  std::lock_guard lk(threads_lock_);
  // Join empties the vector, so Start works again after it.
  if (!threads_.empty()) return;
  const int32_t n = ReadThreadCount();
  if (config::GetConfig().QueueLogEnabled) {
    logutil::Println("NC620", "udp_read_thread_count=", n);
  }
  for (int32_t i = 0; i < n; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { ReaderLoop(stop); });
  }
}

void UdpReceiver::RequestStop() {
  std::lock_guard lk(threads_lock_);
  for (std::jthread& t : threads_) t.request_stop();
}

void UdpReceiver::Join() {
  std::lock_guard lk(threads_lock_);
  for (std::jthread& t : threads_) t.request_stop();
  threads_.clear();  // joins
}

void UdpReceiver::ReaderLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    FullCheck();
    Receive(stop);
  }
}

void UdpReceiver::FullCheck() {
  if (!manager_.IsFull()) return;
  if (manager_.queue_mode()) {
    logutil::Println("NC612-04", "Yield - Udp Queue Full size=", manager_.Size());
  } else {
    logutil::Println("NC620-00", "Yield - Udp Channel Full size=", manager_.Size());
  }
  std::this_thread::yield();
}

int UdpReceiver::Receive(std::stop_token stop) {
  std::lock_guard lk(lock_);
  int queued = 0;
  try {
    const SocketRef socket = session_.AwaitSocket(stop);
    if (!socket) return 0;
    // recvmmsg overwrites this with the length of the address it stored, so it has to be reset
    // before every call.
    for (int i = 0; i < kReadBatch; ++i) msgs_[i].msg_hdr.msg_namelen = sizeof(from_[i]);
    const int n = ::recvmmsg(socket->fd(), msgs_, kReadBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) return 0;
      logutil::Println("NC622", "Recv error: ", std::strerror(e));
      // Caught below in this same function: the failure is logged again as NC621 and the reader
      // goes on with its loop.
      throw std::runtime_error(std::string("read udp: ") + std::strerror(e));
    }
    for (int i = 0; i < n; ++i) {
      const msghdr& h = msgs_[i].msg_hdr;
      // A socket shut down by Close answers with entries that carry no source: no datagram.
      if (h.msg_namelen == 0) continue;
      PeerAddress peer;
      std::memcpy(&peer.addr, &from_[i], h.msg_namelen);
      peer.len = h.msg_namelen;
      session_.SetClientAddr(peer);
      session_.clients().Add(peer);
      const size_t len = msgs_[i].msg_len;
      Datagram datagram;
      // With READ_MAX 65536 the limit is 32768: a datagram of 32768 bytes is copied, one of 32769
      // leaves in its slot's block.
      if (len > READ_MAX / 2) {
        // The new block is obtained before the old one is given up, so if the pool throws, the
        // slot keeps its block.
        datagram = std::exchange(slots_[i], manager_.pool().Largest());
        datagram.SetSize(len);
        iov_[i].iov_base = slots_[i].data();
      } else {
        datagram = manager_.pool().Copy(std::span<const uint8_t>(slots_[i].data(), len));
      }
      // A put fails once the manager has stopped, so the rest of the batch is not tried.
      if (!manager_.Put(std::move(datagram))) break;
      ++queued;
    }
  } catch (...) {
    logutil::Printf("NC621", "Read Error %s\r\n stack=%s", std::current_exception(), kNoStack);
  }
  return queued;
}

}  // namespace noctild::extension
