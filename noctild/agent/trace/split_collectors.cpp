/*
 * Bounds the memory of long transactions by handing full step buffers to sender threads while the
 * transaction still runs. The large collector sends each full buffer as a numbered chunk. The
 * split collector sends it as a child transaction and puts a message step in the parent's buffer,
 * which itself leaves as a chunk when full. A hand-over happens only when a step meets a full
 * buffer, so the newest steps stay behind for GetSteps. It reads the transaction through parent_,
 * which must be set and alive by then.
 */
#include "noctild/agent/trace/split_collectors.h"

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <utility>

#include "noctild/agent/trace/split_senders.h"
#include "noctild/agent/trace/trace_context.h"
#include "noctild/agent/trace/tx_handlers.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/util/hash/hash.h"

namespace noctild::trace {

namespace {

constexpr std::string_view kVirtualTx = "Virtual-Tx";

StepList LastOf(const StepList& v, int32_t n) {
  // The count is clamped first, so n = 5 on three steps takes three, and zero or a negative n
  // gives an empty list.
  const size_t take = n <= 0 ? 0 : std::min(static_cast<size_t>(n), v.size());
  return StepList(v.end() - static_cast<ptrdiff_t>(take), v.end());
}

// A new buffer after a hand-over: the transaction is known to be long, so its room is taken at
// once (a buffer is bounded by BUFFER_MAX either way).
StepList FreshBuffer(int32_t max) {
  // Needs max > 0: a negative value would become a huge size. Both StoreLocked methods return
  // before this when the limit is 0 or less.
  StepList v;
  v.reserve(static_cast<size_t>(max));
  return v;
}

// Subtracts as unsigned because signed overflow is undefined; the result wraps instead.
int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

// The id is the bit pattern of a normally distributed double: a draw of 1.0 gives
// 4607182418800017408, and a negative draw gives a negative id. Each thread seeds its own
// generator once, so no lock is needed.
int64_t NewChildTxid() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::normal_distribution<double> normal(0.0, 1.0);
  return std::bit_cast<int64_t>(normal(gen));
}

// ---- ProfileLargeCollector ----

ProfileLargeCollector::ProfileLargeCollector(const CollectorLimits& limits,
                                             TraceContext* transaction)
    : parent_(transaction), buffer_max_(limits.max_count) {}

// parent_ stays, and its Txid is read only at a hand-over, so a reused context sends its chunks
// under the id it has then.
void ProfileLargeCollector::Reset(const CollectorLimits& limits) {
  std::lock_guard<std::mutex> g(lock_);
  buffer_max_ = limits.max_count;
  EmptyStepsKeepingLittle(buffer_);
  split_count_ = 0;
  position_ = 0;
  numbering_ = StepNumbering();
}

// Returns whether the step was stored. With a limit of 3, steps 1 to 3 stay in the buffer; step 4
// sends them as chunk 0 and starts the next buffer.
bool ProfileLargeCollector::StoreLocked(StepPtr step) {
  if (step == nullptr || buffer_max_ <= 0) return false;
  if (static_cast<int64_t>(buffer_.size()) >= buffer_max_) {
    const SplitSenders& senders = CurrentSplitSenders();
    StepList full = std::exchange(buffer_, FreshBuffer(buffer_max_));
    // A full queue loses the chunk; it is counted all the same.
    senders.step_thread().Add(senders.clock->Now(), parent_->Txid, split_count_, std::move(full));
    ++split_count_;
  }
  // The numbering is not restarted after a hand-over, so indices run on from one chunk to the
  // next.
  numbering_.Assign(*step);
  buffer_.push_back(std::move(step));
  ++position_;
  return true;
}

void ProfileLargeCollector::Add(StepPtr step) {
  std::lock_guard<std::mutex> g(lock_);
  StoreLocked(std::move(step));
}

void ProfileLargeCollector::AddHeavy(StepPtr step) {
  // Add takes the lock, and std::mutex is not recursive, so it must not be held here.
  Add(std::move(step));
}

void ProfileLargeCollector::AddTail(StepPtr step) {
  Add(std::move(step));
}

// Looks only at the current buffer: right after a hand-over it returns one step, even for n = 5.
StepList ProfileLargeCollector::GetLastSteps(int32_t n) const {
  std::lock_guard<std::mutex> g(lock_);
  return LastOf(buffer_, n);
}

int32_t ProfileLargeCollector::GetSplitCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return split_count_;
}

// Returns the steps not yet sent, in order of arrival; GetSplitCount tells how many chunks went
// before them.
StepList ProfileLargeCollector::GetSteps() {
  std::lock_guard<std::mutex> g(lock_);
  return buffer_;
}

bool ProfileLargeCollector::HasStep() const {
  std::lock_guard<std::mutex> g(lock_);
  return position_ > 0;
}

void ProfileLargeCollector::Push(StepPtr step) {
  std::lock_guard<std::mutex> g(lock_);
  // The pointer is taken before the move and stays valid because the buffer then owns the step.
  // Open must follow the store, which gives the step its index.
  tessel::step::Step* s = step.get();
  if (StoreLocked(std::move(step))) numbering_.Open(*s);
}

void ProfileLargeCollector::Pop(StepPtr) {
  std::lock_guard<std::mutex> g(lock_);
  numbering_.Close();
}

// ---- ProfileSplitTxCollector ----

ProfileSplitTxCollector::ProfileSplitTxCollector(const CollectorLimits& limits,
                                                 TraceContext* transaction)
    : parent_(transaction), buffer_max_(limits.max_count) {}

