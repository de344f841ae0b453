/*
 * Moves texts from the announcing threads to the server in two stages. A caller claims the hash in
 * its kind's set and queues a record; the worker's iterations gather records in a buffer, which
 * SendBuffer hands to Sent when size, time or a reset calls for it. Both sides change the sets:
 * callers insert hashes, and the worker removes those of a failed pack or clears everything. The
 * functions at the end route the free calls to one process-wide dictionary that a test can swap.
 */
#include "noctild/agent/data/text_dictionary.h"

#include <exception>
#include <string>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/agent/data/link_sink.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/util/hash/hash.h"

namespace noctild::data {

namespace pk = tessel::pack;

namespace {

constexpr size_t kDefaultSet = kTextSetCount - 1;  // textCache
// MakeSetIndex treats the last row as the fallback and never reads its kind, so a row added after
// textCache must fail to compile.
static_assert(kTextSets[kDefaultSet].name == "textCache");

// Fills the table with the fallback first, then overwrites the kinds that have a row. Kind 7 thus
// ends at index 6, stackCache, while kind 13 keeps index 16, textCache.
constexpr std::array<uint8_t, 256> MakeSetIndex() {
  std::array<uint8_t, 256> index{};
  for (auto& i : index) i = static_cast<uint8_t>(kDefaultSet);
  for (size_t s = 0; s < kDefaultSet; ++s) index[kTextSets[s].kind] = static_cast<uint8_t>(s);
  return index;
}
constexpr std::array<uint8_t, 256> kSetIndex = MakeSetIndex();

}  // namespace

size_t TextSetOf(uint8_t kind) {
  return kSetIndex[kind];
}

TextDictionary::TextDictionary(TextDictionaryEnv env) : env_(std::move(env)) {
  for (size_t s = 0; s < kTextSetCount; ++s) sets_[s].SetMax(kTextSets[s].max);
}

// The thread must be joined before any member goes: sent_keys_ is declared after thread_ and would
// otherwise be destroyed while an iteration could still use it.
TextDictionary::~TextDictionary() {
  Stop();
}

void TextDictionary::SendText(uint8_t kind, std::string_view text) {
  SendHashText(kind, tessel::hash::HashStr(text), text);
}

void TextDictionary::SendHashText(uint8_t kind, int32_t hash, std::string_view text) {
  tessel::hmap::IntLinkedSet& set = sets_[TextSetOf(kind)];
  // Put checks and inserts in one call, so of several threads announcing the same new hash only
  // one goes on to queue it.
  if (set.Put(hash).has_value()) return;  // announced since the last reset
  if (!AddHashText(kind, hash, text)) set.Remove(hash);
}

bool TextDictionary::AddHashText(uint8_t kind, int32_t hash, std::string_view text) {
  // The record owns a copy of the text, so the caller's view need only last for this call.
  return EnsureWorker().queue.Put(pk::TextRec{kind, hash, std::string(text)});
}

TextDictionary::Worker& TextDictionary::EnsureWorker() {
  // Pairs with the release store below: whoever sees the pointer also sees the finished worker,
  // without taking lock_.
  if (Worker* w = worker_.load(std::memory_order_acquire)) return *w;
  std::lock_guard<std::mutex> hold(lock_);
  // Another thread may have made the worker while this one waited; the mutex already gives the
  // ordering, so a relaxed load is enough.
  if (Worker* w = worker_.load(std::memory_order_relaxed)) return *w;
  const config::Config& conf = config::GetConfig();
  const int64_t capacity = conf.QueueTextSize;
  auto w = std::make_unique<Worker>(capacity);
  if (conf.QueueLogEnabled) logutil::Println("NC10701-01", "textQueue=", capacity);
  // Starting from the current hour and setting keeps the first iteration from resetting. last_sent
  // stays 0, so on a live link the first record normally goes out without waiting for the
  // interval.
  w->last_date = env_.clock->Now() / kHourMs;
  w->text_reset = conf.TextReset;
  w->buffer = std::make_unique<pk::TextPack>();
  worker_owned_ = std::move(w);
  worker_.store(worker_owned_.get(), std::memory_order_release);
  if (env_.start_thread) {
    // Started only after worker_ is stored, because Loop dereferences it straight away.
    std::lock_guard<std::mutex> g(thread_mu_);
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  return *worker_owned_;
}

void TextDictionary::Loop(std::stop_token stop) {
  Worker& w = *worker_.load(std::memory_order_acquire);
  while (!stop.stop_requested() && !config::GetConfig().Shutdown) {
    std::lock_guard<std::mutex> hold(lock_);
    Iterate(w, kTextTakeMs, stop);
  }
  logutil::Infoln("NC211-05", "Shutdown DataText");
  std::lock_guard<std::mutex> hold(lock_);
  w.buffer = std::make_unique<pk::TextPack>();  // dropped, not sent
  w.buffered_length = 0;
  Reset();
}

void TextDictionary::Iterate(Worker& w, int64_t wait_ms, std::stop_token stop) {
  try {
    std::optional<pk::TextRec> rec = w.queue.GetTimeout(wait_ms, stop);
    // A record taken just as the stop arrives is dropped, like the buffered ones that Loop then
    // discards.
    if (stop.stop_requested()) return;
    if (rec) {
      // The size must be read before the record is moved into the buffer.
      w.buffered_length += static_cast<int64_t>(rec->Text.size());
      w.buffer->AddText(std::move(*rec));
      if (w.buffered_length >= kBufferedMax) SendBuffer(w, env_.clock->Now());
    }
    const int64_t now = env_.clock->Now();
    if (env_.last_connected() == 0 || w.buffer->records->empty()) {
      w.last_sent = now;  // the timer runs only while something waits on a live link
    } else if (now - w.last_sent >= kTextSendIntervalMs) {
      SendBuffer(w, now);
    }
    const int64_t hour = now / kHourMs;
    const int32_t text_reset = config::GetConfig().TextReset;
    // Tests for difference, not growth, so a clock set back or a lowered text_reset also triggers
    // the reset.
    if (hour != w.last_date || text_reset != w.text_reset) {
      w.last_date = hour;
      w.text_reset = text_reset;
      if (!w.buffer->records->empty()) SendBuffer(w, now);
      Reset();
    }
  } catch (const std::exception& e) {
    logutil::Println("NC10701", " Recover:", e.what());
  }
}

void TextDictionary::SendBuffer(Worker& w, int64_t now) {
  w.last_sent = now;
  std::unique_ptr<pk::TextPack> pack = std::move(w.buffer);
  // The replacement is in place before Sent runs, so the worker still has a usable, empty buffer
  // if Sent throws.
  w.buffer = std::make_unique<pk::TextPack>();
  w.buffered_length = 0;
  sent_keys_.clear();
  // Copied now because the pack is given away to Sent and cannot be read afterwards.
  for (const pk::TextRec& r : *pack->records) sent_keys_.emplace_back(r.Div, r.Hash);
  // A pack the link refused (or failed to take) must not leave its hashes behind: the texts are
  // announced again at their next use instead of the server seeing numbers it cannot name until
  // the next reset.
  auto forget = [this] {
    for (const auto& [kind, hash] : sent_keys_) sets_[TextSetOf(kind)].Remove(hash);
  };
  try {
    if (env_.sender->Sent(std::move(pack))) return;
  } catch (...) {
    forget();
    throw;
  }
  forget();
}

void TextDictionary::Reset() {
  logutil::Println("NC10702", " Text Map Reset");
  for (auto& set : sets_) set.Clear();
}

void TextDictionary::Stop() {
  std::jthread thread;
  {
    // Not lock_: an iteration holds it across its wait, which only the stop request ends.
    std::lock_guard<std::mutex> g(thread_mu_);
    // Moving the thread out lets the join run without thread_mu_ held, and a second Stop finds
    // nothing to join.
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

void TextDictionary::RunIteration(int64_t wait_ms) {
  Worker* w = worker_.load(std::memory_order_acquire);
  if (w == nullptr) return;
  std::lock_guard<std::mutex> hold(lock_);
  // A default stop_token never reports a stop, so only wait_ms bounds the wait.
  Iterate(*w, wait_ms, std::stop_token());
}

bool TextDictionary::Known(uint8_t kind, int32_t hash) const {
  return sets_[TextSetOf(kind)].Contains(hash);
}

int64_t TextDictionary::SetSize(uint8_t kind) const {
  return sets_[TextSetOf(kind)].Size();
}

int64_t TextDictionary::Queued() const {
  Worker* w = worker_.load(std::memory_order_acquire);
  return w == nullptr ? 0 : w->queue.Size();
}

namespace {

std::atomic<TextDictionary*>& ProcessSlot() {
  static std::atomic<TextDictionary*> slot{nullptr};
  return slot;
}

TextDictionary& DefaultTextDictionary() {
  // Leaked: texts are announced from every thread until the process ends.
  static TextDictionary* const dict = new TextDictionary(TextDictionaryEnv{
      &ProcessSender(), &logutil::SystemClock(), [] { return LinkLastConnectedTime(); }, true});
  return *dict;
}

}  // namespace

TextDictionary& ProcessTextDictionary() {
  if (TextDictionary* d = ProcessSlot().load(std::memory_order_acquire)) return *d;
  TextDictionary& d = DefaultTextDictionary();
  TextDictionary* expected = nullptr;
  // Installs the default only if the slot is still empty, so a dictionary stored meanwhile by a
  // test scope is kept; the reload returns whichever is there.
  ProcessSlot().compare_exchange_strong(expected, &d, std::memory_order_acq_rel);
  return *ProcessSlot().load(std::memory_order_acquire);
}

void SendText(uint8_t kind, std::string_view text) {
  ProcessTextDictionary().SendText(kind, text);
}
void SendHashText(uint8_t kind, int32_t hash, std::string_view text) {
  ProcessTextDictionary().SendHashText(kind, hash, text);
}
bool AddHashText(uint8_t kind, int32_t hash, std::string_view text) {
  return ProcessTextDictionary().AddHashText(kind, hash, text);
}

namespace testing {

// Saving through ProcessTextDictionary creates the default if needed, so saved_ is never null.
// Nested scopes must end in reverse order to restore the right one.
ScopedProcessTextDictionary::ScopedProcessTextDictionary(TextDictionary& dict)
    : saved_(&ProcessTextDictionary()) {
  ProcessSlot().store(&dict, std::memory_order_release);
}

ScopedProcessTextDictionary::~ScopedProcessTextDictionary() {
  ProcessSlot().store(saved_, std::memory_order_release);
}

}  // namespace testing

}  // namespace noctild::data
