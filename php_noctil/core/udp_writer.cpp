/*
 * Collects messages in a per-thread SendBuffer and sends them together as UDP datagrams through
 * one process-wide socket. udp_reserve makes room and returns the place to write to; udp_commit
 * counts the message in and sends the buffer when forced or when a limit is reached; udp_append
 * does both for a finished message. udp_open has to run before any send. A failed send is logged
 * and reported as -1 but still empties the buffer, so its messages are lost rather than retried.
 */
#include "php_noctil/core/udp_writer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "php_noctil/core/util.h"

namespace php_noctil::core {

static_assert(std::is_trivial_v<SendBuffer>,
              "send buffers live in zero-cleared per-thread globals");

namespace {

// Written only while no request runs (module start and shutdown).
int g_udp_socket = -1;
sockaddr_in g_udp_destination{};
LogSink g_log_sink = nullptr;

constexpr int kSocketSendBuffer = 2 * 1024 * 1024;

// One datagram of the buffer's first `send_offset` bytes. Returns sendto's result; -1 sets errno.
ssize_t send_datagram(const SendBuffer& buffer) {
  return sendto(g_udp_socket, buffer.bytes, buffer.send_offset, 0,
                reinterpret_cast<const sockaddr*>(&g_udp_destination), sizeof(g_udp_destination));
}

}  // namespace

UdpSettings default_udp_settings() {
  // Static, so the pointer in the returned settings stays valid after the return.
  static char host[] = "127.0.0.1";
  return UdpSettings{host, 6600, 5000, 0};
}

void set_log_sink(LogSink sink) {
  g_log_sink = sink;
}

void log_line(const char* format, ...) {
  LogSink sink = g_log_sink;
  if (sink == nullptr) return;
  // Longer lines are cut to 254 characters; vsnprintf still terminates them.
  char line[255];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  sink(line);
}

int32_t udp_open(const UdpSettings& settings, int64_t txid) {
  if (g_udp_socket >= 0) udp_close();
  g_udp_socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (g_udp_socket < 0) {
    // errno is saved first because the logging call can overwrite it.
    const int error = errno;
    log_line("NC201 iid=%lli, Error Socket fd=%d, WSAError=%d", static_cast<long long>(txid),
             g_udp_socket, error);
    g_udp_socket = -1;
    return -1;
  }
  int size = 0;
  socklen_t size_length = sizeof(size);
  // The send buffer is only raised, never cut down when the system already gives more. A refusal
  // is ignored, since sending works with a smaller one too.
  if (getsockopt(g_udp_socket, SOL_SOCKET, SO_SNDBUF, &size, &size_length) != 0 ||
      size < kSocketSendBuffer) {
    size = kSocketSendBuffer;
    (void)setsockopt(g_udp_socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
  std::memset(&g_udp_destination, 0, sizeof(g_udp_destination));
  g_udp_destination.sin_family = AF_INET;
  // Only the low 16 bits of the port count: 72136 would send to 6600.
  g_udp_destination.sin_port =
      htons(static_cast<uint16_t>(static_cast<uint64_t>(settings.net_udp_port) & 0xFFFFu));
  // inet_addr, not inet_pton: a name is never resolved, and 255.255.255.255 reads as failure.
  g_udp_destination.sin_addr.s_addr =
      settings.net_udp_host != nullptr ? inet_addr(settings.net_udp_host) : INADDR_NONE;
  if (g_udp_destination.sin_addr.s_addr == INADDR_NONE) {
    log_line("NC203-001 iid=%lli, inet_aton/inet_addr failed", static_cast<long long>(txid));
    return -1;
  }
  return 0;
}

int32_t udp_close() {
  if (g_udp_socket >= 0) close(g_udp_socket);
  g_udp_socket = -1;
  return 0;
}

int udp_socket_handle() {
  return g_udp_socket;
}

void udp_reset_buffer(SendBuffer& buffer, int64_t now_ms) {
  // Only the first send_offset bytes are ever sent, so the bytes themselves need no clearing.
  buffer.send_offset = 0;
  buffer.send_count = 0;
  buffer.flush_count = 0;
  buffer.last_flush_ms = now_ms;
}

void udp_reset_buffer(SendBuffer& buffer) {
  udp_reset_buffer(buffer, wall_clock_coarse_ms());
}

// Unlike udp_reset_buffer this adds to flush_count, which grows until the next full reset.
void udp_flush_reset(SendBuffer& buffer, int64_t now_ms) {
  buffer.send_offset = 0;
  buffer.send_count = 0;
  buffer.flush_count += 1;
  buffer.last_flush_ms = now_ms;
}

namespace {

// Asked only when a message is committed; no timer sends an idle buffer. For both limits 1 sends
// every message and 0 switches the limit off. With a count limit of 3 the third message sends, as
// udp_commit has already counted it; with a time limit of 5000 and the last flush at 10000, a
// message at 15000 or later does. A negative count limit becomes huge as unsigned and is not
// reached.
bool should_send(const SendBuffer& buffer, const UdpSettings& settings, int32_t force,
                 int64_t now_ms) {
  if (force != 0) return true;
  const int64_t count_limit = settings.net_udp_send_count_limit;
  if (count_limit == 1) return true;
  if (count_limit != 0 &&
      static_cast<uint64_t>(buffer.send_count) >= static_cast<uint64_t>(count_limit)) {
    return true;
  }
  const int64_t time_limit = settings.net_udp_send_time_limit;
  if (time_limit == 1) return true;
  if (time_limit == 0) return false;
  return now_ms - buffer.last_flush_ms >= time_limit;
}

}  // namespace

// The caller writes at most `length` bytes at the returned place and then passes the written
// length to udp_commit; nothing is counted before that. `failed` is only ever set to true, so it
// has to start as false.
uint8_t* udp_reserve(SendBuffer& buffer, int32_t length, int64_t txid, int64_t now_ms,
                     bool* failed) {
  // Pre-send only what the buffer holds: a large first message never makes an empty datagram.
  if (buffer.send_offset > 0 &&
      static_cast<uint64_t>(buffer.send_offset) + static_cast<uint64_t>(length < 0 ? 0 : length) >
          kPreSendLimit) {
    const ssize_t sent = send_datagram(buffer);
    if (sent < 0) {
      const int error = errno;
      log_line("NC206 iid=%lld, Error Pre send fd=%d, offset=%u, send_size=%d, error=%d",
               static_cast<long long>(txid), g_udp_socket, buffer.send_offset,
               static_cast<int>(sent), error);
      *failed = true;
    }
    // Emptied even after a failed send, which leaves room for the new message.
    udp_flush_reset(buffer, now_ms);
  }
  // A negative length is ruled out before the cast, which would turn it into a huge size.
  if (length < 0 || static_cast<size_t>(length) > kSendBufferSize - buffer.send_offset) {
    return nullptr;
  }
  return buffer.bytes + buffer.send_offset;
}

int32_t udp_commit(SendBuffer& buffer, const UdpSettings& settings, int32_t length, int32_t force,
                   int64_t txid, int64_t now_ms, bool failed) {
  buffer.send_offset += static_cast<uint32_t>(length);
  buffer.send_count += 1;

  // An earlier pre-send failure is reported even though this message was only queued.
  if (!should_send(buffer, settings, force, now_ms)) return failed ? -1 : 0;

  const ssize_t sent = send_datagram(buffer);
  if (sent < 0) {
    const int error = errno;
    log_line("NC208 iid=%lld, Error Force send fd=%d, offset=%u, send_size=%d, error=%d",
             static_cast<long long>(txid), g_udp_socket, buffer.send_offset, static_cast<int>(sent),
             error);
    failed = true;
  }
  udp_flush_reset(buffer, now_ms);
  return failed ? -1 : 0;
}

int32_t udp_append(SendBuffer& buffer, const UdpSettings& settings, const uint8_t* message,
                   int32_t length, int32_t force, int64_t txid, int64_t now_ms) {
  bool failed = false;
  uint8_t* const at = udp_reserve(buffer, length, txid, now_ms, &failed);
  if (at == nullptr || message == nullptr) {
    // Cannot be carried: counts as a failed forced send of the buffer and empties it.
    log_line("NC208 iid=%lld, Error Force send fd=%d, offset=%u, send_size=%d, error=%d",
             static_cast<long long>(txid), g_udp_socket, buffer.send_offset, -1, EMSGSIZE);
    udp_flush_reset(buffer, now_ms);
    return -1;
  }
  std::memcpy(at, message, static_cast<size_t>(length));
  return udp_commit(buffer, settings, length, force, txid, now_ms, failed);
}

int32_t udp_append(SendBuffer& buffer, const UdpSettings& settings, const uint8_t* message,
                   int32_t length, int32_t force, int64_t txid) {
  return udp_append(buffer, settings, message, length, force, txid, wall_clock_coarse_ms());
}

int32_t udp_send_leftover(SendBuffer& buffer, int64_t txid, int64_t now_ms) {
  int32_t result = 0;
  // UDP would send an empty buffer as an empty datagram.
  if (buffer.send_offset > 0) {
    const ssize_t sent = send_datagram(buffer);
    if (sent < 0) {
      const int error = errno;
      log_line("NC208 iid=%lld, Error Force send fd=%d, offset=%u, send_size=%d, error=%d",
               static_cast<long long>(txid), g_udp_socket, buffer.send_offset,
               static_cast<int>(sent), error);
      result = -1;
    }
  }
  // A full reset, so the next request starts with flush_count 0 and a fresh time window.
  udp_reset_buffer(buffer, now_ms);
  return result;
}

int32_t udp_send_leftover(SendBuffer& buffer, int64_t txid) {
  return udp_send_leftover(buffer, txid, wall_clock_coarse_ms());
}

}  // namespace php_noctil::core
