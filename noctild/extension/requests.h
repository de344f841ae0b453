// Requests back to the extensions: short text datagrams sent to every peer the intake has heard
// from. The extensions answer with ordinary control messages (types 30, 39 to 42), which the
// control handlers take.
//
// Request text: the code, ",", the argument, ",", then each number followed by one space, all in
// signed decimal; one datagram, no terminator ("40,0,", "0,0,7 77 ").
//
// Threads: requests are sent from their callers' threads (remote commands, counter tasks, the
// active-stack loop) while the readers run; they copy the peer list under its own lock and never
// take the reader lock or the session's sessionLock (except Send of the session, which holds it
// and which nothing in the agent calls).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "noctild/extension/udp_session.h"

namespace noctild::extension {

std::string RequestText(int32_t code, int64_t argument, std::span<const int64_t> numbers = {});

// Sends the request from the session's listening socket to every peer, in list order. No socket:
// nothing is sent. No peer: NC637 "session.ClientAddrList len: 0". A failed send to one peer:
// NC631 with the error, and the others are still served. Answers how many peers it reached.
int SendUdpSession(UdpSession& session, int32_t code, int64_t argument,
                   std::span<const int64_t> numbers = {});
// The same over the process's session; nothing when it was never made.
int SendUdpSession(int32_t code, int64_t argument, std::span<const int64_t> numbers = {});

// By the local datagram transport when unix_socket_enabled is set, else by UDP.
void SendSession(int32_t code, int64_t argument, std::span<const int64_t> numbers = {});

// The peers a request would reach: the local transport's with unix_socket_enabled, else the UDP
// session's (which is made when needed).
int64_t PeerCount();

// Where the queries send their requests: the peers to count and the send.
class RequestRoute {
 public:
  virtual ~RequestRoute() = default;
  virtual int64_t PeerCount() = 0;
  virtual void Send(int32_t code, int64_t argument, std::span<const int64_t> numbers) = 0;
};

// The UDP session's peers (tests and a fixed route).
class UdpRequests final : public RequestRoute {
 public:
  explicit UdpRequests(UdpSession& session) : session_(session) {}
  int64_t PeerCount() override { return static_cast<int64_t>(session_.clients().Size()); }
  void Send(int32_t code, int64_t argument, std::span<const int64_t> numbers) override {
    SendUdpSession(session_, code, argument, numbers);
  }

 private:
  UdpSession& session_;
};

// The process's route: PeerCount and SendSession, by unix_socket_enabled at each call.
RequestRoute& ProcessRequests();

}  // namespace noctild::extension
