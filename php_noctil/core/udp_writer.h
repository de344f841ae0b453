// The datagram writer: one UDP socket for the process and one send buffer per interpreter thread,
// in which the messages of a request are gathered and sent to the agent as datagrams.
//
// Process-wide state (the socket, its destination and the log sink) is written only by udp_open,
// udp_close and set_log_sink, which run while no request runs; every thread then only reads it and
// sends whole datagrams on the shared socket. A SendBuffer belongs to one thread and needs no lock.
#ifndef PHP_NOCTIL_CORE_UDP_WRITER_H_
#define PHP_NOCTIL_CORE_UDP_WRITER_H_

#include <cstddef>
#include <cstdint>

namespace php_noctil::core {

inline constexpr size_t kSendBufferSize = 65536;
// A message that would take the buffer past this many bytes first sends what the buffer holds.
inline constexpr uint32_t kPreSendLimit = 49152;

// The writer's settings, laid out as the interpreter stores them (text pointer, zend_long), so the
// module can bind its settings entries to these members directly.
struct UdpSettings {
  char* net_udp_host;                // dotted IPv4 address, never resolved as a name
  int64_t net_udp_port;              // low 16 bits are used
  int64_t net_udp_send_time_limit;   // ms; 0 off, 1 every message
  int64_t net_udp_send_count_limit;  // messages; 0 off, 1 every message
};

// The defaults: "127.0.0.1", 6600, 5000 ms, no count limit.
UdpSettings default_udp_settings();

// One thread's send buffer; trivial so that it can live in zero-cleared per-thread globals.
struct SendBuffer {
  uint8_t bytes[kSendBufferSize];
  uint32_t send_offset;   // bytes in use
  uint32_t send_count;    // messages in use
  uint32_t flush_count;   // datagrams sent or attempted since the request started
  int64_t last_flush_ms;  // wall clock of the last send or reset
};

// The forms below without `now_ms` read the coarse wall clock (wall_clock_coarse_ms), which is
// precise enough for the send rules' time limit and cheap enough for every message.

// Receives every diagnostic line of the extension (the module routes it to the interpreter's error
// log at severity 6). Null drops the lines.
using LogSink = void (*)(const char* line);
void set_log_sink(LogSink sink);

// Formats one diagnostic into a 255-byte buffer (cut at 254 characters) and hands it to the sink.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Opens the process's socket and fills the destination from `settings`. 0, or -1 after a logged
// failure: "NC201 ..." when the socket cannot be made, "NC203-001 ..." when the host is not a
// dotted IPv4 address (255.255.255.255 included). `txid` is only printed in those lines.
int32_t udp_open(const UdpSettings& settings, int64_t txid = 0);

// Closes the socket (the handle becomes -1). Returns 0.
int32_t udp_close();

// The socket handle, -1 when none is open.
int udp_socket_handle();

// Empties the buffer and zeroes flush_count; last_flush_ms becomes `now_ms`.
void udp_reset_buffer(SendBuffer& buffer, int64_t now_ms);
void udp_reset_buffer(SendBuffer& buffer);

// As udp_reset_buffer, but counts one more flush instead of zeroing the count.
void udp_flush_reset(SendBuffer& buffer, int64_t now_ms);

// Appends one message and sends the buffer when the send rules say so (`force` nonzero sends at
// once). 0, or -1 when a send in this call failed (logged as NC206 or NC208); a failed send never
// retries and empties the buffer all the same. A message that cannot fit into the buffer is
// dropped as a failed send. `txid` is only printed in failure lines.
int32_t udp_append(SendBuffer& buffer, const UdpSettings& settings, const uint8_t* message,
                   int32_t length, int32_t force, int64_t txid, int64_t now_ms);
int32_t udp_append(SendBuffer& buffer, const UdpSettings& settings, const uint8_t* message,
                   int32_t length, int32_t force, int64_t txid);

// udp_append in two halves, for a message written in place. udp_reserve applies the pre-send rule
// for a message of `length` bytes (a failed pre-send is logged as NC206 and sets `*failed`) and
// returns where the message goes in the buffer, or null when it cannot fit (nothing is counted;
// udp_append with the message then reports it). udp_commit counts the `length` bytes written
// there as one message and sends by the send rules; 0, or -1 when this send or the pre-send
// (`failed`) failed.
uint8_t* udp_reserve(SendBuffer& buffer, int32_t length, int64_t txid, int64_t now_ms,
                     bool* failed);
int32_t udp_commit(SendBuffer& buffer, const UdpSettings& settings, int32_t length, int32_t force,
                   int64_t txid, int64_t now_ms, bool failed);

// Sends whatever the buffer still holds (messages that no rule sent before the request ended) and
// then resets it as udp_reset_buffer does. Called at request start before the new request's
// messages, and at thread and module end. 0, or -1 after a logged failed send.
int32_t udp_send_leftover(SendBuffer& buffer, int64_t txid, int64_t now_ms);
int32_t udp_send_leftover(SendBuffer& buffer, int64_t txid);

}  // namespace php_noctil::core

#endif  // PHP_NOCTIL_CORE_UDP_WRITER_H_
