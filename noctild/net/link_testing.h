// Test support for the collector link (header-only; no library code uses it).
//
//   net::testing::LinkFixture f("noctil.server.host=127.0.0.1\nnoctil.server.port=6601\n");
//   net::Link link(f.Env());
//   ...
//   EXPECT_TRUE(net::testing::WaitUntil([&] { return f.cfg.log().Has("NC171"); }));
//
// A LinkFixture is a configuration of its own (AppType 4, the access key of project 5 with key
// bytes 00..0f unless the text names another), the identity and session keys over it with fixed
// host facts, an object-name table and a self meter; Env() hands them to a Link or a session with
// short keeper pauses. Make the Link after the fixture, so it ends first. For raw peers:
// ListenLoopback, ReadAll and AnswerKeyReset (a key exchange answered with fixed keys).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/counter/meter/meter_self.h"
#include "noctild/agent/secure/process_host.h"
#include "noctild/agent/secure/security_master.h"
#include "noctild/net/frame.h"
#include "noctild/net/link_env.h"
#include "noctild/util/crypto/cypher.h"
#include "noctild/util/oidutil/oidutil.h"
#include "tessel/io/data_output.h"
#include "tessel/util/dateutil/clock.h"

namespace noctild::net::testing {

// Project 5, key bytes 00..0f.
inline constexpr char kAccessKey[] = "x218g000g40o4-xa1g7104gk2oc-xq3gf00000000";

// Polls pred every 5 ms until it holds (true) or timeout passes (false).
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A listening socket on a free loopback port; *port gets the port.
inline int ListenLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(fd, 16);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

inline bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads one key-reset request from fd and answers it for level 128: transfer key 77, a session key
// of sixteen 0x20 bytes, hide key 0x01020304, address 127.0.0.1, enciphered with the key bytes of
// kAccessKey and zero-padded to reply_length bytes (0: to the next block). False when no whole
// request came.
inline bool AnswerKeyReset(int fd, size_t reply_length = 0) {
  uint8_t head[kFrameHeaderSize];
  if (!ReadAll(fd, head, sizeof(head))) return false;
  const FrameHeader h = DecodeFrameHeader(head);
  if (h.length < 0) return false;
  tessel::io::Bytes request(static_cast<size_t>(h.length));
  if (!ReadAll(fd, request.data(), request.size())) return false;
  tessel::io::DataOutputX keys;
  keys.WriteInt(77).WriteBlob(tessel::io::Bytes(16, 0x20)).WriteInt(0x01020304);
  keys.WriteInt(0x7f000001);
  tessel::io::Bytes plain = keys.Release();
  if (plain.size() < reply_length) plain.resize(reply_length, 0);
  const tessel::io::Bytes key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const tessel::io::Bytes reply =
      EncodeFrame(h.code, h.pcode, h.oid, 0, *crypto::NewCypher(key, 0, 128)->Encrypt(plain));
  return ::write(fd, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
}

// A loopback port on which nothing listens (bound once, then released).
inline int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct LinkFixture {
  // text: noctil.conf lines; the access key is added unless with_key is false.
  explicit LinkFixture(const std::string& text = "", bool with_key = true)
      : cfg((with_key ? std::string("noctil.accesskey=") + kAccessKey + "\n" : std::string()) +
            text) {
    master.update();
  }

  LinkEnv Env() {
    LinkEnv env;
    env.master = &master;
    env.keys = &keys;
    env.params = &params;
    env.meter = &meter;
    env.clock = [this] {
      const int64_t fake = fake_now.load();
      return fake != 0 ? fake : tessel::dateutil::SystemNow();
    };
    env.host_name = [] { return std::string("web1"); };
    env.keeper_retry_ms = 50;
    env.keeper_check_ms = 200;
    return env;
  }

  config::testing::ScopedConfig cfg;
  secure::ProcessSecurityHost host{secure::HostFacts{[] { return std::string("web1"); },
                                                     [] { return std::string(); },
                                                     [] { return std::string(); }}};
  oidutil::OidParams params;
  secure::SecurityMaster master{host, params};
  secure::SecuritySession keys;
  // The agent clock the link sees, and the self meter's clock; 0: the system clock.
  std::atomic<int64_t> fake_now{0};
  std::atomic<int64_t> meter_now{0};
  meter::MeterSelf meter{[this] {
    const int64_t fake = meter_now.load();
    return fake != 0 ? fake : tessel::dateutil::Now();
  }};
};

}  // namespace noctild::net::testing
