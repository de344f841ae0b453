#include "noctild/agent/data/zip_batcher.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "noctild/util/logutil/logutil.h"
#include "tessel/lang/pack/zip_pack.h"
#include "tessel/util/ansi/ansi.h"

namespace noctild::data {

namespace pk = tessel::pack;

namespace {

// The pack a full queue refused, handed from the queue's refusal callback (which runs under the
// queue's lock) back to Add on the same thread, so it is sent outside that lock.
thread_local pk::PackPtr tl_refused;

// The queue's capacity: profile_zip_queue_size, or its default when that is below 1 (the queue
// would be unbounded).
constexpr int64_t kDefaultQueueSize = 1000;
int64_t ConfiguredQueueSize() {
  const int64_t size = config::GetConfig().TraceZipQueueSize;
  return size < 1 ? kDefaultQueueSize : size;
}

}  // namespace

std::string CountingZipLine(std::string_view prefix, const ZipBatchFigures& f) {
  using std::to_string;
  std::string line(prefix);
  line += tessel::ansi::GREEN;
  line += "zip_sent=" + to_string(f.zip_sent);
  line += " records=" + to_string(f.records);
  line += " | " + to_string(f.raw_bytes) + "=>" + to_string(f.sent_bytes);
  line += " queue=" + to_string(f.queue);
  if (f.no_zip_sent > 0) line += " no_zip_sent=" + to_string(f.no_zip_sent);
  line += tessel::ansi::RESET;
  return line;
}

ZipBatcher::ZipBatcher(ZipBatcherStyle style, ZipBatcherEnv env)
    : style_(style), env_(std::move(env)), queue_(ConfiguredQueueSize()) {
  queue_.SetFailed([](pk::PackPtr p) { tl_refused = std::move(p); });
}

ZipBatcher::~ZipBatcher() {
  Stop();
}

void ZipBatcher::Add(pk::PackPtr pack) {
  if (!pack) return;
  if (queue_.Put(std::move(pack))) return;
  pk::PackPtr alone = std::move(tl_refused);
  no_zip_sent_.fetch_add(1, std::memory_order_relaxed);
  env_.sender->Send(std::move(alone));
}

void ZipBatcher::Run() {
  queue_.SetCapacity(ConfiguredQueueSize());
}

void ZipBatcher::Start() {
  std::lock_guard<std::mutex> g(thread_mu_);
  if (started_ || !env_.start_thread) return;
  started_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void ZipBatcher::Stop() {
  std::jthread thread;
  {
    std::lock_guard<std::mutex> g(thread_mu_);
    started_ = true;  // a stopped batcher does not start again
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

void ZipBatcher::Loop(std::stop_token stop) {
  while (!stop.stop_requested() && !config::GetConfig().Shutdown) {
    Iterate(style_.max_wait(config::GetConfig()), stop);
  }
  logutil::Infoln(style_.shutdown_code, style_.shutdown_text);
}

void ZipBatcher::RunIteration(int64_t wait_ms) {
  Iterate(wait_ms, std::stop_token());
}

void ZipBatcher::Iterate(int64_t wait_ms, std::stop_token stop) {
  try {
    std::optional<pk::PackPtr> pack = queue_.GetTimeout(wait_ms, stop);
    if (stop.stop_requested()) return;
    if (!pack) {
      SendBatch();  // the wait for the next pack ran out
    } else if (*pack) {
      Append(**pack);
    }
  } catch (...) {
    logutil::Println("NC111");
  }
}

void ZipBatcher::Append(pk::Pack& pack) {
  pk::WritePack(buffer_, pack);  // a pack that cannot be written leaves the buffer as it was
  ++pack_count_;
  const config::Config& conf = config::GetConfig();
  const int64_t max_size = conf.TraceZipMaxBufferSize;
  const int64_t time = pack.GetTime();
  if (first_time_ == 0) {
    first_time_ = time;  // a Time of 0 leaves the batch without a first time
    if (buffer_.Size() >= max_size) SendBatch();
    return;
  }
  const int64_t max_wait = conf.TraceZipMaxWaitTime;
  if (buffer_.Size() >= max_size ||
      static_cast<__int128>(time) - first_time_ >= static_cast<__int128>(max_wait)) {
    SendBatch();
  }
}

void ZipBatcher::SendBatch() {
  if (buffer_.Size() == 0) return;
  const config::Config& conf = config::GetConfig();
  auto batch = std::make_unique<pk::ZipPack>();
  batch->header.Time = env_.clock->Wall();
  batch->RecordCount = pack_count_;
  batch->Status = pk::UN_ZIPPED;
  const int64_t raw_bytes = buffer_.Size();
  if (raw_bytes >= static_cast<int64_t>(conf.TraceZipMinSize)) {
    tessel::compressutil::ZipResult zipped =
        env_.zip ? env_.zip(buffer_.View()) : tessel::compressutil::DoZip(buffer_.View());
    if (zipped.Ok()) {
      batch->Status = pk::ZIPPED;
      batch->Records = std::move(zipped.bytes);
    } else {
      // Sent plain: a batch marked compressed without its records would be lost.
      logutil::Println("NC11111", "Error dozip ", zipped.error);
    }
  }
  // The batch owns its records: a plain batch takes the buffer's bytes and the buffer starts
  // anew; after compression the buffer keeps its room for the next batch.
  if (!batch->Records) batch->Records = buffer_.Release();
  // The batch state goes with the records, before anything that can fail: a failed send loses
  // this batch only, and the next one counts and times its own packs.
  buffer_.Clear();
  pack_count_ = 0;
  first_time_ = 0;
  if (conf.DebugTraceZipEnabled) {
    DebugLine(ZipBatchFigures{0, batch->RecordCount, raw_bytes,
                              static_cast<int64_t>(batch->Records->size()), batch->Status,
                              queue_.Size(), NoZipSent()});
  }
  env_.sender->StampAndPut(kQueue2, NET_NORMAL, std::move(batch), false);
}

void ZipBatcher::DebugLine(ZipBatchFigures figures) {
  const int64_t interval = config::GetConfig().DebugTraceZipInterval;
  const int64_t now = env_.clock->Wall();
  if (interval > 0) {
    ++zip_sent_;
    if (last_log_ + interval >= now) return;
  }
  figures.zip_sent = zip_sent_;
  logutil::Infoln(style_.debug_line(figures, interval > 0));
  if (interval > 0) {
    last_log_ = now;
    zip_sent_ = 0;
  }
}

}  // namespace noctild::data
