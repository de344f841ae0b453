/*
 * Moves transaction contexts between a pool and their users. Take wraps an idle or newly built
 * context in a ContextPtr; when that handle lets go, ContextReturner hands the pointer to Return,
 * which clears the context and keeps it for reuse or deletes it. The pool's lock covers just the
 * idle list and the live count, so contexts are built, cleared and deleted outside it.
 */
#include "noctild/agent/trace/trace_context.h"

#include <utility>

#include "tessel/lang/value/scalar_value.h"
#include "tessel/util/dateutil/clock.h"

namespace noctild::trace {

void TraceContext::SetExtraFieldString(const std::string& key, std::string_view text) {
  ExtraFields()->PutString(key, text);
}

void TraceContext::SetExtraField(const std::string& key, tessel::value::ValuePtr value) {
  ExtraFields()->Put(key, std::move(value));
}

tessel::value::ValuePtr TraceContext::GetExtraField(const std::string& key) {
  return ExtraFields()->Get(key);
}

const std::shared_ptr<tessel::value::MapValue>& TraceContext::ExtraFields() {
  if (Fields == nullptr) Fields = tessel::value::NewMapValue();
  return Fields;
}

int64_t TraceContext::GetElapsedTime() const {
  // Subtracting as unsigned wraps for extreme start times, where signed overflow would be
  // undefined.
  return static_cast<int64_t>(static_cast<uint64_t>(tessel::dateutil::SystemNow()) -
                              static_cast<uint64_t>(StartTime));
}

void TraceContext::Clear() {
  // Moved out first because the assignment below would otherwise destroy the collector before
  // RenewProfileCollector receives it.
  std::unique_ptr<IProfileCollector> profile = std::move(Profile);
  // Assigning a fresh record resets every field, including any added later.
  *this = TraceContext();
  Profile = RenewProfileCollector(std::move(profile), this);
}

std::unique_ptr<TraceContext> NewTraceContext() {
  auto c = std::make_unique<TraceContext>();
  c->Profile = NewProfileCollector(ConfiguredCollectingMode(), c.get());
  return c;
}

void ContextReturner::operator()(TraceContext* c) const noexcept {
  if (c == nullptr) return;
  if (pool != nullptr) {
    pool->Return(c);
  } else {
    delete c;
  }
}

ContextPool::~ContextPool() {
  for (TraceContext* c : idle_) delete c;
}

ContextPtr ContextPool::Take() {
  TraceContext* c = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!idle_.empty()) {
      c = idle_.back();
      idle_.pop_back();
    }
    // Counted before a new context exists, so the catch block below has to take the count back
    // when building one fails.
    ++live_;
  }
  if (c == nullptr) {
    try {
      c = NewTraceContext().release();
    } catch (...) {
      std::lock_guard<std::mutex> g(lock_);
      --live_;
      throw;
    }
  }
  return ContextPtr(c, ContextReturner{this});
}

void ContextPool::Return(TraceContext* c) noexcept {
  bool keep = true;
  try {
    c->Clear();
  } catch (...) {
    // A context that cannot be reset (no memory for its collector) is freed instead.
    keep = false;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    --live_;
    if (keep) {
      // Growing the list can throw, and this function is noexcept; the exception is swallowed and
      // the context falls through to the delete below.
      try {
        idle_.push_back(c);
        return;
      } catch (...) {
      }
    }
  }
  delete c;
}

int64_t ContextPool::Live() const {
  std::lock_guard<std::mutex> g(lock_);
  return live_;
}

size_t ContextPool::Idle() const {
  std::lock_guard<std::mutex> g(lock_);
  return idle_.size();
}

ContextPool& GetContextPool() {
  static ContextPool* const pool = new ContextPool();
  return *pool;
}

ContextPtr TakeTraceContext() {
  return GetContextPool().Take();
}

void CloseTraceContext(ContextPtr context) {
  context.reset();
}

}  // namespace noctild::trace
