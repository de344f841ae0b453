/*
 * Takes datagrams from Put and has worker threads split them into messages for the dispatcher. In
 * channel mode they wait in one bounded channel. In queue mode a datagram pushed out of queue_
 * moves to queue1_, whose own threads dispatch just its TX_END messages, and one pushed out of
 * queue1_ is lost. Blocks of processed and lost datagrams go back to pool_ for reuse. Start
 * launches the threads once; Stop wakes and joins them and is final, as stopping_ is not cleared
 * again.
 */
#include "noctild/extension/udp_manager.h"

#include <exception>
#include <optional>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/lang/pack/udp/datagram.h"
#include "tessel/lang/pack/udp/message_format.h"

namespace noctild::extension {
namespace {

namespace udp = tessel::udp;
using Step = udp::DatagramSplitter::Step;

// Anything below 1 takes the default: a capacity of 0 would make a queue unbounded, and 0 threads
// would leave nothing to drain it.
int32_t OrDefault(int32_t value, int32_t fallback) {
  return value < 1 ? fallback : value;
}

// Splits the datagram and hands each message to `each` under its own guard; a message that fails
// goes to `on_failure` with the failure, and the loop goes on. A short tail ends the datagram
// (`on_tail`); so does a bad length (`on_failure` with its text): what follows the bad header
// cannot be told apart from the bad message's own body, and read as headers it would yield
// garbage steps and ends of random transactions.
template <class Tail, class Failure, class Each>
void ForEachMessage(std::span<const uint8_t> datagram, Tail on_tail, Failure on_failure,
                    Each each) {
  udp::DatagramSplitter split(datagram);
  // One object serves all messages, so a callback must be done with it on return; the next step
  // may overwrite it.
  udp::UdpData m;
  for (;;) {
    switch (split.Next(m)) {
      case Step::kEnd:
        return;
      case Step::kShortTail:
        on_tail(split);
        return;
      case Step::kBadLength:
        on_failure(split.BadLengthText());
        return;
      case Step::kMessage:
        try {
          each(m);
        } catch (...) {
          on_failure(std::current_exception());
        }
        break;
    }
  }
}

}  // namespace

ManagerSettings ManagerSettings::FromConfig() {
  const config::Config& conf = config::GetConfig();
  const ManagerSettings defaults;
  ManagerSettings s;
  s.queue_mode = conf.QueueUdpEnabled;
  s.size = OrDefault(conf.QueueUdpSize, defaults.size);
  s.overflowed_size = OrDefault(conf.QueueUdpOverflowedSize, defaults.overflowed_size);
  s.process_threads = OrDefault(conf.QueueUdpProcessThreadCount, defaults.process_threads);
  return s;
}

// Exactly one mode is built: channel_, or queue_ with queue1_. Later methods tell the mode by
// which pointer is set.
UdpManager::UdpManager(Dispatcher& dispatcher, ManagerSettings settings)
    : dispatcher_(dispatcher), settings_(settings) {
  if (!settings_.queue_mode) {
    channel_ = std::make_unique<BoundedChannel<Datagram>>(static_cast<size_t>(settings_.size));
    return;
  }
  queue_ = std::make_unique<tessel::queue::RequestQueue<Datagram>>(settings_.size);
  queue1_ = std::make_unique<tessel::queue::RequestQueue<Datagram>>(settings_.overflowed_size);
  // Runs under UdpQueue's lock; takes UdpQueue1's.
  queue_->SetOverflowed([this](Datagram evicted) {
    if (config::GetConfig().QueueLogEnabled) {
      logutil::Println("NC610-03", "Udp Queue Overflowed size=", queue1_->Size());
    }
    // The second lock is taken inside the first, so the order is queue_, then queue1_; code that
    // took them the other way round could deadlock.
    queue1_->PutForce(std::move(evicted));
  });
  // Runs under UdpQueue1's lock (and UdpQueue's); the lost datagram's block goes back to the pool,
  // so a flood that keeps both queues full allocates nothing.
  queue1_->SetOverflowed([this](Datagram lost) {
    if (config::GetConfig().QueueLogEnabled) logutil::Println("NC610-02", "UdpQueue1 Overflowed");
    pool_.Return(std::move(lost));
  });
}

UdpManager::~UdpManager() {
  // Joins the threads while the queues and the pool they use still exist.
  Stop();
}

void UdpManager::Start() {
  std::lock_guard lk(threads_lock_);
  // A second call starts nothing, and neither does a call after Stop.
  if (started_ || stopping_) return;
  started_ = true;
  const config::Config& conf = config::GetConfig();
  const int32_t n = settings_.process_threads;
  if (settings_.queue_mode) {
    if (conf.QueueLogEnabled) {
      logutil::Println("NC610-04", "Udp Queue size=", queue_->GetCapacity(), ",",
                       queue1_->GetCapacity(), ",process_thread=", n);
    }
  } else if (conf.QueueLogEnabled) {
    logutil::Println("NC610-00", "Udp Channel size=", channel_->Capacity(),
                     ",conf.QueuUdpSize=", conf.QueueUdpSize.Get(), ",thread_count=", n);
  }
  for (int32_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      while (process()) {
      }
    });
  }
  if (!settings_.queue_mode) return;
  // Queue mode runs twice the configured number: n threads for queue_ and n more for queue1_.
  for (int32_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      while (processTxEnd()) {
      }
    });
  }
}

