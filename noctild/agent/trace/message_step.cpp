// Message steps: the handler of message messages (type 11) and addMessage, which the start
// handlers use for the "OriginURL" step.
#include <algorithm>
#include <array>
#include <memory>

#include "noctild/agent/config/config.h"
#include "noctild/agent/trace/tx_handlers.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/util/hash/hash.h"
#include "tessel/util/stringutil/stringutil.h"

namespace noctild::trace {

namespace {

using tessel::stringutil::ParseInt32;
using tessel::stringutil::TrimView;

// Header names whose values are masked whatever the configured list says: they carry sessions
// and credentials, and profiles travel without a cipher.
constexpr std::array<std::string_view, 4> kAlwaysMaskedHeaders = {
    "cookie", "set_cookie", "authorization", "proxy_authorization"};

// Brings header spellings to one form so that they can be looked up in the mask lists:
// "HTTP_Set-Cookie" loses its prefix, is lower-cased in ASCII only, and becomes "set_cookie". An
// entry in kAlwaysMaskedHeaders must be written in this form to match.
std::string HeaderName(std::string_view raw) {
  std::string name(raw.starts_with("HTTP_") ? raw.substr(5) : raw);
  for (char& ch : name) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch == '-') ch = '_';
  }
  return name;
}

// "name=value" lines of a header message, names normalised, masked values "#".
std::string MaskHeaderLines(std::string_view desc) {
  const auto& ignore = config::GetConfig().ProfileHttpHeaderIgnoreKeys;
  std::string out;
  out.reserve(desc.size() + 8);
  size_t from = 0;
  while (true) {
    const size_t lf = desc.find('\n', from);
    const std::string_view piece = desc.substr(from, lf == std::string_view::npos ? lf : lf - from);
    std::string_view raw_name, value;
    // Splits at the first '=', so "a=b=c" gives name "a" and value "b=c". A line without '='
    // leaves both views empty and comes out as a bare "=".
    if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
      raw_name = TrimView(piece.substr(0, eq));
      value = TrimView(piece.substr(eq + 1));
    }
    const std::string name = HeaderName(raw_name);
    const bool masked = ignore.Contains(name) ||
                        std::find(kAlwaysMaskedHeaders.begin(), kAlwaysMaskedHeaders.end(), name) !=
                            kAlwaysMaskedHeaders.end();
    out += name;
    out += '=';
    if (masked) {
      out += '#';
    } else {
      out += value;
    }
    out += '\n';
    // The end is tested after the piece is written, so the last line is kept even when no newline
    // follows it.
    if (lf == std::string_view::npos) break;
    from = lf + 1;
  }
  return out;
}

}  // namespace

// Trims before cutting, so leading blanks do not use up the limit: "  abcdef" with max_len 3 gives
// "abc". The limit counts bytes. The result is a view into `text` and must not outlive it.
std::string_view TrimCut(std::string_view text, size_t max_len) {
  std::string_view t = TrimView(text);
  return t.substr(0, std::min(t.size(), max_len));
}

// A negative Index leaves the step's index, parent and flag untouched.
void StepPrologue(tessel::step::Step& step, const tessel::udp::AbstractPack& message) {
  if (message.Index >= 0) {
    step.SetIndex(message.Index);
    step.SetParent(message.Parent);
    step.SetTrue(tessel::step::FLAG_ALREADY_SET_INDEX);
  }
}

// Milliseconds from the transaction's start, cut to 32 bits: 1000500 against a start of 1000000
// gives 500. The subtraction is unsigned because signed overflow would be undefined; a message
// stamped 200 before the start still comes out as -200.
int32_t StepStartTime(const tessel::udp::AbstractPack& message, const TraceContext& context) {
  return static_cast<int32_t>(static_cast<uint64_t>(message.Time) -
                              static_cast<uint64_t>(context.StartTime));
}

void addMessage(TxScope& scope, TraceContext& context, int32_t start_time, int32_t time,
                std::string_view title, std::string_view value, std::string_view desc,
                int32_t max_len, bool heavy) {
  auto step = std::make_shared<tessel::step::MessageStep>();
  step->SetStartTime(start_time);
  step->Time = time;
  step->Hash = tessel::hash::HashStr(title);
  step->Value = value.empty() ? 0 : ParseInt32(value);
  scope.services().texts->SendHashText(kTextMessage, step->Hash, title);
  // A max_len below 1 means no limit, and the text is then kept without trimming either.
  step->Desc =
      max_len < 1 ? std::string(desc) : std::string(TrimCut(desc, static_cast<size_t>(max_len)));
  if (heavy) {
    context.Profile->AddHeavy(std::move(step));
  } else {
    context.Profile->Add(std::move(step));
  }
}

void profileMsg(TxScope& scope, const tessel::udp::UdpTxMessagePack& message) {
  TraceContext* context = scope.GetContext(message.Txid);
  // A message whose txid has no live transaction is dropped here, before any text is announced.
  if (context == nullptr) return;
  auto step = std::make_shared<tessel::step::MessageStep>();
  StepPrologue(*step, message);
  step->SetStartTime(StepStartTime(message, *context));
  step->Time = message.Elapsed;
  // `Hash` of the message holds the title text, not a number; it is hashed here and announced
  // below so that the step's hash can be resolved.
  step->Hash = tessel::hash::HashStr(message.Hash);
  step->Value = message.Value.empty() ? 0 : ParseInt32(message.Value);
  scope.services().texts->SendHashText(kTextMessage, step->Hash, message.Hash);
  step->Desc = message.Hash == "HTTP-HEADERS" ? MaskHeaderLines(message.Desc) : message.Desc;
  context->Profile->Add(std::move(step));
}

}  // namespace noctild::trace