// Clearing the hash makes the next transaction send the message text again.
void ProfileSplitTxCollector::Reset(const CollectorLimits& limits) {
  std::lock_guard<std::mutex> g(lock_);
  buffer_max_ = limits.max_count;
  EmptyStepsKeepingLittle(parent_buffer_);
  EmptyStepsKeepingLittle(child_buffer_);
  parent_split_count_ = 0;
  child_split_tx_num_ = 1;
  child_start_ = 0;
  virtual_tx_hash_ = 0;
  numbering_ = StepNumbering();
}

// The split comes before the step is numbered and stored, so the step that finds the buffer full
// becomes the first of the next child.
bool ProfileSplitTxCollector::StoreLocked(StepPtr step) {
  if (step == nullptr || buffer_max_ <= 0) return false;
  if (static_cast<int64_t>(child_buffer_.size()) >= buffer_max_) {
    StepList full = std::exchange(child_buffer_, FreshBuffer(buffer_max_));
    SplitOffLocked(child_split_tx_num_, std::move(full));
    ++child_split_tx_num_;
  }
  numbering_.Assign(*step);
  child_buffer_.push_back(std::move(step));
  return true;
}

// Times are relative to the start of the parent. With StartTime 1000, child_start_ 300 and a clock
// of 1500, the child starts at 300 and lasts 200, and child_start_ becomes 500 for the next one.
void ProfileSplitTxCollector::SplitOffLocked(int32_t n, StepList steps) {
  const SplitSenders& senders = CurrentSplitSenders();
  const TraceContext& t = *parent_;
  const int64_t now = senders.clock->Wall();
  const int64_t elapsed = WrapSub(WrapSub(now, t.StartTime), child_start_);
  const int32_t child_elapsed = static_cast<int32_t>(elapsed);
  const int32_t child_start = static_cast<int32_t>(child_start_);
  std::string name = t.ServiceName + "-" + std::to_string(n);
  const int64_t child_txid = NewChildTxid();
  // A full queue loses the child; the parent still gets its message step.
  senders.virtual_tx_thread().Add(now, name, child_txid, child_start, child_elapsed, t,
                                  std::move(steps));

  // Room is made before the message step is added, so the parent buffer never exceeds the limit.
  if (static_cast<int64_t>(parent_buffer_.size()) >= buffer_max_) {
    StepList full = std::exchange(parent_buffer_, FreshBuffer(buffer_max_));
    senders.step_thread().Add(now, t.Txid, parent_split_count_, std::move(full));
    ++parent_split_count_;
  }
  // Zero means not yet sent, so the text goes out at the first split and later ones reuse the
  // hash.
  if (virtual_tx_hash_ == 0) {
    virtual_tx_hash_ = tessel::hash::HashStr(kVirtualTx);
    if (senders.texts != nullptr)
      senders.texts->SendHashText(kTextMessage, virtual_tx_hash_, kVirtualTx);
  }
  // This step bypasses numbering_ and takes no running index. For a child named shop-1 with id 42,
  // Desc reads "shop-1 <42>".
  auto m = std::make_shared<tessel::step::MessageStep>();
  m->SetStartTime(child_start);
  m->Hash = virtual_tx_hash_;
  m->Time = child_elapsed;
  m->Desc = std::move(name) + " <" + std::to_string(child_txid) + ">";
  parent_buffer_.push_back(std::move(m));
  child_start_ = WrapSub(now, t.StartTime);
}

void ProfileSplitTxCollector::Add(StepPtr step) {
  std::lock_guard<std::mutex> g(lock_);
  StoreLocked(std::move(step));
}

void ProfileSplitTxCollector::AddHeavy(StepPtr step) {
  Add(std::move(step));
}

void ProfileSplitTxCollector::AddTail(StepPtr step) {
  Add(std::move(step));
}

StepList ProfileSplitTxCollector::GetLastSteps(int32_t n) const {
  std::lock_guard<std::mutex> g(lock_);
  return LastOf(child_buffer_, n);
}

// Counts the chunks of the parent's message steps, not the child transactions.
int32_t ProfileSplitTxCollector::GetSplitCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return parent_split_count_;
}

// Message steps come first, then the steps not split off. With a limit of 3 and seven steps, that
// is two messages and step 7.
StepList ProfileSplitTxCollector::GetSteps() {
  std::lock_guard<std::mutex> g(lock_);
  StepList out;
  out.reserve(parent_buffer_.size() + child_buffer_.size());
  out.insert(out.end(), parent_buffer_.begin(), parent_buffer_.end());
  out.insert(out.end(), child_buffer_.begin(), child_buffer_.end());
  return out;
}

bool ProfileSplitTxCollector::HasStep() const {
  std::lock_guard<std::mutex> g(lock_);
  return !parent_buffer_.empty() || !child_buffer_.empty();
}

void ProfileSplitTxCollector::Push(StepPtr step) {
  std::lock_guard<std::mutex> g(lock_);
  tessel::step::Step* s = step.get();
  if (StoreLocked(std::move(step))) numbering_.Open(*s);
}

void ProfileSplitTxCollector::Pop(StepPtr) {
  std::lock_guard<std::mutex> g(lock_);
  numbering_.Close();
}

std::unique_ptr<ProfileLargeCollector> NewProfileLargeCollector(const CollectorLimits& limits,
                                                                TraceContext* transaction) {
  return std::make_unique<ProfileLargeCollector>(limits, transaction);
}

std::unique_ptr<ProfileSplitTxCollector> NewProfileSplitTxCollector(const CollectorLimits& limits,
                                                                    TraceContext* transaction) {
  return std::make_unique<ProfileSplitTxCollector>(limits, transaction);
}

}  // namespace noctild::trace
