/*
 * Turns a request into one short text datagram and sends it to every known peer, by UDP or by the
 * local transport. UnixSocketEnabled is read afresh on each call, so a count and the send after it
 * use the same transport only while that setting stays put. ProcessRoute puts both behind the
 * RequestRoute interface for callers that take a route.
 */
#include "noctild/extension/requests.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "noctild/agent/config/config.h"
#include "noctild/extension/unix_session.h"
#include "noctild/util/logutil/logutil.h"

namespace noctild::extension {

std::string RequestText(int32_t code, int64_t argument, std::span<const int64_t> numbers) {
  std::string text = std::to_string(code);
  text += ',';
  text += std::to_string(argument);
  text += ',';
  for (const int64_t n : numbers) {
    text += std::to_string(n);
    text += ' ';
  }
  return text;
}

int SendUdpSession(UdpSession& session, int32_t code, int64_t argument,
                   std::span<const int64_t> numbers) {
  const std::vector<PeerAddress> peers = session.clients().Copy();
  if (peers.empty()) {
    logutil::Println("NC637", "session.ClientAddrList len: 0");
    return 0;
  }
  // Fetched once, so every peer of this request is served from the same socket even if the session
  // reopens meanwhile.
  const SocketRef socket = session.Socket();
  if (!socket) return 0;
  const std::string text = RequestText(code, argument, numbers);
  int reached = 0;
  for (const PeerAddress& peer : peers) {
    // MSG_DONTWAIT turns a full send buffer into an error for this peer instead of blocking the
    // calling thread.
    const ssize_t n = ::sendto(socket->fd(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&peer.addr), peer.len);
    if (n < 0) {
      logutil::Println("NC631", "UDP Send Error to ", peer.ToString(), ": ", std::strerror(errno));
    } else {
      ++reached;
    }
  }
  return reached;
}

int SendUdpSession(int32_t code, int64_t argument, std::span<const int64_t> numbers) {
  UdpSession* session = ExistingUdpSession();
  return session == nullptr ? 0 : SendUdpSession(*session, code, argument, numbers);
}

void SendSession(int32_t code, int64_t argument, std::span<const int64_t> numbers) {
  if (config::GetConfig().UnixSocketEnabled) {
    SendUnixSession(code, argument, numbers);
  } else {
    SendUdpSession(code, argument, numbers);
  }
}

int64_t PeerCount() {
  if (config::GetConfig().UnixSocketEnabled) {
    // Looks up only; without a session the count is 0, while the UDP branch below creates its
    // session to answer.
    UnixSession* session = ExistingUnixSession();
    return session == nullptr ? 0 : static_cast<int64_t>(session->Peers()->size());
  }
  return static_cast<int64_t>(GetUdpSession().clients().Size());
}

namespace {

class ProcessRoute final : public RequestRoute {
 public:
  int64_t PeerCount() override { return extension::PeerCount(); }
  void Send(int32_t code, int64_t argument, std::span<const int64_t> numbers) override {
    SendSession(code, argument, numbers);
  }
};

}  // namespace

RequestRoute& ProcessRequests() {
  // Initialization of a function-local static is thread-safe, so concurrent first callers share
  // one route.
  static ProcessRoute* route = new ProcessRoute;  // leaked with the sessions
  return *route;
}

}  // namespace noctild::extension
