// Errors: the handler of error messages (type 10), the error of a SQL, HTTP-call or connection
// step (profileErrorStep), stack conversion and the exception-class sets.
#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "noctild/agent/config/config.h"
#include "noctild/agent/trace/text_key_cache.h"
#include "noctild/agent/trace/tx_handlers.h"
#include "tessel/lang/service/tx_record.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/util/hash/hash.h"
#include "tessel/util/stringutil/stringutil.h"

namespace noctild::trace {

namespace {

// Application types whose error messages become heavy message steps of their own (PHP among
// them); for the others the error waits for the next SQL or HTTP-call step.
bool ErrorAsMessageStep(int32_t app_type) {
  return app_type == 4 || app_type == 8 || app_type == 21 || app_type == 23;
}

// Application types whose stacks are kept first line first.
bool StackInOrder(int32_t app_type) {
  return app_type == 4 || app_type == 10 || app_type == 21;
}

// The error's value, level and record in the transaction.
void RecordError(TxScope& s, const ErrorPtr& record, TraceContext& c) {
  const config::Config& conf = config::GetConfig();
  // Each call overwrites Thr, Error and ErrorLevel, so a transaction ends up with the last error
  // recorded for it.
  c.Thr = record;
  const StepList snap = c.Profile->GetStep4Error();
  c.Error = s.services().stats.error->AddError(*record, record->ErrorMessage, c.ServiceHash,
                                               conf.ErrorSnapEnabled, snap, 0, 0);
  // Ignored classes are not looked at here; the callers have to filter them out first.
  c.ErrorLevel = IsBizException(*record) ? tessel::service::INFO : tessel::service::WARNING;
}

}  // namespace

// Turns a stack text into the hashes of its lines, announcing each kept line on the way. Empty
// lines do not use up depth: with a depth of 2, the lines a, empty, b, c give the hashes of a and
// b.
std::vector<int32_t> stackToArray(TxScope& s, std::string_view text) {
  const config::Config& conf = config::GetConfig();
  // A negative depth becomes 0 before the cast; cast directly it would be a huge size_t and lift
  // the limit.
  const size_t depth = static_cast<size_t>(std::max<int32_t>(conf.TraceErrorCallstackDepth, 0));
  std::vector<int32_t> hashes;
  size_t from = 0;
  // The position may equal the text's size, where substr still works and yields an empty line that
  // is skipped. After the last line it is one past the size, which ends the loop.
  while (hashes.size() < depth && from <= text.size()) {
    size_t lf = text.find('\n', from);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view line = text.substr(from, lf - from);
    from = lf + 1;
    if (line.empty()) continue;
    const int32_t h = tessel::hash::HashStr(line);
    s.services().texts->SendHashText(kTextStack, h, line);
    hashes.push_back(h);
  }
  // The reversal follows the depth cut, so the lines kept are the first ones of the text in either
  // order.
  if (!StackInOrder(conf.AppType)) std::reverse(hashes.begin(), hashes.end());
  return hashes;
}

// Building a record already announces its stack lines, so this happens even when the caller then
// drops the error as ignored.
ErrorPtr ErrorRecord(TxScope& s, const tessel::udp::StepError& m) {
  auto r = std::make_shared<stat::ErrorThrowable>();
  r->ErrorClassName = m.ErrorType;
  r->ErrorMessage = m.ErrorMessage;
  r->ErrorStack = stackToArray(s, m.Stack);
  return r;
}

bool IsIgnoreException(const stat::ErrorThrowable& r) {
  const auto& set = config::GetConfig().IgnoreExceptions;
  // The sets are looked up by HashCode32 of the class name, not by the HashStr value used for
  // announced texts.
  return set.Size() > 0 && set.Contains(HashCode32(r.ErrorClassName));
}

bool IsBizException(const stat::ErrorThrowable& r) {
  const auto& set = config::GetConfig().BizExceptions;
  return set.Size() > 0 && set.Contains(HashCode32(r.ErrorClassName));
}

// Null means that there is nothing to count: the message has no error type, or its class is
// ignored. Test the result before passing it to profileErrorStep, which dereferences it.
ErrorPtr CountedError(TxScope& s, const tessel::udp::StepError& m) {
  if (m.ErrorType.empty()) return nullptr;
  ErrorPtr record = ErrorRecord(s, m);
  return IsIgnoreException(*record) ? nullptr : record;
}

void profileErrorStep(TxScope& s, const ErrorPtr& record, TraceContext& c) {
  if (IsIgnoreException(*record)) return;
  RecordError(s, record, c);
}

void profileError(TxScope& s, const tessel::udp::UdpTxErrorPack& m) {
  const ErrorPtr record = ErrorRecord(s, m);
  if (IsIgnoreException(*record)) return;
  TraceContext* c = s.GetContext(m.Txid);
  // With no context there is no profile to snapshot and no service to name, so the error is
  // counted under service hash 0 and nothing else is recorded.
  if (c == nullptr) {
    s.services().stats.error->AddError(*record, record->ErrorMessage, 0, false, {}, 0, 0);
    return;
  }
  if (ErrorAsMessageStep(config::GetConfig().AppType)) {
    auto step = std::make_shared<tessel::step::MessageStep>();
    StepPrologue(*step, m);
    step->SetStartTime(StepStartTime(m, *c));
    step->Time = m.Elapsed;
    // The error type serves as the step's hashed text, while the message itself travels in Desc,
    // cut to kErrorDescBytes.
    step->Hash = tessel::hash::HashStr(m.ErrorType);
    step->Value = 0;
    s.services().texts->SendHashText(kTextMessage, step->Hash, m.ErrorType);
    step->Desc = TrimCut(m.ErrorMessage, kErrorDescBytes);
    c->Profile->AddHeavy(std::move(step));
  } else {
    c->ErrorStep = true;
  }
  // Comes after the message step was added, so the profile already holds that step when the error
  // snapshot is read.
  RecordError(s, record, *c);
}

}  // namespace noctild::trace
