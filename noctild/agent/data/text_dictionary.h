// The text dictionary: packs carry a 32-bit hash in place of a long repeated text, and the text
// travels once, as a (kind, hash, text) record of a TextPack. The dictionary remembers per kind
// which hashes it has announced (one bounded, insertion-ordered set per kind group; the oldest
// hash leaves a full set first, so its text is announced again at its next use) and queues each
// new record; one worker, DataText, batches the records into TextPacks and sends them with Sent.
// Every hour, and whenever `text_reset` changes, the sets are emptied so that every text in use is
// announced again.
//
// Threads and locks: SendText, SendHashText and AddHashText run on any thread; the sets and the
// text queue lock themselves. The module lock `lock_` guards the worker's creation and each
// worker iteration, the one-second take included; AddHashText takes it only while the worker does
// not exist yet, so a caller never waits on an iteration. Lock order: `lock_`, then a set's or
// the text queue's own lock, then the sink's (Sent runs inside an iteration).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "noctild/agent/data/send_modes.h"
#include "noctild/util/logutil/logger.h"
#include "tessel/lang/pack/text_pack.h"
#include "tessel/util/hmap/int_linked_set.h"
#include "tessel/util/queue/request_queue.h"

namespace noctild::data {

// The sent-hash sets: X(set, maximum, kind). `textCache` serves kind 0 and every kind without a
// row of its own.
#define NOCTIL_TEXT_SETS(X)                                           \
  X(serviceCache, 2000, tessel::pack::TEXT_SERVICE)                   \
  X(sqlCache, 2000, tessel::pack::TEXT_SQL)                           \
  X(dbcCache, 1000, tessel::pack::TEXT_DB_URL)                        \
  X(httpcUrlCache, 2000, tessel::pack::TEXT_HTTPC_URL)                \
  X(errorCache, 1000, tessel::pack::TEXT_ERROR)                       \
  X(methodCache, 5000, tessel::pack::TEXT_METHOD)                     \
  X(stackCache, 20000, tessel::pack::TEXT_STACK_ELEMENTS)             \
  X(refererCache, 1000, tessel::pack::TEXT_REFERER)                   \
  X(useragentCache, 2000, tessel::pack::TEXT_USER_AGENT)              \
  X(httpcHostCache, 2000, tessel::pack::TEXT_HTTPC_HOST)              \
  X(messageCache, 2000, tessel::pack::TEXT_MESSAGE)                   \
  X(loginCache, 1000, tessel::pack::TEXT_LOGIN)                       \
  X(sqlParamCache, 1000, tessel::pack::TEXT_SQL_PARAM)                \
  X(httpDomainCache, 1000, tessel::pack::TEXT_HTTP_DOMAIN)            \
  X(mtraceSpecCache, 1000, tessel::pack::TEXT_MTRACE_SPEC)            \
  X(mtraceCallerUrlCache, 1000, tessel::pack::TEXT_MTRACE_CALLER_URL) \
  X(textCache, 1000, 0)

struct TextSetRow {
  std::string_view name;
  int64_t max;
  uint8_t kind;
};
inline constexpr TextSetRow kTextSets[] = {
#define NOCTIL_TEXT_SET_ROW(set, max, kind) {#set, max, kind},
    NOCTIL_TEXT_SETS(NOCTIL_TEXT_SET_ROW)
#undef NOCTIL_TEXT_SET_ROW
};
inline constexpr size_t kTextSetCount = std::size(kTextSets);

// The index into kTextSets of the set that remembers a kind.
size_t TextSetOf(uint8_t kind);

// A TextPack is sent as soon as the texts in it reach this many bytes.
inline constexpr int64_t kBufferedMax = 102400;
// While connected, buffered records wait at most this long.
inline constexpr int64_t kTextSendIntervalMs = 5000;
// The worker's longest wait for a record.
inline constexpr int64_t kTextTakeMs = 1000;
inline constexpr int64_t kHourMs = 3600000;

struct TextDictionaryEnv {
  Sender* sender = nullptr;  // the TextPacks go out with its Sent
  // Now (agent clock plus server offset): the hour number and the send timer.
  const logutil::Clock* clock = nullptr;
  // The link's LastConnectedTime: 0 while it is not connected.
  std::function<int64_t()> last_connected;
  // false: the first AddHashText makes the worker but starts no thread; the test drives
  // RunIteration.
  bool start_thread = true;
};

class TextDictionary {
 public:
  explicit TextDictionary(TextDictionaryEnv env);
  // Stops the worker.
  ~TextDictionary();
  TextDictionary(const TextDictionary&) = delete;
  TextDictionary& operator=(const TextDictionary&) = delete;

