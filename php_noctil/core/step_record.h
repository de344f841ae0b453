// Step timers and the per-kind step records from which step messages are written.
//
// Every type here is trivial: the module keeps them in its per-thread globals and clears them by
// zeroing at request start. Texts are owned by the request heap of the thread (or null); the
// records only point at them.
#ifndef PHP_NOCTIL_CORE_STEP_RECORD_H_
#define PHP_NOCTIL_CORE_STEP_RECORD_H_

#include <cstdint>

namespace php_noctil::core {

// The request's epoch for step start times: wall-clock ms and counter ms taken at request start.
struct RequestEpoch {
  int64_t start_ms;
  int64_t start_counter_ms;
};

// Memory and CPU readings for a timer that measures resources: the interpreter's memory usage and
// peak usage (not the real sizes) and process_cpu_ms().
struct ResourceReading {
  int64_t memory;
  int64_t peak_memory;
  int64_t cpu_ms;
};

struct StepTimer {
  int64_t start_ms;           // request start ms + (counter ms now - counter ms at request start)
  int64_t start_counter_ms;   // counter ms at the start
  int64_t start_memory;       // 0 unless measuring resources
  int64_t start_peak_memory;  // 0 unless measuring resources
  int64_t start_cpu_ms;       // 0 unless measuring resources
  uint32_t elapsed_ms;        // counter ms at the stop - start_counter_ms, both modulo 2^32
  int64_t memory_delta;
  int64_t peak_memory_delta;
  int64_t cpu_delta_ms;
};

// Clears the timer and stamps its start from the monotonic clock.
void step_timer_start(StepTimer& timer, const RequestEpoch& epoch);
// As step_timer_start, then keeps the start readings.
void step_timer_start_usage(StepTimer& timer, const RequestEpoch& epoch,
                            const ResourceReading& reading);
// Sets elapsed_ms only.
void step_timer_stop(StepTimer& timer);
// Sets elapsed_ms and the three deltas against `reading`.
void step_timer_stop_usage(StepTimer& timer, const ResourceReading& reading);

// The same with the counter reading given, for callers that already hold one and for tests.
void step_timer_start_at(StepTimer& timer, const RequestEpoch& epoch, int64_t counter_ms);
void step_timer_stop_at(StepTimer& timer, int64_t counter_ms);

// Process CPU time in ms: (user s + system s) * 1000 + user us / 1000 + system us / 1000.
int64_t process_cpu_ms();

struct SqlStep {
  char* connection;  // Dbc; set by the connection selection, at most 4096 bytes
  char* sql;         // Sql of the current or last prepared call
  char* error_type;
  char* error_message;
  char* stack;
  int32_t param_flag;  // nonzero: the message carries `param` and is written as type 14
  char* param;
  StepTimer timer;
};

struct DbConnectStep {
  char* connection;
  char* error_type;
  char* error_message;
  char* stack;
  StepTimer timer;
};

struct HttpcStep {
  char* url;
  char* error_type;
  char* error_message;
  char* stack;
  StepTimer timer;
};

struct CurlMultiStep {
  int32_t open;  // nonzero while a multi transfer is open
  int32_t call_count;
  char* text1;
  char* text2;
  StepTimer timer;
};

struct ErrorStep {
  char* error_type;
  char* error_message;
  StepTimer timer;
};

// Shared by every message step; its timer is the thread's general timer.
struct MsgStep {
  char* title;
  char* desc;
  StepTimer timer;
};

struct UserMethodStep {
  uint32_t active;
  char* method;
  uint64_t dispatch_hash;
  uint64_t name_hash;  // the interpreter's hash of the bare function name (a quick mismatch test)
  char* stack;
  int32_t step_index;
  int32_t step_parent;
  StepTimer timer;
};

struct InternalMethodStep {
  uint32_t active;
  char* method;
  uint64_t dispatch_hash;
  StepTimer timer;
};

struct SessionStep {
  char* method;
  int32_t step_index;
  int32_t step_parent;
  StepTimer timer;
};

// The step records of one thread, as the message writer reads them.
struct StepRecords {
  SqlStep sql;
  DbConnectStep db_connect;
  HttpcStep httpc;
  CurlMultiStep curl_multi;
  ErrorStep error;
  MsgStep msg;
  UserMethodStep user_method;
  InternalMethodStep internal_method;
  SessionStep session;
};

}  // namespace php_noctil::core

#endif  // PHP_NOCTIL_CORE_STEP_RECORD_H_
