// The packs that frame a transaction: its start (type 1), its end (255), and both in one message
// (254, for a request an extension reports only once it has ended). Process splits the service
// and referer URLs, reads the static-content flag and the caller's URL hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tessel/lang/pack/udp/udp_pack.h"
#include "tessel/util/urlutil/url.h"

namespace tessel::udp {

// What a start carries about the request.
struct RequestStart {
  std::string Host;
  std::string Uri;
  std::string Ipaddr;
  std::string UAgent;
  std::string Ref;
  std::string WClientId;
  std::string HttpMethod;
  std::string IsStaticContents;  // the flag as an extension sends it

  // Derived by Process.
  std::optional<urlutil::URL> ServiceURL;  // Host and Uri split
  std::optional<urlutil::URL> RefererURL;  // Ref split
  bool IsStatic = false;

  // IsStatic to flag, IsStaticContents to "1" or "0".
  void SetStaticContents(bool flag);

 protected:
  void ClearStart();
  // ServiceURL from Host and Uri (a "/" put between when Uri does not begin with one, also when
  // it is empty), RefererURL from Ref, IsStatic from IsStaticContents.
  void ProcessStart();
  // Host, Uri, Ipaddr, UAgent, Ref, WClientId, with the start pack's cuts when cut is set.
  void StartTexts(FieldVisitor& v, bool cut);
};

// What an end carries about the caller, the response and the request's cost.
struct RequestEnd {
  int64_t Mtid = 0;  // distributed trace id
  int32_t Mdepth = 0;
  int64_t Mcaller = 0;  // read only by family 3 of type 254
  int64_t McallerTxid = 0;
  int64_t McallerPcode = 0;
  std::string McallerSpec;
  std::string McallerUrl;      // the caller's URL hash as a decimal text
  std::string McallerPoidKey;  // "pcode,okind,oid" of the calling agent
  int32_t Status = 0;
  int64_t McallerStepId = 0;
  std::string XTraceId;
  int64_t PeakMem = 0;
  int32_t ElapsedUserCPUTime = 0;
  int32_t ElapsedSystemCPUTime = 0;
  int32_t EFuncCount = 0;
  int32_t ProfEFuncCount = 0;
  int32_t IFuncCount = 0;
  int32_t ProfIFuncCount = 0;

  // Derived by Process from McallerUrl (0 when it is no signed 32-bit number).
  int32_t McallerUrlHash = 0;

 protected:
  void ClearEnd();
  // Mtid, Mdepth, McallerTxid.
  void TraceIds(FieldVisitor& v);
  // McallerPcode, McallerSpec, McallerUrl.
  void CallerAgent(FieldVisitor& v);
  // TraceIds, CallerAgent, McallerPoidKey.
  void Caller(FieldVisitor& v);
  // McallerStepId, XTraceId.
  void CallerStep(FieldVisitor& v);
  // PeakMem and the six counts.
  void Costs(FieldVisitor& v);
};

class UdpTxStartPack final : public UdpPack, public RequestStart {
 public:
  UdpTxStartPack() { Flush = true; }
  void Clear() override;
  uint8_t GetPackType() const override { return TX_START; }
  void Process() override;

 protected:
  void Fields(FieldVisitor& v) override;
};

class UdpTxEndPack final : public UdpPack, public RequestEnd {
 public:
  UdpTxEndPack() { Flush = true; }
  void Clear() override;
  uint8_t GetPackType() const override { return TX_END; }
  // ServiceURL only when Host and Uri are both set; McallerUrlHash where the layout has
  // McallerUrl.
  void Process() override;

  // McallerUrlHash to hash, McallerUrl to its decimal text.
  void SetMcallerUrlHash(int32_t hash);

  std::string Host;
  std::string Uri;
  std::optional<urlutil::URL> ServiceURL;

 protected:
  void Fields(FieldVisitor& v) override;
};

class UdpTxStartEndPack final : public UdpPack, public RequestStart, public RequestEnd {
 public:
  UdpTxStartEndPack() { Flush = true; }
  void Clear() override;
  uint8_t GetPackType() const override { return TX_START_END; }
  // As the start (the service URL is split even when Host or Uri is empty), then the caller URL
  // hash of the end, except in family 3 whose layout has no McallerUrl.
  void Process() override;

 protected:
  void Fields(FieldVisitor& v) override;
};

}  // namespace tessel::udp
