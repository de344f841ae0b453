// Call steps: outgoing HTTP calls (type 7), methods (12), request parameters (13) and web-socket
// exchanges (16).
#include <array>
#include <memory>
#include <string>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/agent/trace/transaction_record.h"
#include "noctild/agent/trace/tx_handlers.h"
#include "tessel/lang/pack/stat_math.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/util/hash/hash.h"
#include "tessel/util/iputil/iputil.h"

namespace noctild::trace {

namespace {

namespace udp = tessel::udp;
namespace st = tessel::step;
using tessel::hash::HashStr;
using tessel::pack::WrapAdd;

// Bit of MethodStepX's option flags: the step carries CPU and memory at its start.
constexpr int kMethodResource = 1;
// The step carries a stack.
constexpr int kMethodStack = 2;

// Lets profileHttpc bind a reference whether or not the message carries a URL; one shared object
// is never freed, so the reference stays valid.
const tessel::urlutil::URL& EmptyUrl() {
  static const tessel::urlutil::URL* const empty = new tessel::urlutil::URL();
  return *empty;
}

// CPU and memory of the message at its start, relative to the transaction's start.
template <class Step>
void StartResources(Step& step, const udp::AbstractPack& m, const TraceContext& c) {
  step.StartCpu = static_cast<int32_t>(WrapSub(m.Cpu, c.StartCpu));
  // The cast follows the field's own type, since the template serves step types whose StartMem may
  // differ in width.
  step.StartMem = static_cast<decltype(step.StartMem)>(WrapSub(m.Mem, c.StartMalloc));
}

}  // namespace

// Records an outgoing call in the statistics and, when its transaction is known, in that
// transaction's profile. Without a context the call still counts, under service hash 0, but leaves
// no step, meter entry or hash text.
void profileHttpc(TxScope& s, const udp::UdpTxHttpcPack& m) {
  TraceServices& svc = s.services();
  auto step = std::make_shared<st::HttpcStepX>();
  step->Version = st::HTTPC_STEP_DEFAULT_VERSION;
  StepPrologue(*step, m);
  const tessel::urlutil::URL& url = m.HttpcURL ? *m.HttpcURL : EmptyUrl();
  // The normalized path is what gets hashed, and the same string is sent as text at the end, so
  // the hash can be resolved to it.
  const std::string pattern = svc.normalize_httpc(url.Path());
  step->Url = HashStr(pattern);
  step->Host = HashStr(url.Host());
  step->Port = static_cast<int32_t>(url.Port());
  step->Elapsed = m.Elapsed;
  step->StepId = m.StepId;

  TraceContext* c = s.GetContext(m.Txid);
  if (c == nullptr) {
    // May be null, meaning no error to record; the result also sets the error flag of the call
    // statistics.
    const ErrorPtr error = CountedError(s, m);
    svc.stats.httpc->AddHttpcTime(0, step->Url, step->Host, step->Port, step->Elapsed,
                                  error != nullptr);
    if (error) svc.stats.error->AddError(*error, error->ErrorMessage, 0, false, {}, 0, 0);
    return;
  }
  step->SetStartTime(StepStartTime(m, *c));
  if (config::GetConfig().ProfileHttpcResourceEnabled) StartResources(*step, m, *c);
  TakeStepErrors(s, m, *c, *step);

  // Count and time are kept on the context with wrapping addition, so an overflow rolls over
  // instead of being undefined.
  c->HttpcCount = WrapAdd<int32_t>(c->HttpcCount, 1);
  c->HttpcTime = WrapAdd<int32_t>(c->HttpcTime, step->Elapsed);
  // Read after TakeStepErrors has been handed the step, because the meter, the statistics and the
  // choice of profile call below all depend on it.
  const bool error = step->Error != 0;
  svc.meters->AddHttpc(step->Host, step->Elapsed, error);
  svc.stats.httpc->AddHttpcTime(c->ServiceHash, step->Url, step->Host, step->Port, step->Elapsed,
                                error);
  // Copied out because the step is moved into the profile next, and the pointer is empty
  // afterwards.
  const int32_t url_hash = step->Url;
  const int32_t host_hash = step->Host;
  if (error) {
    c->Profile->AddHeavy(std::move(step));
  } else {
    c->Profile->Add(std::move(step));
  }
  svc.texts->SendHashText(kTextHttpcUrl, url_hash, pattern);
  svc.texts->SendHashText(kTextHttpcHost, host_hash, url.Host());
}

void profileMethod(TxScope& s, const udp::UdpTxMethodPack& m) {
  TraceContext* c = s.GetContext(m.Txid);
  // A method step lives only in a profile, so without a transaction there is nothing to record.
  if (c == nullptr) return;
  auto step = std::make_shared<st::MethodStepX>();
  StepPrologue(*step, m);
  std::string method = m.Method;
  // Gives names one form before hashing: "run" becomes "run()", "run(int)" stays as it is, and an
  // empty name becomes "()".
  if (method.empty() || method.back() != ')') method += "()";
  step->Hash = HashStr(method);
  s.services().texts->SendHashText(kTextMethod, step->Hash, method);
  step->SetStartTime(StepStartTime(m, *c));
  step->Elapsed = m.Elapsed;
  if (config::GetConfig().ProfileMethodResourceEnabled) {
    // The flag is set together with the values, so a reader can tell recorded figures from fields
    // left at their defaults.
    step->SetTrue(kMethodResource);
    StartResources(*step, m, *c);
  }
  if (!m.Stack.empty()) {
    step->SetTrue(kMethodStack);
    step->Stack = stackToArray(s, m.Stack);
  }
  c->Profile->Add(std::move(step));
}

// Stores request parameters as encoded bytes, only when the feature is on and the service name
// lies under the configured prefix. Both tests come before any step is built.
void profileSecureMsg(TxScope& s, const udp::UdpTxSecureMessagePack& m) {
  TraceContext* c = s.GetContext(m.Txid);
  if (c == nullptr) return;
  const config::Config& conf = config::GetConfig();
  if (!conf.ProfileHttpParameterEnabled) return;
  // An empty prefix is "/".
  const bool in_prefix = conf.ProfileHttpParameterUrlPrefix.IsEmpty()
                             ? c->ServiceName.starts_with('/')
                             : conf.ProfileHttpParameterUrlPrefix.IsPrefixOf(c->ServiceName);
  if (!in_prefix) return;

  auto step = std::make_shared<st::SecureMsgStep>();
  StepPrologue(*step, m);
  step->SetStartTime(StepStartTime(m, *c));
  step->Hash = HashStr(m.Hash);
  std::string text = m.Desc;
  // Only this exact title is completed from the URL's query; other messages keep their description
  // unchanged.
  if (m.Hash == "GET Parameter" && c->ServiceURL) {
    // The query's parameters the description does not name, by name.
    for (const auto& [name, values] : c->ServiceURL->ParseQuery()) {
      if (m.Desc.find(name) != std::string::npos) continue;
      text += name;
      // A single value is written out and several are not: "a=1" adds "a=1", while "a=1&a=2" adds
      // "a=ARRAY".
      text += values.size() == 1 ? "=" + values.front() : std::string("=ARRAY");
      text += '\n';
    }
  }
  // Held for the whole call, since toParamBytes gets only the raw pointer; that pointer is null
  // when there is no key.
  const std::shared_ptr<const secure::ParamKey> key = s.services().param_key();
  uint8_t check = 0;
  step->Value = toParamBytes(key.get(), text, check);
  // Must follow toParamBytes, which receives `check` to fill in.
  step->Crc = check;
  s.services().texts->SendHashText(kTextMessage, step->Hash, m.Hash);
  c->Profile->Add(std::move(step));
}

void profileWebSocket(TxScope& s, const udp::UdpTxWebSocketPack& m) {
  TraceContext* c = s.GetContext(m.Txid);
  if (c == nullptr) return;
  auto step = std::make_shared<st::SocketStep>();
  StepPrologue(*step, m);
  // With no address in the message the step's address stays unset; otherwise it holds four bytes.
  if (!m.IpAddr.empty()) {
    const std::array<uint8_t, 4> ip = tessel::iputil::ToBytes(m.IpAddr);
    step->IpAddr.assign(ip.begin(), ip.end());
  }
  step->Port = m.Port;
  step->SetStartTime(StepStartTime(m, *c));
  step->Elapsed = m.SocketElapsed;
  // The error is copied from the message as it is; unlike profileHttpc, this adds nothing to the
  // error or call statistics.
  step->Error = m.Error;
  c->Profile->Add(std::move(step));
}

}  // namespace noctild::trace
