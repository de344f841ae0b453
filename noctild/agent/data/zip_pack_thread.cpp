#include "noctild/agent/data/zip_pack_thread.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/lang/pack/zip_pack.h"
#include "tessel/util/ansi/ansi.h"

namespace noctild::data {

namespace pk = tessel::pack;

namespace {

// The pack a full queue refused, handed from the queue's refusal callback (which runs under the
// queue's lock) back to Add on the same thread, so it is sent outside that lock.
thread_local pk::PackPtr tl_refused;

}  // namespace

ZipPackThread::ZipPackThread(ZipPackEnv env)
    : env_(std::move(env)), queue_(config::GetConfig().TraceZipQueueSize) {
  queue_.SetFailed([](pk::PackPtr p) { tl_refused = std::move(p); });
}

ZipPackThread::~ZipPackThread() {
  Stop();
}

void ZipPackThread::Add(pk::PackPtr pack) {
  if (!pack) return;
  if (queue_.Put(std::move(pack))) return;
  pk::PackPtr alone = std::move(tl_refused);
  no_zip_sent_.fetch_add(1, std::memory_order_relaxed);
  env_.sender->Send(std::move(alone));
}

void ZipPackThread::Run() {
  queue_.SetCapacity(config::GetConfig().TraceZipQueueSize);
}

void ZipPackThread::Start() {
  std::lock_guard<std::mutex> g(thread_mu_);
  if (started_ || !env_.start_thread) return;
  started_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void ZipPackThread::Stop() {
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

void ZipPackThread::Loop(std::stop_token stop) {
  while (!stop.stop_requested() && !config::GetConfig().Shutdown) {
    Iterate(config::GetConfig().TraceZipMaxWait2Time, stop);
  }
  logutil::Infoln("NC211D-01", "Shutdown ZipPackThread");
}

void ZipPackThread::RunIteration(int64_t wait_ms) {
  Iterate(wait_ms, std::stop_token());
}

void ZipPackThread::Iterate(int64_t wait_ms, std::stop_token stop) {
  try {
    std::optional<pk::PackPtr> pack = queue_.GetTimeout(wait_ms, stop);
    if (stop.stop_requested()) return;
    if (!pack) {
      SendBatch();  // the wait for the next pack ran out
    } else if (*pack) {
      Append(**pack);
    }
  } catch (const std::exception&) {
    logutil::Println("NC111");
  }
}

void ZipPackThread::Append(pk::Pack& pack) {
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

void ZipPackThread::SendBatch() {
  if (buffer_.Size() == 0) return;
  const config::Config& conf = config::GetConfig();
  auto batch = std::make_unique<pk::ZipPack>();
  batch->header.Time = env_.clock->Wall();
  batch->RecordCount = pack_count_;
  batch->Status = pk::UN_ZIPPED;
  const std::span<const uint8_t> raw = buffer_.View();
  if (static_cast<int64_t>(raw.size()) >= static_cast<int64_t>(conf.TraceZipMinSize)) {
    tessel::compressutil::ZipResult zipped =
        env_.zip ? env_.zip(raw) : tessel::compressutil::DoZip(raw);
    if (zipped.Ok()) {
      batch->Status = pk::ZIPPED;
      batch->Records = std::move(zipped.bytes);
    } else {
      // Sent uncompressed: a batch marked compressed without its records would be lost.
      logutil::Println("NC11111", "Error dozip ", zipped.error);
    }
  }
  // The batch owns a copy: the buffer is reused while the link may still hold the batch.
  if (!batch->Records) batch->Records.emplace(raw.begin(), raw.end());
  if (conf.DebugTraceZipEnabled) {
    DebugLine(batch->RecordCount, static_cast<int64_t>(raw.size()),
              static_cast<int64_t>(batch->Records->size()));
  }
  env_.sender->StampAndPut(kQueue2, NET_NORMAL, std::move(batch), false);
  buffer_.Clear();
  pack_count_ = 0;
  first_time_ = 0;
}

void ZipPackThread::DebugLine(int64_t records, int64_t raw_bytes, int64_t sent_bytes) {
  const int64_t interval = config::GetConfig().DebugTraceZipInterval;
  const int64_t now = env_.clock->Wall();
  if (interval > 0) {
    ++zip_sent_;
    if (last_log_ + interval >= now) return;
  }
  std::string line = "ZipPackTrhead ";
  line += tessel::ansi::GREEN;
  line += "zip_sent=" + std::to_string(zip_sent_);
  line += " records=" + std::to_string(records);
  line += " | " + std::to_string(raw_bytes) + "=>" + std::to_string(sent_bytes);
  line += " queue=" + std::to_string(queue_.Size());
  const int64_t alone = NoZipSent();
  if (alone > 0) line += " no_zip_sent=" + std::to_string(alone);
  line += tessel::ansi::RESET;
  logutil::Infoln(line);
  if (interval > 0) {
    last_log_ = now;
    zip_sent_ = 0;
  }
}

ZipPackThread& GetInstanceZipPackThread() {
  static std::mutex create_mu;
  static std::atomic<ZipPackThread*> instance{nullptr};
  if (ZipPackThread* z = instance.load(std::memory_order_acquire)) return *z;
  // The configuration first, outside the lock: its first load may run observers.
  config::GetConfig();
  std::lock_guard<std::mutex> hold(create_mu);
  if (ZipPackThread* z = instance.load(std::memory_order_relaxed)) return *z;
  // Leaked: packs are added from every thread until the process ends.
  auto* z = new ZipPackThread(ZipPackEnv{&ProcessSender(), &logutil::SystemClock(), nullptr, true});
  conf::AddConfObserver("ZipPackThread", z);
  z->Start();
  instance.store(z, std::memory_order_release);
  return *z;
}

}  // namespace noctild::data
