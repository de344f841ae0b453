// Transaction start and end: the start (type 1) derives the service name, its hashes and the
// client identity and registers the context; the end (255) completes it, feeds the meters and
// hands it to the profile queue; the combined message (254) does both at once and never enters
// the table.
//
// The two paths differ on purpose: the start prefixes the host with its port and adds the
// "OriginURL" step only when step_origin_url_enabled is set, the combined message uses the host
// alone and always adds it; only the separate end sets the extra fields and McallerStepId and
// calls the application-context collector. Both ends feed the status meter and the status
// statistics (the extension sends start and end apart, so feeding them at the combined message
// alone would leave the status buckets empty).
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "noctild/agent/config/config.h"
#include "noctild/agent/trace/transaction_record.h"
#include "noctild/agent/trace/tx_handlers.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/util/hash/hash.h"
#include "tessel/util/hexa32/hexa32.h"
#include "tessel/util/iputil/iputil.h"
#include "tessel/util/stringutil/stringutil.h"

namespace noctild::trace {

namespace {

using config::Config;
using tessel::service::TxRecord;
using tessel::udp::RequestEnd;
using tessel::udp::RequestStart;
using tessel::urlutil::URL;

int32_t TextHash(std::string_view text) {
  return tessel::hash::HashStr(text);
}

void Announce(TxScope& s, uint8_t kind, int32_t hash, std::string_view text) {
  s.services().texts->SendHashText(kind, hash, text);
}

const URL& EmptyUrl() {
  static const URL* const empty = new URL();
  return *empty;
}

const URL& UrlOf(const std::optional<URL>& url) {
  return url ? *url : EmptyUrl();
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

// Steps 1 and 2 of a start: daemon URLs and (with CLI tracing off) CLI requests are not traced;
// any other start counts as an arrival.
bool Arrives(TxScope& s, const Config& conf, const RequestStart& m) {
  if (conf.TraceDaemonEnabled && conf.TraceDaemonUrls.Contains(m.Uri)) return false;
  if (!conf.TraceCLIEnabled && m.Host == "CLI") return false;
  s.services().meters->Arrival(1);
  return true;
}

// The service name of the start's path, its hash and announcement. Returns the path's hash.
int32_t NameService(TxScope& s, const Config& conf, TraceContext& c, std::string_view path) {
  c.ServiceName =
      conf.TraceNormalizeEnabled ? s.services().normalize_service(path) : std::string(path);
  c.ServiceHash = TextHash(c.ServiceName);
  return TextHash(path);
}

void Rename(TraceContext& c, std::string name) {
  c.ServiceName = std::move(name);
  c.ServiceHash = TextHash(c.ServiceName);
}

// Steps 9 to 12 of a start: the host prefix (host, then "/" unless the name or path already
// begins with one), kept query keys (matched against the name before the prefix), the ignore
// list; the HTTP host (the same host text) and the method.
void HostQueryAndMethod(TxScope& s, const Config& conf, TraceContext& c, const RequestStart& m,
                        std::string host, bool slash_first) {
  const bool query = conf.QueryStringEnabled;
  std::string first_name;
  if (query) first_name = c.ServiceName;
  if (conf.ProfileHttpHostEnabled && !m.Host.empty()) {
    Rename(c, slash_first ? "/" + host + c.ServiceName : "/" + host + "/" + c.ServiceName);
  }
  if (query) {
    const auto urls = conf.QueryStringUrls.Get();
    const auto keys = conf.QueryStringKeys.Get();
    const std::string q = MatchQueryString(first_name, UrlOf(c.ServiceURL), *urls, *keys);
    if (!q.empty()) Rename(c, c.ServiceName + "?" + q);
  }
  if (!c.IsStaticContents) c.IsStaticContents = config::IsIgnoreTrace(c.ServiceHash, c.ServiceName);

  c.HttpHost = std::move(host);
  c.HttpHostHash = TextHash(c.HttpHost);
  c.HttpMethod = Upper(m.HttpMethod);
  Announce(s, kTextHttpHost, c.HttpHostHash, c.HttpHost);
}

// The client address: the text before the first comma (a proxy's list), as four bytes.
int32_t ClientAddress(std::string_view ipaddr) {
  if (const size_t comma = ipaddr.find(','); comma != std::string_view::npos) {
    ipaddr = ipaddr.substr(0, comma);
  }
  const std::array<uint8_t, 4> b = tessel::iputil::ToBytes(ipaddr);
  return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                              (uint32_t{b[2]} << 8) | uint32_t{b[3]});
}

// Steps 13 to 21 of a start, shared with the combined message.
template <class Start>
void FillStart(TxScope& s, const Config& conf, TraceContext& c, const Start& m) {
  c.StartTime = m.Time;
  c.RemoteIp = ClientAddress(m.Ipaddr);
  c.StartCpu = m.Cpu;
  c.StartMalloc = m.Mem;
  if (conf.TraceUserAgentEnabled) {
    c.UserAgentString = m.UAgent;
    c.UserAgent = TextHash(m.UAgent);
    Announce(s, kTextUserAgent, c.UserAgent, m.UAgent);
  }
  if (conf.TraceRefererEnabled) {
    const URL& r = UrlOf(m.RefererURL);
    std::string text;
    if (!r.Protocol().empty()) (text += r.Protocol()) += "://";
    text += r.Host();
    if (!r.RawPort().empty()) (text += ":") += r.RawPort();
    text += r.Path();
    if (!r.Query().empty()) (text += "?") += r.Query();
    c.Referer = TextHash(text);
    c.RefererURL.emplace(text);
    Announce(s, kTextReferer, c.Referer, m.Ref);
  }
  c.Txid = m.Txid;
  c.Pid = m.Pid;
  c.ThreadId = m.ThreadId;
  c.ProfileSeq = m.Txid;
  if (conf.TraceUserEnabled) {
    c.WClientId = m.WClientId.empty() ? int64_t{c.RemoteIp} : int64_t{TextHash(m.WClientId)};
  }
  Announce(s, kTextService, c.ServiceHash, c.ServiceName);
  s.services().meters->AddUser(c.WClientId);
}

// The caller fields both ends copy (the separate end also McallerStepId).
void CopyCaller(TraceContext& c, const RequestEnd& m) {
  c.Mtid = m.Mtid;
  c.Mdepth = m.Mdepth;
  c.McallerTxid = m.McallerTxid;
  c.McallerPcode = m.McallerPcode;
  c.McallerSpec = m.McallerSpec;
  c.McallerUrl = m.McallerUrl;
  c.McallerUrlHash = m.McallerUrlHash;
}

// "pcode,okind,oid" of the calling agent, each part trimmed and read as a signed base-32 number
// (empty or invalid: 0). An empty key still has its one (empty) part, so the project code always
// comes from the key.
void SplitCallerKey(TraceContext& c, std::string_view key) {
  std::string_view parts[3];
  size_t n = 0;
  size_t from = 0;
  while (n < 3) {
    const size_t comma = key.find(',', from);
    parts[n++] = key.substr(from, comma == std::string_view::npos ? comma : comma - from);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  auto read = [&](size_t i) {
    return tessel::hexa32::ToLong32(tessel::stringutil::TrimView(parts[i]));
  };
  c.McallerPcode = read(0);
  if (n > 1) c.McallerOkind = static_cast<int32_t>(read(1));
  if (n > 2) c.McallerOid = static_cast<int32_t>(read(2));
}

void FeedStatus(TxScope& s, const Config& conf, const TraceContext& c) {
  if (conf.TxStatusMeterEnabled) s.services().meters->AddStatus(c.Status, c.Elapsed);
  if (conf.StatTxStatusEnabled) {
    s.services().tx_status->Add(c.Status, c.ServiceHash, c.Elapsed, c.Error);
  }
}

// End time now (agent clock plus server offset), start time moved to match the elapsed time.
void StampEnd(TxScope& s, TraceContext& c) {
  c.EndTime = s.services().now();
  c.StartTime = WrapSub(c.EndTime, c.Elapsed);
}

}  // namespace

std::string MatchQueryString(std::string_view name, const URL& url,
                             std::span<const std::string> urls, std::span<const std::string> keys) {
  if (urls.empty() && keys.empty()) return std::string(url.Query());
  if (!tessel::stringutil::InArray(name, urls) && !tessel::stringutil::InArray(url.Path(), urls)) {
    return {};
  }
  if (keys.empty()) return std::string(url.Query());
  const tessel::urlutil::QueryMap params = url.ParseQuery();
  std::string out;
  for (const std::string& key : keys) {
    const auto it = params.find(key);
    if (it == params.end()) continue;
    if (!out.empty()) out += '&';
    out += key;
    if (it->second.size() == 1) {
      (out += '=') += it->second.front();
    } else if (it->second.size() > 1) {
      out += "=ARRAY";
    }
  }
  return out;
}

void startTx(TxScope& s, const tessel::udp::UdpTxStartPack& m) {
  const Config& conf = config::GetConfig();
  if (!Arrives(s, conf, m)) return;
  ContextPtr context = s.manager().NewContext(s.held());
  TraceContext& c = *context;
  c.IsStaticContents = m.IsStatic;

  c.ServiceURL = m.ServiceURL;
  const URL& url = UrlOf(c.ServiceURL);
  const std::string_view path = url.Path();
  const int32_t path_hash = NameService(s, conf, c, path);
  if (!c.ServiceName.empty() && conf.AppContextEnabled) {
    c.AppCtx = s.services().app_context->GetContextPath(path_hash, path);
  }
  Announce(s, kTextService, c.ServiceHash, c.ServiceName);
  if (c.ServiceHash != path_hash) {
    c.OriginURL = path;
    if (conf.StepOriginUrlEnabled) addMessage(s, c, 0, 0, "OriginURL", "", path, 0, false);
  }
  if (config::InArray(m.HttpMethod, *conf.IgnoreHttpMethod.Get())) return;  // released

  HostQueryAndMethod(s, conf, c, m, url.HostPort(), c.ServiceName.starts_with('/'));
  FillStart(s, conf, c, m);
  s.manager().PutContext(s.held(), std::move(context));
}

void endTx(TxScope& s, const tessel::udp::UdpTxEndPack& m) {
  const Config& conf = config::GetConfig();
  ContextPtr context = s.manager().RemoveContext(s.held(), m.Txid);
  if (context == nullptr) {
    if (!conf.TraceCLIEnabled && m.Host == "CLI") return;
    logutil::Println("NC560", "endTx not found Txid=", m.Txid, ",content=", m.Host, m.Uri,
                     ",elapsed=", m.Elapsed);
    return;
  }
  TraceContext& c = *context;
  c.Elapsed = static_cast<int32_t>(WrapSub(m.Time, c.StartTime));
  if (c.IsStaticContents) return;  // released: no meter, no record, no profile

  c.EndCpu = m.Cpu;
  c.EndMalloc = m.Mem;
  StampEnd(s, c);
  CopyCaller(c, m);
  c.McallerStepId = m.McallerStepId;

  c.SetExtraFieldString("x-trace-id", m.XTraceId);
  if (c.McallerTxid == 0 && c.McallerStepId != 0) {
    c.SetExtraField("x-parent-id", tessel::value::NewDecimalValue(c.McallerStepId));
  }
  if (conf.AppType == 4) {
    using tessel::value::NewIntValue;
    c.SetExtraField("peak-memory", tessel::value::NewDecimalValue(m.PeakMem));
    c.SetExtraField("elapsed-utime", NewIntValue(m.ElapsedUserCPUTime));
    c.SetExtraField("elapsed-stime", NewIntValue(m.ElapsedSystemCPUTime));
    c.SetExtraField("external-func-count", NewIntValue(m.EFuncCount));
    c.SetExtraField("prof-external-func-count", NewIntValue(m.ProfEFuncCount));
    c.SetExtraField("internal-func-count", NewIntValue(m.IFuncCount));
    c.SetExtraField("prof-internal-func-count", NewIntValue(m.ProfIFuncCount));
  }
  c.Status = m.Status;
  SplitCallerKey(c, m.McallerPoidKey);

  TxRecord r = TransactionRecord(c, s.services().param_key()->KeyHash(), /*separate_end=*/true);
  s.services().meters->AddService(r, c.McallerPcode, c.McallerOkind, c.McallerOid);
  if (conf.AppContextEnabled) s.services().app_context->EndTx(c.AppCtx, r);
  FeedStatus(s, conf, c);
  s.manager().QueueEnded(s.held(), std::move(context));
}

void startEndTx(TxScope& s, const tessel::udp::UdpTxStartEndPack& m) {
  const Config& conf = config::GetConfig();
  if (!Arrives(s, conf, m)) return;
  ContextPtr context = s.manager().NewContext(s.held());
  TraceContext& c = *context;
  c.IsStaticContents = m.IsStatic;
  if (c.IsStaticContents) return;  // released: only the arrival counts

  c.ServiceURL = m.ServiceURL;
  const URL& url = UrlOf(c.ServiceURL);
  const std::string_view path = url.Path();
  const int32_t path_hash = NameService(s, conf, c, path);
  Announce(s, kTextService, c.ServiceHash, c.ServiceName);
  if (c.ServiceHash != path_hash) {
    addMessage(s, c, 0, 0, "OriginURL", "", path, 0, false);
    c.OriginURL = path;
  }
  if (config::InArray(m.HttpMethod, *conf.IgnoreHttpMethod.Get())) return;  // released

  HostQueryAndMethod(s, conf, c, m, std::string(url.Host()), path.starts_with('/'));

  FillStart(s, conf, c, m);

  c.Elapsed = m.Elapsed;
  c.EndCpu = m.Cpu;
  c.EndMalloc = m.Mem;
  StampEnd(s, c);
  CopyCaller(c, m);
  c.Status = m.Status;
  SplitCallerKey(c, m.McallerPoidKey);

  TxRecord r = TransactionRecord(c, s.services().param_key()->KeyHash(), /*separate_end=*/false);
  s.services().meters->AddService(r, c.McallerPcode, c.McallerOkind, c.McallerOid);
  // No step follows a combined message, so its start values are needed no more: cleared, the
  // worker's deltas (end minus start) give the end values this record carries, not 0.
  c.StartCpu = 0;
  c.StartMalloc = 0;
  FeedStatus(s, conf, c);
  s.manager().QueueEnded(s.held(), std::move(context));
}

}  // namespace noctild::trace