  // SendHashText with the CRC-32 of the text.
  void SendText(uint8_t kind, std::string_view text);
  // Announces the text once: a hash already in the kind's set is passed over; a new one is queued
  // and, when the queue refuses it, taken out of the set again so that its next use retries.
  void SendHashText(uint8_t kind, int32_t hash, std::string_view text);
  // Queues the record without consulting any set; false when the text queue is full. The first
  // call makes the worker (and starts its thread).
  bool AddHashText(uint8_t kind, int32_t hash, std::string_view text);

  // Ends the worker's thread at once and joins it; it then drops the buffered records and empties
  // the sets, as on `shutdown`. The queue still takes records afterwards, up to its capacity.
  void Stop();

  // One worker iteration, waiting at most wait_ms for a record. For tests that drive the worker
  // without its thread; does nothing before the first AddHashText.
  void RunIteration(int64_t wait_ms);
  // Whether the hash is in the kind's set.
  bool Known(uint8_t kind, int32_t hash) const;
  int64_t SetSize(uint8_t kind) const;
  // Records waiting in the text queue.
  int64_t Queued() const;

 private:
  struct Worker {
    explicit Worker(int64_t capacity) : queue(capacity) {}
    tessel::queue::RequestQueue<tessel::pack::TextRec> queue;
    // The rest is guarded by lock_.
    std::unique_ptr<tessel::pack::TextPack> buffer;
    int64_t buffered_length = 0;
    int64_t last_date = 0;  // hour number of the last reset
    int64_t last_sent = 0;  // of the last send or hold-off
    int32_t text_reset = 0;
  };

  Worker& EnsureWorker();
  // REQUIRES: lock_ is held.
  void Iterate(Worker& w, int64_t wait_ms, std::stop_token stop);
  void SendBuffer(Worker& w, int64_t now);
  void Reset();
  void Loop(std::stop_token stop);

  const TextDictionaryEnv env_;
  std::array<tessel::hmap::IntLinkedSet, kTextSetCount> sets_;

  std::mutex lock_;                                     // the module lock
  std::unique_ptr<Worker> worker_owned_;                // made once under lock_, never replaced
  std::atomic<Worker*> worker_{nullptr};                // set once the worker is complete
  std::mutex thread_mu_;                                // a leaf, taken inside lock_ or alone
  std::jthread thread_;                                 // guarded by thread_mu_
  std::vector<std::pair<uint8_t, int32_t>> sent_keys_;  // guarded by lock_; reused per send
};

// The process's dictionary: the process's send operations, the system clock, the link's
// LastConnectedTime. Made on first use, never destroyed.
TextDictionary& ProcessTextDictionary();

void SendText(uint8_t kind, std::string_view text);
void SendHashText(uint8_t kind, int32_t hash, std::string_view text);
bool AddHashText(uint8_t kind, int32_t hash, std::string_view text);

namespace testing {
// Gives the process functions above a dictionary of the test's own for the scope.
class ScopedProcessTextDictionary {
 public:
  explicit ScopedProcessTextDictionary(TextDictionary& dict);
  ~ScopedProcessTextDictionary();
  ScopedProcessTextDictionary(const ScopedProcessTextDictionary&) = delete;
  ScopedProcessTextDictionary& operator=(const ScopedProcessTextDictionary&) = delete;

 private:
  TextDictionary* saved_;
};
}  // namespace testing

}  // namespace noctild::data
