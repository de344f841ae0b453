// The message serialiser: turns what the extension recorded about the thread's current request
// into one binary message for the agent's extension intake and hands it to the datagram writer.
//
// A message is a 9-byte header (type u8, version i32 10110, body length i32), a 56-byte prefix
// (Txid, Time, Elapsed, Cpu, Mem, Pid, ThreadId, Index, Parent) and the type's texts and number
// texts, all big-endian. No message is longer than 65,507 bytes, the largest IPv4 UDP payload.
// Everything here is trivial data or a function of it; the module embeds the records in its
// per-thread globals.
#ifndef PHP_NOCTIL_CORE_MESSAGE_H_
#define PHP_NOCTIL_CORE_MESSAGE_H_

#include <cstddef>
#include <cstdint>

#include "php_noctil/core/step_record.h"
#include "php_noctil/core/udp_writer.h"
#include "php_noctil/core/util.h"

namespace php_noctil::core {

// What send_packet builds. Any other value (202 among them) sends nothing.
enum PacketKind : int32_t {
  PACKET_REQUEST = 1,
  PACKET_DB_CONN = 2,
  PACKET_DB_SQL = 4,
  PACKET_HTTPC = 7,
  PACKET_ERROR = 10,
  PACKET_MESSAGE = 11,
  PACKET_METHOD = 12,
  PACKET_SECURE_MESSAGE = 13,
  PACKET_INTERNAL_METHOD = 201,
  PACKET_HTTPC_MULTI = 203,
  PACKET_SESSION_METHOD = 204,
  PACKET_REQUEST_END = 255,
};

inline constexpr int32_t kMessageVersion = 10110;
inline constexpr size_t kMessageHeaderSize = 9;
inline constexpr size_t kMessagePrefixSize = 56;
inline constexpr size_t kMaxMessageSize = 65507;
inline constexpr size_t kMaxTextSize = 65535;
inline constexpr size_t kDbcBound = 4096;
inline constexpr size_t kLongTextBound = 32768;  // SQL, URL, error message, desc, method stack

// Message types on the wire.
inline constexpr uint8_t kTypeStart = 1;
inline constexpr uint8_t kTypeDbConn = 2;
inline constexpr uint8_t kTypeSql = 4;
inline constexpr uint8_t kTypeHttpc = 7;
inline constexpr uint8_t kTypeError = 10;
inline constexpr uint8_t kTypeMessage = 11;
inline constexpr uint8_t kTypeMethod = 12;
inline constexpr uint8_t kTypeSecureMessage = 13;
inline constexpr uint8_t kTypeSqlParam = 14;
inline constexpr uint8_t kTypeStartEnd = 254;
inline constexpr uint8_t kTypeEnd = 255;

// Time of day or processor time as seconds and microseconds.
struct TimeOfDay {
  int64_t sec;
  int64_t usec;
};

struct CpuUsage {
  TimeOfDay user;
  TimeOfDay sys;
};

// What the messages read of the current request, plus the flags that send_packet sets. Texts are
// owned by the request heap, or null (written empty).
struct RequestRecord {
  int64_t txid;
  int64_t pid;
  int64_t tid;
  int32_t status;
  char* host;
  char* uri;
  char* method;
  char* client_ip;
  char* user_agent;
  char* referer;
  char* user_id;

  TimeOfDay start_tv;
  TimeOfDay end_tv;
  int64_t start_mem;
  int64_t end_mem;
  CpuUsage start_usage;
  CpuUsage end_usage;
  int32_t user_cpu_ms;
  int32_t sys_cpu_ms;
  int64_t end_peak_mem;
  int32_t efunc_count;
  int32_t prof_efunc_count;
  int32_t ifunc_count;
  int32_t prof_ifunc_count;

  int32_t index;   // 10 at request start
  int32_t parent;  // -1 at request start

  // Distributed trace.
  int64_t mtid;
  int32_t mdepth;
  int64_t caller_txid;
  int64_t caller_step_id;
  int64_t span_id;
  char* trace_id_text;
  char* caller_spec;
  char* caller_url;
  char* caller_poid;

  // Set by send_packet; read by the end-of-request update of the shared block.
  bool error_seen;
  bool ignored;
  int64_t ignored_elapsed_ms;
  bool below_basetime;
};

// The serialiser's settings, laid out as the interpreter stores them (zend_bool, zend_long).
struct MessageSettings {
  bool net_udp_flush_start;
  bool net_udp_flush_end;
  bool net_udp_flush_error;
  bool net_udp_profile_basetime_enabled;
  int64_t net_udp_profile_basetime;
  bool net_udp_trace_ignoretime_enabled;
  int64_t net_udp_trace_ignoretime;
};

// The defaults: flush at start and end, not at errors; both short-request switches off (200, 30).
MessageSettings default_message_settings();

// One thread's scratch block in which a message is built before it is copied to the send buffer.
struct MessageBuffer {
  uint8_t bytes[kMaxMessageSize];
};

// The request's elapsed ms from start_tv to end_tv; a clock that stepped back counts as 0.
int64_t request_elapsed_ms(const RequestRecord& request);

enum class EndDecision {
  kIgnore,   // send nothing and drop what the buffer holds
  kSummary,  // drop what the buffer holds and send one type-254 message
  kFull,     // send the type-255 message
};

// The request-end decision. Only a quiet request (no error seen, nothing sent yet, start not
// flushed at once) that is short enough is ignored or summarised.
EndDecision request_end_decision(const RequestRecord& request, uint32_t flush_count,
                                 const MessageSettings& settings);

// Builds the message of `kind` into `out` and returns its length, or 0 for a kind that has no
// message. For PACKET_REQUEST_END `summary` chooses type 254 over 255. Reads only; numbering and
// flags are send_packet's.
uint32_t build_message(int32_t kind, bool summary, const RequestRecord& request,
                       const StepRecords& steps, MessageBuffer& out);

// Everything of one thread that send_packet reads and writes.
struct WireContext {
  RequestRecord& request;
  StepRecords& steps;
  SendBuffer& send;
  MessageBuffer& message;
  const UdpSettings& udp;
  const MessageSettings& settings;
  const RequestAllocator& allocator;  // releases the texts that a sent message consumes
};

// Builds the message of `kind`, advances the request's numbering, hands the message to udp_append
// and does the kind's clean-up. 0 when the message was handed over or nothing was to be sent, -1
// after a failed send (logged with the kind's line after the writer's own).
int32_t send_packet(int32_t kind, WireContext& context);

}  // namespace php_noctil::core

#endif  // PHP_NOCTIL_CORE_MESSAGE_H_
