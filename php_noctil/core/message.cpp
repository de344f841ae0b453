/*
 * Gathers one message as a prefix and a list of borrowed fields, works out its exact length, then
 * writes it in one pass. Sending first decides whether a request end is dropped, summarised or
 * sent in full, then reserves room in the send buffer, writes in place and commits. The length
 * worked out beforehand and the bytes written rest on the same cutting rule and must stay equal.
 * Texts are pointed to, not copied, until the write, so their records may be released only
 * afterwards.
 */
#include "php_noctil/core/message.h"

#include <cstring>
#include <type_traits>

namespace php_noctil::core {

static_assert(std::is_trivial_v<RequestRecord> && std::is_trivial_v<MessageBuffer>,
              "message records live in zero-cleared per-thread globals");
static_assert(kMaxMessageSize <= kSendBufferSize);

namespace {

int64_t ms_of(const TimeOfDay& tv) {
  return tv.sec * 1000 + tv.usec / 1000;
}

// User and system microseconds are cut to milliseconds separately: 1,999 us in each gives 1 + 1 =
// 2 ms, not 3.
int64_t cpu_ms_of(const CpuUsage& usage) {
  return (usage.user.sec + usage.sys.sec) * 1000 + usage.user.usec / 1000 + usage.sys.usec / 1000;
}

int32_t clamp_to_i32(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The prefix values that vary by kind; Txid, Pid and ThreadId always come from the request.
struct Prefix {
  int64_t time;
  int32_t elapsed;
  int64_t cpu;
  int64_t mem;
  int32_t index;
  int32_t parent;
};

Prefix step_prefix(const StepTimer& timer, int32_t index, int32_t parent) {
  return Prefix{timer.start_ms,
                static_cast<int32_t>(timer.elapsed_ms),
                timer.start_cpu_ms,
                timer.start_memory,
                index,
                parent};
}

// One body field: a text (pointer and length after its bound) or a number text (its digits).
struct Field {
  const char* bytes;
  size_t length;
  bool number;
  char digits[kDecimalSize];
};

// The fields of one body in order. The largest body (type 254) has 24 fields.
class FieldList {
 public:
  // Keeps the caller's pointer, which must stay valid until write. The bound counts bytes, and the
  // cap of 65,535 keeps the length within its 16-bit field. Null becomes a text of length 0.
  void text(const char* value, size_t bound = kMaxTextSize) {
    Field& f = fields_[count_++];
    f.number = false;
    f.bytes = value;
    f.length = value == nullptr ? 0 : strnlen(value, bound < kMaxTextSize ? bound : kMaxTextSize);
    texts_ += f.length;
  }

  void empty_text() { text(nullptr); }

  void num64(int64_t value) {
    Field& f = fields_[count_++];
    f.number = true;
    // The pointer leads into this same object, so a copied FieldList would still point at the
    // digits of its source; messages are therefore filled in place and passed by reference.
    f.bytes = f.digits;
    f.length = number_text(value, f.digits);
    numbers_ += f.length;
  }

  void num32(int32_t value) { num64(value); }

  // The position after the fields when written from `pos`.
  size_t end(size_t pos) const {
    // Must give the same position as write, since send_packet reserves this length before it
    // writes. Texts count for at most the room that lengths and numbers leave.
    const size_t fixed = fixed_end(pos);
    const size_t room = room_after(fixed);
    return fixed + (texts_ < room ? texts_ : room);
  }

  // Writes the fields from `pos`; texts are cut so that the whole message stays within
  // kMaxMessageSize with every later field present: earlier texts get the room first.
  size_t write(uint8_t* out, size_t pos) const {
    // Numbers and every field's length bytes are set aside first, so only texts are cut. Example
    // for type 14: six fields from position 65 give a fixed end of 77 and room for 65,430 text
    // bytes. With a connection of 100, SQL of 32,768 and a parameter of 65,535 bytes, the
    // parameter is cut to 32,562 and the later texts become empty.
    size_t room = room_after(fixed_end(pos));
    const bool whole = texts_ <= room;
    for (size_t i = 0; i < count_; ++i) {
      const Field& f = fields_[i];
      size_t length = f.length;
      if (!whole && !f.number) {
        if (length > room) length = room;
        room -= length;
      }
      pos = write_be16(out, pos, static_cast<uint16_t>(length));
      // An empty field may have a null pointer, which must not reach memcpy.
      if (length > 0) std::memcpy(out + pos, f.bytes, length);
      pos += length;
    }
    return pos;
  }

 private:
  // Decimal form of a signed number; 0 is the empty text.
  static size_t number_text(int64_t value, char* out) {
    return value == 0 ? 0 : format_decimal(value, out);
  }

  // The position after the fields' lengths and numbers, without the texts.
  size_t fixed_end(size_t pos) const { return pos + 2 * count_ + numbers_; }

  // The comparison comes before the subtraction because size_t would wrap to a huge room if the
  // fixed part were already past the limit.
  static size_t room_after(size_t fixed) {
    return fixed < kMaxMessageSize ? kMaxMessageSize - fixed : 0;
  }

  // A type 254 body fills it exactly, with 7 fields from start_texts and 17 from end_fields, so a
  // field added to either needs a larger array.
  Field fields_[24];
  size_t count_ = 0;
  size_t texts_ = 0;    // the texts' lengths, before any cut
  size_t numbers_ = 0;  // the number texts' lengths
};

// One message before it is written: its type, its prefix values and its body fields.
struct Message {
  uint8_t type = 0;
  Prefix prefix{};
  FieldList fields;

  size_t length() const { return fields.end(kMessageHeaderSize + kMessagePrefixSize); }
};

// Fields carry no names on the wire, only lengths, so the order is the format. Types 1 and 254
// both open with these seven.
void start_texts(FieldList& fields, const RequestRecord& r) {
  fields.text(r.host);
  fields.text(r.uri);
  fields.text(r.client_ip);
  fields.text(r.user_agent);
  fields.text(r.referer);
  fields.text(r.user_id);
  fields.text(r.method);
}

void end_fields(FieldList& fields, const RequestRecord& r) {
  fields.num64(r.mtid);
  fields.num32(r.mdepth);
  fields.num64(r.caller_txid);
  fields.num64(0);  // McallerPcode: the caller's project code is never known here
  fields.text(r.caller_spec);
  fields.text(r.caller_url);
  fields.text(r.caller_poid);
  fields.num32(r.status);
  fields.num64(r.caller_step_id);
  fields.text(r.trace_id_text);
  fields.num64(r.end_peak_mem);
  fields.num32(r.user_cpu_ms);
  fields.num32(r.sys_cpu_ms);
  fields.num32(r.efunc_count);
  fields.num32(r.prof_efunc_count);
  fields.num32(r.ifunc_count);
  fields.num32(r.prof_ifunc_count);
}

bool is_step_error_kind(int32_t kind) {
  return kind == PACKET_DB_CONN || kind == PACKET_DB_SQL || kind == PACKET_HTTPC ||
         kind == PACKET_HTTPC_MULTI;
}

// Call it only for a kind that is_step_error_kind accepts: the default branch stands for both
// HTTPC kinds, which share the httpc record.
const char* step_error_type(int32_t kind, const StepRecords& steps) {
  switch (kind) {
    case PACKET_DB_CONN:
      return steps.db_connect.error_type;
    case PACKET_DB_SQL:
      return steps.sql.error_type;
    default:
      return steps.httpc.error_type;
  }
}

void log_send_failure(int32_t kind, bool summary, int64_t txid, uint32_t length) {
  const long long iid = static_cast<long long>(txid);
  const int fd = udp_socket_handle();
  const int len = static_cast<int>(length);
  switch (kind) {
    case PACKET_REQUEST:
      log_line("NC209 iid=%lli, PACKET_REQUEST Error send fd=%d, length=%d", iid, fd, len);
      break;
    case PACKET_REQUEST_END:
      if (summary) {
        log_line("NC209 iid=%lli, PACKET_REQUEST Error send fd=%d, length=%d", iid, fd, len);
      } else {
        log_line("NC210 iid=%lli, PACKET_REQUEST END Error send fd=%d, length=%d", iid, fd, len);
      }
      break;
    case PACKET_DB_SQL:
      log_line("NC211 iid=%lli, PACKET_DB_SQL END Error send fd=%d, length=%d", iid, fd, len);
      break;
    case PACKET_HTTPC:
      log_line("NC212 iid=%lli, PACKET_HTTPC END Error send fd=%d, length=%d", iid, fd, len);
      break;
    case PACKET_HTTPC_MULTI:
      log_line("NC212 iid=%lld, PACKET_HTTPC END Error send fd=%d, length=%d", iid, fd, len);
      break;
    case PACKET_ERROR:
      log_line("NC213 PACKET_ERROR END Error send fd=%d, length=%d", fd, len);
      break;
    case PACKET_MESSAGE:
      log_line("NC214  iid=%lld, PACKET_MESSAGE END Error send fd=%d, length=%d", iid, fd, len);
      break;
    case PACKET_SECURE_MESSAGE:
      log_line("NC214 iid=%lld, PACKET_SECURE_MESSAGE END Error send fd=%d, length=%d", iid, fd,
               len);
      break;
    case PACKET_METHOD:
      log_line("NC21401 iid=%lld, PACKET_METHOD END Error send fd=%d, length=%d", iid, fd, len);
      break;
    case PACKET_INTERNAL_METHOD:
      log_line("NC21401_01 iid=%lld, PACKET_INTERNAL_METHOD END Error send fd=%d, length=%d", iid,
               fd, len);
      break;
    case PACKET_SESSION_METHOD:
      log_line("NC21401_01 iid=%lld, PACKET_SESSION_METHOD END Error send fd=%d, length=%d", iid,
               fd, len);
      break;
    case PACKET_DB_CONN:
      log_line("NC21402 iid=%lld, PACKET_DB_CONN END Error send fd=%d, length=%d", iid, fd, len);
      break;
    default:
      break;
  }
}

// Takes the pointer by reference so that the record's own field becomes null; a later message then
// writes an empty text and a second release does nothing.
void release_text(char*& text, const RequestAllocator& allocator) {
  if (text != nullptr) allocator.release(text);
  text = nullptr;
}

}  // namespace

MessageSettings default_message_settings() {
  return MessageSettings{true, true, false, false, 200, false, 30};
}

int64_t request_elapsed_ms(const RequestRecord& request) {
  // Each microsecond part is cut on its own: 10.9 s to 12.1 s gives 2000 - 900 + 100 = 1200 ms,
  // while times 1 us apart (999 and 1000) count as 1 ms.
  const int64_t elapsed = (request.end_tv.sec - request.start_tv.sec) * 1000 -
                          request.start_tv.usec / 1000 + request.end_tv.usec / 1000;
  return elapsed < 0 ? 0 : elapsed;
}

EndDecision request_end_decision(const RequestRecord& request, uint32_t flush_count,
                                 const MessageSettings& settings) {
  // Once part of a request has been sent, its end must follow in full. With the default
  // net_udp_flush_start on, no request is quiet, so the two short-request switches take effect
  // only when it is off.
  const bool quiet = !request.error_seen && flush_count == 0 && !settings.net_udp_flush_start;
  if (!quiet) return EndDecision::kFull;
  const int64_t elapsed = request_elapsed_ms(request);
  // The ignore limit is tested first and both comparisons are strict. With both switches on and
  // limits of 30 and 200, 20 ms is ignored, 30 ms is summarised and 200 ms is sent in full.
  if (settings.net_udp_trace_ignoretime_enabled && elapsed < settings.net_udp_trace_ignoretime) {
    return EndDecision::kIgnore;
  }
  if (settings.net_udp_profile_basetime_enabled && elapsed < settings.net_udp_profile_basetime) {
    return EndDecision::kSummary;
  }
  return EndDecision::kFull;
}

namespace {

// Collects the message of `kind` into `m`; false for a kind that has no message.
bool collect_message(int32_t kind, bool summary, const RequestRecord& r, const StepRecords& steps,
                     Message& m) {
  uint8_t& type = m.type;
  Prefix& prefix = m.prefix;
  FieldList& fields = m.fields;
  switch (kind) {
    case PACKET_REQUEST:
      type = kTypeStart;
      prefix =
          Prefix{ms_of(r.start_tv), 0, cpu_ms_of(r.start_usage), r.start_mem, r.index, r.parent};
      start_texts(fields, r);
      break;
    case PACKET_REQUEST_END: {
      // The prefix holds 32 bits of elapsed time; a longer request is capped at INT32_MAX ms
      // instead of wrapping.
      const int32_t elapsed = clamp_to_i32(request_elapsed_ms(r));
      if (summary) {
        type = kTypeStartEnd;
        // A summary stands for the whole request: it is timed at the start, and CPU and memory are
        // differences from start to end, so memory can be negative. The full end message carries
        // the end's absolute readings instead.
        prefix = Prefix{
            ms_of(r.start_tv),       elapsed, cpu_ms_of(r.end_usage) - cpu_ms_of(r.start_usage),
            r.end_mem - r.start_mem, r.index, r.parent};
        start_texts(fields, r);
      } else {
        type = kTypeEnd;
        prefix =
            Prefix{ms_of(r.end_tv), elapsed, cpu_ms_of(r.end_usage), r.end_mem, r.index, r.parent};
        fields.text(r.host);
        fields.text(r.uri);
      }
      end_fields(fields, r);
      break;
    }
    case PACKET_DB_CONN: {
      const DbConnectStep& s = steps.db_connect;
      type = kTypeDbConn;
      prefix = step_prefix(s.timer, r.index, r.parent);
      fields.text(s.connection);
      fields.text(s.error_type);
      fields.text(s.error_message);
      fields.text(s.stack);
      break;
    }
    case PACKET_DB_SQL: {
      const SqlStep& s = steps.sql;
      // The type and the presence of the param field hang on the same flag and must change
      // together, since type 4 has one field fewer.
      type = s.param_flag != 0 ? kTypeSqlParam : kTypeSql;
      prefix = step_prefix(s.timer, r.index, r.parent);
      fields.text(s.connection, kDbcBound);
      fields.text(s.sql, kLongTextBound);
      if (s.param_flag != 0) fields.text(s.param);
      fields.text(s.error_type);
      fields.text(s.error_message);
      fields.text(s.stack);
      break;
    }
    case PACKET_HTTPC:
    case PACKET_HTTPC_MULTI: {
      const HttpcStep& s = steps.httpc;
      // A multi request takes url, error and stack from the httpc record but its times from
      // curl_multi, so both records must be filled before sending.
      const StepTimer& timer = kind == PACKET_HTTPC ? s.timer : steps.curl_multi.timer;
      type = kTypeHttpc;
      prefix = step_prefix(timer, r.index, r.parent);
      fields.text(s.url, kLongTextBound);
      fields.num64(r.span_id);
      fields.text(s.error_type);
      fields.text(s.error_message);
      fields.text(s.stack);
      break;
    }
    case PACKET_ERROR: {
      const ErrorStep& s = steps.error;
      type = kTypeError;
      prefix = step_prefix(s.timer, r.index, r.parent);
      prefix.elapsed = 0;
      fields.text(s.error_type);
      fields.text(s.error_message, kLongTextBound);
      break;
    }
    case PACKET_MESSAGE:
    case PACKET_SECURE_MESSAGE: {
      const MsgStep& s = steps.msg;
      type = kind == PACKET_MESSAGE ? kTypeMessage : kTypeSecureMessage;
      prefix = step_prefix(s.timer, r.index, r.parent);
      fields.text(s.title);
      // The empty text still writes its two length bytes, which keeps desc in third place.
      fields.empty_text();
      fields.text(s.desc, kLongTextBound);
      break;
    }
    case PACKET_METHOD: {
      const UserMethodStep& s = steps.user_method;
      type = kTypeMethod;
      prefix = step_prefix(s.timer, s.step_index, s.step_parent);
      fields.text(s.method);
      fields.text(s.stack, kLongTextBound);
      break;
    }
    case PACKET_INTERNAL_METHOD: {
      const InternalMethodStep& s = steps.internal_method;
      type = kTypeMethod;
      prefix = step_prefix(s.timer, r.index, r.parent);
      fields.text(s.method);
      fields.empty_text();
      break;
    }
    case PACKET_SESSION_METHOD: {
      const SessionStep& s = steps.session;
      type = kTypeMethod;
      prefix = step_prefix(s.timer, s.step_index, s.step_parent);
      fields.text(s.method);
      fields.empty_text();
      break;
    }
    default:
      return false;
  }
  return true;
}

// Writes `m` at `b` and returns its length.
uint32_t write_message(const Message& m, const RequestRecord& r, uint8_t* b) {
  const Prefix& prefix = m.prefix;
  b[0] = m.type;
  size_t pos = write_be32(b, 1, kMessageVersion);
  pos += 4;  // body length, written last
  pos = write_be64(b, pos, r.txid);
  pos = write_be64(b, pos, prefix.time);
  pos = write_be32(b, pos, prefix.elapsed);
  pos = write_be64(b, pos, prefix.cpu);
  pos = write_be64(b, pos, prefix.mem);
  pos = write_be32(b, pos, static_cast<int32_t>(r.pid));
  pos = write_be64(b, pos, r.tid);
  pos = write_be32(b, pos, prefix.index);
  pos = write_be32(b, pos, prefix.parent);
  pos = m.fields.write(b, pos);
  // The body length excludes the 9 header bytes: a start message with seven empty texts is 9 + 56
  // + 14 = 79 bytes long and stores 70.
  write_be32(b, 5, static_cast<int32_t>(pos - kMessageHeaderSize));
  return static_cast<uint32_t>(pos);
}

}  // namespace

uint32_t build_message(int32_t kind, bool summary, const RequestRecord& r, const StepRecords& steps,
                       MessageBuffer& out) {
  Message m;
  if (!collect_message(kind, summary, r, steps, m)) return 0;
  return write_message(m, r, out.bytes);
}

int32_t send_packet(int32_t kind, WireContext& context) {
  RequestRecord& r = context.request;
  StepRecords& steps = context.steps;
  const MessageSettings& settings = context.settings;

  int32_t force = 0;
  bool summary = false;
  switch (kind) {
    case PACKET_REQUEST:
      force = settings.net_udp_flush_start ? 1 : 0;
      break;
    case PACKET_REQUEST_END:
      switch (request_end_decision(r, context.send.flush_count, settings)) {
        case EndDecision::kIgnore:
          // An ignored request leaves before any message is built: the buffered steps are dropped,
          // the counter stays as it is and the record keeps the elapsed time for the
          // end-of-request update.
          r.ignored = true;
          r.ignored_elapsed_ms = request_elapsed_ms(r);
          udp_reset_buffer(context.send);
          return 0;
        case EndDecision::kSummary:
          r.below_basetime = true;
          // The reset must come before udp_reserve, which would otherwise place the summary behind
          // the steps it replaces.
          udp_reset_buffer(context.send);
          summary = true;
          force = 1;
          break;
        case EndDecision::kFull:
          force = settings.net_udp_flush_end ? 1 : 0;
          break;
      }
      break;
    case PACKET_ERROR:
      force = settings.net_udp_flush_error ? 1 : 0;
      break;
    case PACKET_DB_CONN:
    case PACKET_DB_SQL:
    case PACKET_HTTPC:
    case PACKET_HTTPC_MULTI:
    case PACKET_MESSAGE:
    case PACKET_SECURE_MESSAGE:
    case PACKET_METHOD:
    case PACKET_INTERNAL_METHOD:
    case PACKET_SESSION_METHOD:
      break;
    default:
      return 0;
  }

  // The message is written straight into the send buffer, after what the pre-send rule sends;
  // only one that cannot fit there (none that build_message makes) goes through the scratch
  // buffer, for udp_append to report.
  Message m;
  // The prefix takes r.index here, before it is advanced below, so the message carries the current
  // number.
  collect_message(kind, summary, r, steps, m);
  const auto length = static_cast<uint32_t>(m.length());
  const int64_t now_ms = wall_clock_coarse_ms();
  bool presend_failed = false;
  uint8_t* const at =
      udp_reserve(context.send, static_cast<int32_t>(length), r.txid, now_ms, &presend_failed);
  write_message(m, r, at != nullptr ? at : context.message.bytes);

  // Set whatever the send result, so a later request end is sent in full even if this message is
  // lost.
  if (kind == PACKET_ERROR ||
      (is_step_error_kind(kind) && step_error_type(kind, steps) != nullptr)) {
    r.error_seen = true;
  }
  // The start message and a method message keep the request's counter; every other kind takes
  // the current number (a session step its own) and advances it.
  if (kind != PACKET_REQUEST && kind != PACKET_METHOD) r.index += 1;

  const int32_t result = at != nullptr
                             ? udp_commit(context.send, context.udp, static_cast<int32_t>(length),
                                          force, r.txid, now_ms, presend_failed)
                             : udp_append(context.send, context.udp, context.message.bytes,
                                          static_cast<int32_t>(length), force, r.txid, now_ms);
  if (result < 0) log_send_failure(kind, summary, r.txid, length);

  // The bytes are already in a buffer, so the texts can go. After a failed send they stay in the
  // record together with the timer.
  if ((kind == PACKET_MESSAGE || kind == PACKET_SECURE_MESSAGE) && result == 0) {
    steps.msg.timer = StepTimer{};
    release_text(steps.msg.title, context.allocator);
    release_text(steps.msg.desc, context.allocator);
  }
  // The url of a multi request is released even after a failed send; that of a plain HTTPC step
  // stays in the record.
  if (kind == PACKET_HTTPC_MULTI) release_text(steps.httpc.url, context.allocator);
  return result < 0 ? -1 : 0;
}

}  // namespace php_noctil::core
