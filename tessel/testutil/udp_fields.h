// Test support (header-only, so it stays out of the library): every body field of an intake pack
// by name, as text, listed by hand apart from the packs' layouts, so tests can pin which fields a
// version's layout fills and compare packs whole.
#pragma once

#include <map>
#include <string>

#include "tessel/lang/pack/udp/step_packs.h"
#include "tessel/lang/pack/udp/tx_packs.h"

namespace tessel::testutil {

using UdpFields = std::map<std::string, std::string>;

namespace udp_fields_detail {

// Adds eight keys whose values are stored as they stand, because the fields are texts already,
// IsStaticContents included. None of them is also a key of End, so both helpers can fill one map
// without overwriting each other.
inline void Start(UdpFields& f, const udp::RequestStart& p) {
  f["Host"] = p.Host;
  f["Uri"] = p.Uri;
  f["Ipaddr"] = p.Ipaddr;
  f["UAgent"] = p.UAgent;
  f["Ref"] = p.Ref;
  f["WClientId"] = p.WClientId;
  f["HttpMethod"] = p.HttpMethod;
  f["IsStaticContents"] = p.IsStaticContents;
}

// Adds eighteen keys, with numbers turned into decimal text, so a -1 appears as "-1". Host and Uri
// are not among them: BodyFields adds them itself for TX_END, while Start supplies them for
// TX_START_END.
inline void End(UdpFields& f, const udp::RequestEnd& p) {
  f["Mtid"] = std::to_string(p.Mtid);
  f["Mdepth"] = std::to_string(p.Mdepth);
  f["Mcaller"] = std::to_string(p.Mcaller);
  f["McallerTxid"] = std::to_string(p.McallerTxid);
  f["McallerPcode"] = std::to_string(p.McallerPcode);
  f["McallerSpec"] = p.McallerSpec;
  f["McallerUrl"] = p.McallerUrl;
  f["McallerPoidKey"] = p.McallerPoidKey;
  f["Status"] = std::to_string(p.Status);
  f["McallerStepId"] = std::to_string(p.McallerStepId);
  f["XTraceId"] = p.XTraceId;
  f["PeakMem"] = std::to_string(p.PeakMem);
  f["ElapsedUserCPUTime"] = std::to_string(p.ElapsedUserCPUTime);
  f["ElapsedSystemCPUTime"] = std::to_string(p.ElapsedSystemCPUTime);
  f["EFuncCount"] = std::to_string(p.EFuncCount);
  f["ProfEFuncCount"] = std::to_string(p.ProfEFuncCount);
  f["IFuncCount"] = std::to_string(p.IFuncCount);
  f["ProfIFuncCount"] = std::to_string(p.ProfIFuncCount);
}

// Adds the three error texts for the pack types that carry them next to their own fields, and for
// TX_ERROR, where they are the whole map.
inline void Error(UdpFields& f, const udp::StepError& p) {
  f["ErrorType"] = p.ErrorType;
  f["ErrorMessage"] = p.ErrorMessage;
  f["Stack"] = p.Stack;
}

}  // namespace udp_fields_detail

// The fields a message body can carry (no prefix, nothing derived by Process).
inline UdpFields BodyFields(const udp::UdpPack& pack) {
  namespace d = udp_fields_detail;
  UdpFields f;
  // The pack type alone picks the static_cast and nothing checks it at run time, so GetPackType
  // must agree with the object's real class; a mismatch would be undefined behaviour.
  switch (pack.GetPackType()) {
    case udp::TX_START:
      d::Start(f, static_cast<const udp::UdpTxStartPack&>(pack));
      break;
    case udp::TX_END: {
      const auto& p = static_cast<const udp::UdpTxEndPack&>(pack);
      f["Host"] = p.Host;
      f["Uri"] = p.Uri;
      d::End(f, p);
      break;
    }
    case udp::TX_START_END: {
      // The same pack is read once as a RequestStart and once as a RequestEnd, giving 8 + 18 = 26
      // keys.
      const auto& p = static_cast<const udp::UdpTxStartEndPack&>(pack);
      d::Start(f, p);
      d::End(f, p);
      break;
    }
    case udp::TX_DB_CONN: {
      const auto& p = static_cast<const udp::UdpTxDbcPack&>(pack);
      f["Dbc"] = p.Dbc;
      d::Error(f, p);
      break;
    }
    case udp::TX_SQL: {
      const auto& p = static_cast<const udp::UdpTxSqlPack&>(pack);
      f["Dbc"] = p.Dbc;
      f["Sql"] = p.Sql;
      f["Fetch"] = std::to_string(p.Fetch);
      d::Error(f, p);
      break;
    }
    case udp::TX_SQL_PARAM: {
      const auto& p = static_cast<const udp::UdpTxSqlParamPack&>(pack);
      f["Dbc"] = p.Dbc;
      f["Sql"] = p.Sql;
      f["Param"] = p.Param;
      d::Error(f, p);
      break;
    }
    case udp::TX_RESULT_SET: {
      // No error texts are added here, unlike in the other SQL cases, so those keys are absent
      // from the map and not merely empty.
      const auto& p = static_cast<const udp::UdpTxResultSetPack&>(pack);
      f["Dbc"] = p.Dbc;
      f["Sql"] = p.Sql;
      f["Fetch"] = std::to_string(p.Fetch);
      break;
    }
    case udp::TX_HTTPC: {
      const auto& p = static_cast<const udp::UdpTxHttpcPack&>(pack);
      f["Url"] = p.Url;
      f["StepId"] = std::to_string(p.StepId);
      d::Error(f, p);
      break;
    }
    case udp::TX_ERROR:
      d::Error(f, static_cast<const udp::UdpTxErrorPack&>(pack));
      break;
    case udp::TX_MSG: {
      const auto& p = static_cast<const udp::UdpTxMessagePack&>(pack);
      f["Hash"] = p.Hash;
      f["Value"] = p.Value;
      f["Desc"] = p.Desc;
      break;
    }
    case udp::TX_SECURE_MSG: {
      // The keys are the same as for TX_MSG and the map does not record the pack type, so a
      // message and a secure message with equal texts give equal maps. Tests that must tell them
      // apart have to compare the type too.
      const auto& p = static_cast<const udp::UdpTxSecureMessagePack&>(pack);
      f["Hash"] = p.Hash;
      f["Value"] = p.Value;
      f["Desc"] = p.Desc;
      break;
    }
    case udp::TX_METHOD: {
      // `Stack` is the pack's own field here and comes without ErrorType and ErrorMessage.
      const auto& p = static_cast<const udp::UdpTxMethodPack&>(pack);
      f["Method"] = p.Method;
      f["Stack"] = p.Stack;
      break;
    }
    case udp::TX_WEB_SOCKET: {
      const auto& p = static_cast<const udp::UdpTxWebSocketPack&>(pack);
      // Keys are case-sensitive: this one is `IpAddr`, while a request start uses `Ipaddr`.
      f["IpAddr"] = p.IpAddr;
      f["Port"] = std::to_string(p.Port);
      // PrefixFields uses the key `Elapsed` too, for the prefix's own value, so the two maps
      // cannot be merged into one without losing an entry.
      f["Elapsed"] = std::to_string(p.SocketElapsed);
      f["Error"] = std::to_string(p.Error);
      break;
    }
    // A type without a case gives an empty map, so a new pack type needs a case here before
    // comparisons of its fields mean anything.
    default:
      break;
  }
  return f;
}

// The prefix record's fields.
inline UdpFields PrefixFields(const udp::AbstractPack& p) {
  // Numbers go through std::to_string, but Flush is spelled out, since that call would turn a bool
  // into "1" or "0".
  return {{"Ver", std::to_string(p.Ver)},       {"Txid", std::to_string(p.Txid)},
          {"Time", std::to_string(p.Time)},     {"Elapsed", std::to_string(p.Elapsed)},
          {"Cpu", std::to_string(p.Cpu)},       {"Mem", std::to_string(p.Mem)},
          {"Pid", std::to_string(p.Pid)},       {"ThreadId", std::to_string(p.ThreadId)},
          {"Index", std::to_string(p.Index)},   {"Parent", std::to_string(p.Parent)},
          {"Flush", p.Flush ? "true" : "false"}};
}

}  // namespace tessel::testutil