void UdpManager::Stop() {
  std::lock_guard lk(threads_lock_);
  // Set before the wake-up, since a woken thread that did not see it would go back and block
  // again. Datagrams still waiting are not processed, because process and processTxEnd check the
  // flag after taking one.
  stopping_ = true;
  if (channel_) {
    channel_->Close();
  } else {
    // Unbounded from now on, so the wake-up items evict nothing; an empty datagram is processed
    // as nothing, and a thread that takes one sees the stop.
    queue_->SetCapacity(0);
    queue1_->SetCapacity(0);
    for (int32_t i = 0; i < settings_.process_threads; ++i) {
      queue_->PutForce(Datagram());
      queue1_->PutForce(Datagram());
    }
  }
  threads_.clear();  // joins
}

int64_t UdpManager::Size() const {
  return channel_ ? channel_->Size() : queue_->Size();
}

int64_t UdpManager::Capacity() const {
  return channel_ ? channel_->Capacity() : queue_->GetCapacity();
}

bool UdpManager::IsFull() const {
  const int64_t cap = Capacity();
  // Capacity 0 means unbounded, so such a queue is never full.
  return cap > 0 && Size() >= cap;
}

int64_t UdpManager::OverflowSize() const {
  return queue1_ ? queue1_->Size() : 0;
}

bool UdpManager::Put(Datagram datagram) {
  if (channel_) return channel_->Put(std::move(datagram));
  if (stopping_) return false;
  queue_->PutForce(std::move(datagram));
  // True even when making room moved another datagram on to queue1_.
  return true;
}

bool UdpManager::process() {
  // Held over both the take and the processing, so these threads handle one datagram at a time, in
  // the order taken; processTxEnd has its own lock and runs alongside.
  std::lock_guard lk(manager_lock_);
  if (stopping_) return false;
  try {
    const config::Config& conf = config::GetConfig();
    std::optional<Datagram> datagram;
    if (channel_) {
      if (conf.QueueLogEnabled) logutil::Println("NC612-01", "Udp channel len=", channel_->Size());
      if (channel_->IsFull()) {
        logutil::Println("NC612-02", "Udp Channel Full size=", channel_->Size(),
                         ",cap=", channel_->Capacity());
      }
      datagram = channel_->Take();
    } else {
      if (conf.QueueLogEnabled) logutil::Println("NC612-03", "Udp Queue len=", queue_->Size());
      if (IsFull()) {
        logutil::Println("NC612-04", " Udp Queue Full size=", queue_->Size(),
                         ", cap=", queue_->GetCapacity());
      }
      datagram = queue_->Get();
    }
    if (!datagram || stopping_) return false;
    // With transactions off the datagram is still taken and its block returned, so the queue keeps
    // draining.
    if (conf.TransactionEnabled) ProcessMessages(*datagram);
    pool_.Return(std::move(*datagram));
  } catch (...) {
    logutil::Printf("NC612", "UdpManager process Error %s\r\n", std::current_exception());
  }
  // Reached after a failure too, so one bad datagram does not end the thread.
  return true;
}

bool UdpManager::processTxEnd() {
  if (!queue1_) return false;
  std::lock_guard lk(overflow_lock_);
  if (stopping_) return false;
  try {
    const int64_t cap = queue1_->GetCapacity();
    if (cap > 0 && queue1_->Size() >= cap) {
      logutil::Println("NC612-07", " UdpQueue1 Full size=", queue1_->Size(), ", cap=", cap);
    }
    Datagram datagram = queue1_->Get();
    if (stopping_) return false;
    ProcessTxEndMessages(datagram);
    pool_.Return(std::move(datagram));
  } catch (...) {
    logutil::Printf("NC612-05", "UdpManager processTxEnd Error %s\r\n", std::current_exception());
  }
  return true;
}

void UdpManager::ProcessMessages(std::span<const uint8_t> datagram) {
  ForEachMessage(
      datagram,
      [](const udp::DatagramSplitter& split) {
        logutil::Printf("NC612-05", "header size error ofsset=%d packsize=%d", split.Offset(),
                        split.Size());
      },
      [](const auto& failure) {
        logutil::Println("NC619", "Packet Process Error ", failure, "\n", kNoStack);
      },
      [this](const udp::UdpData& m) { dispatcher_.Dispatch(m); });
}

void UdpManager::ProcessTxEndMessages(std::span<const uint8_t> datagram) {
  ForEachMessage(
      datagram,
      [](const udp::DatagramSplitter& split) {
        logutil::Printf("NC612-04", "header size error ofsset=%d", split.Offset());
      },
      [](const auto& failure) {
        logutil::Println("NC612-05", "Packet Process Error ", failure, "\n", kNoStack);
      },
      [this](const udp::UdpData& m) {
        // Only ends are taken from overflowed datagrams: of a start, an SQL and an end in one
        // datagram, just the end is dispatched, so a transaction already under way can still
        // finish.
        if (m.Type == udp::TX_END) dispatcher_.DispatchEnd(m);
      });
}

}  // namespace noctild::extension
