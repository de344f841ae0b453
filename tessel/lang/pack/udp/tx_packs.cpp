#include "tessel/lang/pack/udp/tx_packs.h"

#include <string_view>

#include "tessel/lang/pack/udp/body_fields.h"
#include "tessel/util/stringutil/stringutil.h"

namespace tessel::udp {
namespace {

// The six texts every start layout begins with; the start pack's writer cuts them.
template <typename P, typename V>
void StartTexts(P& p, V& v, bool cut) {
  v.Text("Host", p.Host, cut ? HTTP_HOST_MAX_SIZE : 0);
  v.Text("Uri", p.Uri, cut ? HTTP_URI_MAX_SIZE : 0);
  v.Text("Ipaddr", p.Ipaddr, cut ? HTTP_IP_MAX_SIZE : 0);
  v.Text("UAgent", p.UAgent, cut ? HTTP_UA_MAX_SIZE : 0);
  v.Text("Ref", p.Ref, cut ? HTTP_REF_MAX_SIZE : 0);
  v.Text("WClientId", p.WClientId, cut ? HTTP_USERID_MAX_SIZE : 0);
}

template <typename P, typename V>
void Method(P& p, V& v, bool cut) {
  v.Text("HttpMethod", p.HttpMethod, cut ? HTTP_METHOD_MAX_SIZE : 0);
}

template <typename P, typename V>
void StaticContents(P& p, V& v) {
  v.Text("IsStaticContents", p.IsStaticContents);
}

// Mtid, Mdepth, McallerTxid.
template <typename P, typename V>
void TraceIds(P& p, V& v) {
  v.Num64("Mtid", p.Mtid);
  v.Num32("Mdepth", p.Mdepth);
  v.Num64("McallerTxid", p.McallerTxid);
}

// McallerPcode, McallerSpec, McallerUrl.
template <typename P, typename V>
void CallerAgent(P& p, V& v) {
  v.Num64("McallerPcode", p.McallerPcode);
  v.Text("McallerSpec", p.McallerSpec);
  v.Text("McallerUrl", p.McallerUrl);
}

template <typename P, typename V>
void Caller(P& p, V& v) {
  TraceIds(p, v);
  CallerAgent(p, v);
  v.Text("McallerPoidKey", p.McallerPoidKey);
}

template <typename P, typename V>
void Status(P& p, V& v) {
  v.Num32("Status", p.Status);
}

template <typename P, typename V>
void CallerStep(P& p, V& v) {
  v.Num64("McallerStepId", p.McallerStepId);
  v.Text("XTraceId", p.XTraceId);
}

template <typename P, typename V>
void Costs(P& p, V& v) {
  v.Num64("PeakMem", p.PeakMem);
  v.Num32("ElapsedUserCPUTime", p.ElapsedUserCPUTime);
  v.Num32("ElapsedSystemCPUTime", p.ElapsedSystemCPUTime);
  v.Num32("EFuncCount", p.EFuncCount);
  v.Num32("ProfEFuncCount", p.ProfEFuncCount);
  v.Num32("IFuncCount", p.IFuncCount);
  v.Num32("ProfIFuncCount", p.ProfIFuncCount);
}

constexpr auto kStartLayout = [](auto& p, auto& v) {
  StartTexts(p, v, true);
  switch (VersionFamily(p.Ver)) {
    case 1:
      if (p.Ver >= 10103) Method(p, v, true);
      break;
    case 2:
      StaticContents(p, v);
      if (p.Ver >= 20104) Method(p, v, true);
      break;
    case 3:
      StaticContents(p, v);
      break;
    case 5:
      Method(p, v, true);
      break;
    case 6:
      StaticContents(p, v);
      Method(p, v, true);
      break;
    default:
      break;
  }
};

constexpr auto kEndLayout = [](auto& p, auto& v) {
  const int32_t ver = p.Ver;
  const int family = VersionFamily(ver);
  if (family == 4 || (family == 1 && ver < 10102)) return;
  v.Text("Host", p.Host);
  v.Text("Uri", p.Uri);
  switch (family) {
    case 1:
      Caller(p, v);
      if (ver >= 10107) Status(p, v);
      if (ver >= 10108) CallerStep(p, v);
      if (ver >= 10110) Costs(p, v);
      break;
    case 2:
      Caller(p, v);
      if (ver >= 20104) Status(p, v);
      break;
    case 3:
      TraceIds(p, v);
      if (ver >= 30102) {
        CallerAgent(p, v);
        v.Text("McallerPoidKey", p.McallerPoidKey);
      }
      if (ver >= 30103) {
        Status(p, v);
        CallerStep(p, v);
      }
      break;
    case 5:
      Caller(p, v);
      if (ver >= 50100) Status(p, v);
      if (ver >= 50101) CallerStep(p, v);
      break;
    default:  // 6: no McallerPoidKey
      TraceIds(p, v);
      CallerAgent(p, v);
      Status(p, v);
      break;
  }
};

// Family 6 is read with the family-5 rules here, unlike types 1 and 255.
constexpr auto kStartEndLayout = [](auto& p, auto& v) {
  const int32_t ver = p.Ver;
  StartTexts(p, v, false);
  switch (VersionFamily(ver)) {
    case 1:
      Method(p, v, false);
      Caller(p, v);
      if (ver >= 10107) Status(p, v);
      if (ver >= 10108) CallerStep(p, v);
      if (ver >= 10110) Costs(p, v);
      break;
    case 2:
      StaticContents(p, v);
      Caller(p, v);
      break;
    case 3:
      StaticContents(p, v);
      v.Num64("Mtid", p.Mtid);
      v.Num32("Mdepth", p.Mdepth);
      v.Num64("Mcaller", p.Mcaller);
      break;
    case 4:
      break;
    default:  // 5 and 6
      Method(p, v, false);
      Caller(p, v);
      if (ver >= 50100) Status(p, v);
      if (ver >= 50101) CallerStep(p, v);
      break;
  }
};

// Host and Uri as one URL text, with a "/" between them unless Uri begins with one.
urlutil::URL ServiceUrl(std::string_view host, std::string_view uri) {
  thread_local std::string joined;
  joined.assign(host);
  if (uri.empty() || uri.front() != '/') joined += '/';
  joined += uri;
  return urlutil::URL(joined);
}

}  // namespace

void RequestStart::SetStaticContents(bool flag) {
  IsStatic = flag;
  IsStaticContents = flag ? "1" : "0";
}

void RequestStart::ClearStart() {
  ClearText(Host);
  ClearText(Uri);
  ClearText(Ipaddr);
  ClearText(UAgent);
  ClearText(Ref);
  ClearText(WClientId);
  ClearText(HttpMethod);
  ClearText(IsStaticContents);
  ServiceURL.reset();
  RefererURL.reset();
  IsStatic = false;
}

void RequestStart::ProcessStart() {
  ServiceURL = ServiceUrl(Host, Uri);
  RefererURL.emplace(Ref);
  if (IsStaticContents.empty()) {
    IsStatic = false;
    return;
  }
  for (const std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (IsStaticContents == yes) IsStatic = true;
  }
  for (const std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (IsStaticContents == no) IsStatic = false;
  }
}

void RequestEnd::ClearEnd() {
  ClearText(McallerSpec);
  ClearText(McallerUrl);
  ClearText(McallerPoidKey);
  ClearText(XTraceId);
  Mtid = 0;
  Mdepth = 0;
  Mcaller = 0;
  McallerTxid = 0;
  McallerPcode = 0;
  Status = 0;
  McallerStepId = 0;
  PeakMem = 0;
  ElapsedUserCPUTime = 0;
  ElapsedSystemCPUTime = 0;
  EFuncCount = 0;
  ProfEFuncCount = 0;
  IFuncCount = 0;
  ProfIFuncCount = 0;
  McallerUrlHash = 0;
}

void UdpTxStartPack::Clear() {
  ClearPrefix(true);
  ClearStart();
}

void UdpTxStartPack::Process() {
  ProcessStart();
}

void UdpTxStartPack::Read(io::DataInputX& in) {
  ReadBody(*this, in, kStartLayout);
}

void UdpTxStartPack::Write(io::DataOutputX& out) const {
  WriteBody(*this, out, kStartLayout);
}

std::string UdpTxStartPack::ToString() const {
  return BodyString(*this, kStartLayout);
}

void UdpTxEndPack::Clear() {
  ClearPrefix(true);
  ClearText(Host);
  ClearText(Uri);
  ServiceURL.reset();
  ClearEnd();
}

void UdpTxEndPack::Process() {
  if (!Host.empty() && !Uri.empty()) ServiceURL = ServiceUrl(Host, Uri);
  const int family = VersionFamily(Ver);
  if ((family == 1 && Ver >= 10102) || family == 2 || (family == 3 && Ver >= 30102) ||
      family >= 5) {
    McallerUrlHash = stringutil::ParseInt32(McallerUrl);
  }
}

void UdpTxEndPack::SetMcallerUrlHash(int32_t hash) {
  McallerUrlHash = hash;
  McallerUrl = std::to_string(hash);
}

void UdpTxEndPack::Read(io::DataInputX& in) {
  ReadBody(*this, in, kEndLayout);
}

void UdpTxEndPack::Write(io::DataOutputX& out) const {
  WriteBody(*this, out, kEndLayout);
}

std::string UdpTxEndPack::ToString() const {
  return BodyString(*this, kEndLayout);
}

void UdpTxStartEndPack::Clear() {
  ClearPrefix(true);
  ClearStart();
  ClearEnd();
}

void UdpTxStartEndPack::Process() {
  ProcessStart();
  const int family = VersionFamily(Ver);
  if ((family == 1 && Ver >= 10102) || family == 2 || family >= 5) {
    McallerUrlHash = stringutil::ParseInt32(McallerUrl);
  }
}

void UdpTxStartEndPack::Read(io::DataInputX& in) {
  ReadBody(*this, in, kStartEndLayout);
}

void UdpTxStartEndPack::Write(io::DataOutputX& out) const {
  WriteBody(*this, out, kStartEndLayout);
}

std::string UdpTxStartEndPack::ToString() const {
  return BodyString(*this, kStartEndLayout);
}

}  // namespace tessel::udp
