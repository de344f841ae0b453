/*
 * Reads, writes and clears the packs that open and close a transaction. Each pack's Fields walks
 * one ordered list of fields chosen by the family and number of Ver, so Ver has to be set before a
 * body is read or written. Process then derives the split URLs, the static flag and the caller's
 * URL hash from the raw texts. The pack that joins start and end builds its layout from the
 * helpers of both halves. Clear empties raw and derived members together, so a reused pack shows
 * nothing of its last message.
 */
#include "tessel/lang/pack/udp/tx_packs.h"

#include <string_view>

#include "tessel/lang/pack/udp/body_fields.h"
#include "tessel/util/stringutil/stringutil.h"

namespace tessel::udp {
namespace {

// Host and Uri as one URL text, with a "/" between them unless Uri begins with one.
urlutil::URL ServiceUrl(std::string_view host, std::string_view uri) {
  // Keeps its capacity between calls on a thread, so a join need not allocate each time; the next
  // call overwrites the text. "shop" and "cart" give "shop/cart", two empty texts give "/".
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
  // ProcessStart leaves IsStatic alone for a text it does not know, so without this reset a reused
  // pack could keep the last request's answer.
  IsStatic = false;
}

void RequestStart::ProcessStart() {
  ServiceURL = ServiceUrl(Host, Uri);
  RefererURL.emplace(Ref);
  if (IsStaticContents.empty()) {
    IsStatic = false;
    return;
  }
  // Only these exact spellings count. "TrUe" or " 1" is in neither list, and IsStatic then keeps
  // the value it had.
  for (const std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (IsStaticContents == yes) IsStatic = true;
  }
  for (const std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (IsStaticContents == no) IsStatic = false;
  }
}

void RequestStart::StartTexts(FieldVisitor& v, bool cut) {
  // A limit of 0 leaves the text whole.
  v.Text("Host", Host, cut ? HTTP_HOST_MAX_SIZE : 0);
  v.Text("Uri", Uri, cut ? HTTP_URI_MAX_SIZE : 0);
  v.Text("Ipaddr", Ipaddr, cut ? HTTP_IP_MAX_SIZE : 0);
  v.Text("UAgent", UAgent, cut ? HTTP_UA_MAX_SIZE : 0);
  v.Text("Ref", Ref, cut ? HTTP_REF_MAX_SIZE : 0);
  v.Text("WClientId", WClientId, cut ? HTTP_USERID_MAX_SIZE : 0);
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
  // Process skips the hash in versions without a caller URL, so an old value would survive there.
  McallerUrlHash = 0;
}

void RequestEnd::TraceIds(FieldVisitor& v) {
  v.Num64("Mtid", Mtid);
  v.Num32("Mdepth", Mdepth);
  v.Num64("McallerTxid", McallerTxid);
}

void RequestEnd::CallerAgent(FieldVisitor& v) {
  v.Num64("McallerPcode", McallerPcode);
  v.Text("McallerSpec", McallerSpec);
  v.Text("McallerUrl", McallerUrl);
}

void RequestEnd::Caller(FieldVisitor& v) {
  // The order of the calls is the order of the fields in the body.
  TraceIds(v);
  CallerAgent(v);
  v.Text("McallerPoidKey", McallerPoidKey);
}

void RequestEnd::CallerStep(FieldVisitor& v) {
  v.Num64("McallerStepId", McallerStepId);
  v.Text("XTraceId", XTraceId);
}

void RequestEnd::Costs(FieldVisitor& v) {
  v.Num64("PeakMem", PeakMem);
  v.Num32("ElapsedUserCPUTime", ElapsedUserCPUTime);
  v.Num32("ElapsedSystemCPUTime", ElapsedSystemCPUTime);
  v.Num32("EFuncCount", EFuncCount);
  v.Num32("ProfEFuncCount", ProfEFuncCount);
  v.Num32("IFuncCount", IFuncCount);
  v.Num32("ProfIFuncCount", ProfIFuncCount);
}

void UdpTxStartPack::Clear() {
  ClearPrefix(true);
  ClearStart();
}

void UdpTxStartPack::Process() {
  ProcessStart();
}

void UdpTxStartPack::Fields(FieldVisitor& v) {
  StartTexts(v, true);
  const int family = VersionFamily(Ver);
  // Family 2 from 20104 and family 6 carry both texts, the flag before the method; family 4 ends
  // after the six texts above.
  if (family == 2 || family == 3 || family == 6) v.Text("IsStaticContents", IsStaticContents);
  if ((family == 1 && Ver >= 10103) || (family == 2 && Ver >= 20104) || family == 5 ||
      family == 6) {
    v.Text("HttpMethod", HttpMethod, HTTP_METHOD_MAX_SIZE);
  }
}

void UdpTxEndPack::Clear() {
  ClearPrefix(true);
  ClearText(Host);
  ClearText(Uri);
  ServiceURL.reset();
  ClearEnd();
}

void UdpTxEndPack::Process() {
  // Nothing is reset when one of the two is empty: a URL from an earlier Process stays until
  // Clear.
  if (!Host.empty() && !Uri.empty()) ServiceURL = ServiceUrl(Host, Uri);
  const int family = VersionFamily(Ver);
  // These conditions mirror the layouts in Fields that hold McallerUrl; a change to one needs the
  // same change to the other.
  if ((family == 1 && Ver >= 10102) || family == 2 || (family == 3 && Ver >= 30102) ||
      family >= 5) {
    McallerUrlHash = stringutil::ParseInt32(McallerUrl);
  }
}

void UdpTxEndPack::SetMcallerUrlHash(int32_t hash) {
  McallerUrlHash = hash;
  // Both forms are set because Fields writes only the text, while Process on the reading side
  // parses it back: -7 travels as "-7".
  McallerUrl = std::to_string(hash);
}

void UdpTxEndPack::Fields(FieldVisitor& v) {
  const int family = VersionFamily(Ver);
  // These versions have no body fields, not even Host and Uri.
  if (family == 4 || (family == 1 && Ver < 10102)) return;
  v.Text("Host", Host);
  v.Text("Uri", Uri);
  switch (family) {
    case 1:
      Caller(v);
      if (Ver >= 10107) v.Num32("Status", Status);
      if (Ver >= 10108) CallerStep(v);
      if (Ver >= 10110) Costs(v);
      break;
    case 2:
      Caller(v);
      if (Ver >= 20104) v.Num32("Status", Status);
      break;
    case 3:
      TraceIds(v);
      // Version 30101 ends after the trace ids. From 30102 the rest of what Caller visits follows,
      // and from 30103 the status and the caller's step.
      if (Ver >= 30102) {
        CallerAgent(v);
        v.Text("McallerPoidKey", McallerPoidKey);
      }
      if (Ver >= 30103) {
        v.Num32("Status", Status);
        CallerStep(v);
      }
      break;
    case 5:
      Caller(v);
      if (Ver >= 50100) v.Num32("Status", Status);
      if (Ver >= 50101) CallerStep(v);
      break;
    default:  // 6: no McallerPoidKey
      TraceIds(v);
      CallerAgent(v);
      v.Num32("Status", Status);
      break;
  }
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

// Family 6 is read with the family-5 rules here, unlike types 1 and 255.
void UdpTxStartEndPack::Fields(FieldVisitor& v) {
  StartTexts(v, false);
  switch (VersionFamily(Ver)) {
    case 1:
      v.Text("HttpMethod", HttpMethod);
      Caller(v);
      if (Ver >= 10107) v.Num32("Status", Status);
      if (Ver >= 10108) CallerStep(v);
      if (Ver >= 10110) Costs(v);
      break;
    // Neither HttpMethod nor Status is carried here at any version, though the separate start and
    // end packs have them from 20104.
    case 2:
      v.Text("IsStaticContents", IsStaticContents);
      Caller(v);
      break;
    case 3:
      v.Text("IsStaticContents", IsStaticContents);
      // Mcaller stands where TraceIds would put McallerTxid, so that helper cannot be used.
      v.Num64("Mtid", Mtid);
      v.Num32("Mdepth", Mdepth);
      v.Num64("Mcaller", Mcaller);
      break;
    case 4:
      break;
    default:  // 5 and 6
      v.Text("HttpMethod", HttpMethod);
      Caller(v);
      if (Ver >= 50100) v.Num32("Status", Status);
      if (Ver >= 50101) CallerStep(v);
      break;
  }
}

}  // namespace tessel::udp
