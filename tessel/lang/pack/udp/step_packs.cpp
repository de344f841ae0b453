#include "tessel/lang/pack/udp/step_packs.h"

#include "tessel/lang/pack/udp/body_fields.h"
#include "tessel/lang/pack/udp/connection_mask.h"

namespace tessel::udp {
namespace {

template <typename P, typename V>
void ErrorTexts(P& p, V& v) {
  v.Text("ErrorType", p.ErrorType);
  v.Text("ErrorMessage", p.ErrorMessage);
  v.Text("Stack", p.Stack);
}

constexpr auto kDbcLayout = [](auto& p, auto& v) {
  v.Text("Dbc", p.Dbc);
  const int family = VersionFamily(p.Ver);
  if ((family == 1 && p.Ver >= 10105) || family == 3 || family == 5) ErrorTexts(p, v);
};

constexpr auto kSqlLayout = [](auto& p, auto& v) {
  v.Text("Dbc", p.Dbc);
  v.Text("Sql", p.Sql);
  switch (VersionFamily(p.Ver)) {
    case 1:
      if (p.Ver >= 10105) ErrorTexts(p, v);
      break;
    case 2:
      if (p.Ver >= 20102) v.Num32("Fetch", p.Fetch);
      break;
    case 3:
    case 5:
      ErrorTexts(p, v);
      break;
    case 6:
      v.Num32("Fetch", p.Fetch);
      break;
    default:
      break;
  }
};

constexpr auto kSqlParamLayout = [](auto& p, auto& v) {
  v.Text("Dbc", p.Dbc);
  v.Text("Sql", p.Sql);
  v.Text("Param", p.Param);
  ErrorTexts(p, v);
};

constexpr auto kResultSetLayout = [](auto& p, auto& v) {
  v.Text("Dbc", p.Dbc);
  v.Text("Sql", p.Sql);
  v.Num32("Fetch", p.Fetch);
};

constexpr auto kHttpcLayout = [](auto& p, auto& v) {
  v.Text("Url", p.Url);
  switch (VersionFamily(p.Ver)) {
    case 1:
      if (p.Ver >= 10102) v.Num64("StepId", p.StepId);
      if (p.Ver >= 10105) ErrorTexts(p, v);
      break;
    case 2:
    case 6:
      v.Num64("StepId", p.StepId);
      break;
    case 3:
    case 5:
      v.Num64("StepId", p.StepId);
      ErrorTexts(p, v);
      break;
    default:
      break;
  }
};

constexpr auto kErrorLayout = [](auto& p, auto& v) {
  v.Text("ErrorType", p.ErrorType);
  v.Text("ErrorMessage", p.ErrorMessage);
  const int family = VersionFamily(p.Ver);
  if (family == 2 || family == 3) v.Text("Stack", p.Stack);
};

constexpr auto kMessageLayout = [](auto& p, auto& v) {
  v.Text("Hash", p.Hash, MESSAGE_HASH_MAX_SIZE);
  v.Text("Value", p.Value);
  v.Text("Desc", p.Desc, MESSAGE_DESC_MAX_SIZE);
};

constexpr auto kSecureMessageLayout = [](auto& p, auto& v) {
  v.Text("Hash", p.Hash);
  v.Text("Value", p.Value);
  v.Text("Desc", p.Desc);
};

constexpr auto kMethodLayout = [](auto& p, auto& v) {
  v.Text("Method", p.Method);
  v.Text("Stack", p.Stack);
};

constexpr auto kWebSocketLayout = [](auto& p, auto& v) {
  v.Text("IpAddr", p.IpAddr);
  v.Num32("Port", p.Port);
  v.Num32("Elapsed", p.SocketElapsed);
  v.Num64("Error", p.Error);
};

// Connection texts are masked and statements marked in the families whose extensions expect it.
bool MasksConnections(int32_t ver) {
  const int family = VersionFamily(ver);
  return family == 1 || family == 5;
}

std::string ParseValueLists(const ValueListMap& values, size_t key_cut, size_t value_cut) {
  std::string out;
  for (const auto& [key, list] : values) {
    out.append(key, 0, key_cut);
    out += '=';
    if (!list.empty()) out.append(list.front(), 0, value_cut);
    out += '\n';
  }
  return out;
}

}  // namespace

void StepError::ClearError() {
  ClearText(ErrorType);
  ClearText(ErrorMessage);
  ClearText(Stack);
}

void UdpTxDbcPack::Clear() {
  ClearPrefix(false);
  ClearError();
  ClearText(Dbc);
}

void UdpTxDbcPack::Process() {
  if (MasksConnections(Ver)) MaskConnectionText(Dbc);
}

void UdpTxDbcPack::Read(io::DataInputX& in) {
  ReadBody(*this, in, kDbcLayout);
}

void UdpTxDbcPack::Write(io::DataOutputX& out) const {
  WriteBody(*this, out, kDbcLayout);
}

std::string UdpTxDbcPack::ToString() const {
  return BodyString(*this, kDbcLayout);
}

void UdpTxSqlPack::Clear() {
  ClearPrefix(false);
  ClearError();
  ClearText(Dbc);
  ClearText(Sql);
  Fetch = 0;
}

void UdpTxSqlPack::Process() {
  if (!MasksConnections(Ver)) return;
  MaskConnectionText(Dbc);
  MarkLongSql(Sql);
}

void UdpTxSqlPack::Read(io::DataInputX& in) {
  ReadBody(*this, in, kSqlLayout);
}

void UdpTxSqlPack::Write(io::DataOutputX& out) const {
  WriteBody(*this, out, kSqlLayout);
}

std::string UdpTxSqlPack::ToString() const {
  return BodyString(*this, kSqlLayout);
}

void UdpTxSqlParamPack::Clear() {
  ClearPrefix(false);
  ClearError();
  ClearText(Dbc);
  ClearText(Sql);
  ClearText(Param);
}

void UdpTxSqlParamPack::Process() {
  if (!MasksConnections(Ver)) return;
  MaskConnectionText(Dbc);
  MarkLongSql(Sql);
}

void UdpTxSqlParamPack::Read(io::DataInputX& in) {
  ReadBody(*this, in, kSqlParamLayout);
}

void UdpTxSqlParamPack::Write(io::DataOutputX& out) const {
  WriteBody(*this, out, kSqlParamLayout);
}

std::string UdpTxSqlParamPack::ToString() const {
  return BodyString(*this, kSqlParamLayout);
}

void UdpTxResultSetPack::Clear() {
  ClearPrefix(false);
  ClearText(Dbc);
  ClearText(Sql);
  Fetch = 0;
}

void UdpTxResultSetPack::Read(io::DataInputX& in) {
  ReadBody(*this, in, kResultSetLayout);
}

void UdpTxResultSetPack::Write(io::DataOutputX& out) const {
  WriteBody(*this, out, kResultSetLayout);
}

std::string UdpTxResultSetPack::ToString() const {
  return BodyString(*this, kResultSetLayout);
}

void UdpTxHttpcPack::Clear() {
  ClearPrefix(false);
  ClearError();
  ClearText(Url);
  StepId = 0;
  HttpcURL.reset();
}

void UdpTxHttpcPack::Process() {
  HttpcURL.emplace(Url);
}

void UdpTxHttpcPack::Read(io::DataInputX& in) {
  ReadBody(*this, in, kHttpcLayout);
}

void UdpTxHttpcPack::Write(io::DataOutputX& out) const {
  WriteBody(*this, out, kHttpcLayout);
}

std::string UdpTxHttpcPack::ToString() const {
  return BodyString(*this, kHttpcLayout);
}

void UdpTxErrorPack::Clear() {
  ClearPrefix(false);
  ClearError();
}

void UdpTxErrorPack::Read(io::DataInputX& in) {
  ReadBody(*this, in, kErrorLayout);
}

void UdpTxErrorPack::Write(io::DataOutputX& out) const {
  WriteBody(*this, out, kErrorLayout);
}

std::string UdpTxErrorPack::ToString() const {
  return BodyString(*this, kErrorLayout);
}

std::string ParseHeader(const ValueListMap& values, size_t key_cut, size_t value_cut) {
  return ParseValueLists(values, key_cut, value_cut);
}

std::string ParseParameter(const ValueListMap& values, size_t key_cut, size_t value_cut) {
  return ParseValueLists(values, key_cut, value_cut);
}

void UdpTxMessagePack::Clear() {
  ClearPrefix(false);
  ClearText(Hash);
  ClearText(Value);
  ClearText(Desc);
}

void UdpTxMessagePack::SetHeader(const ValueListMap& headers) {
  Desc = ParseHeader(headers, HTTP_HEADER_KEY_MAX_SIZE, HTTP_HEADER_VALUE_MAX_SIZE);
}

void UdpTxMessagePack::Read(io::DataInputX& in) {
  ReadBody(*this, in, kMessageLayout);
}

void UdpTxMessagePack::Write(io::DataOutputX& out) const {
  WriteBody(*this, out, kMessageLayout);
}

std::string UdpTxMessagePack::ToString() const {
  return BodyString(*this, kMessageLayout);
}

void UdpTxSecureMessagePack::Clear() {
  ClearPrefix(false);
  ClearText(Hash);
  ClearText(Value);
  ClearText(Desc);
}

void UdpTxSecureMessagePack::SetParameter(const ValueListMap& parameters) {
  Desc = ParseParameter(parameters, HTTP_PARAM_KEY_MAX_SIZE, HTTP_PARAM_VALUE_MAX_SIZE);
}

void UdpTxSecureMessagePack::Read(io::DataInputX& in) {
  ReadBody(*this, in, kSecureMessageLayout);
}

void UdpTxSecureMessagePack::Write(io::DataOutputX& out) const {
  WriteBody(*this, out, kSecureMessageLayout);
}

std::string UdpTxSecureMessagePack::ToString() const {
  return BodyString(*this, kSecureMessageLayout);
}

void UdpTxMethodPack::Clear() {
  ClearPrefix(false);
  ClearText(Method);
  ClearText(Stack);
}

void UdpTxMethodPack::Read(io::DataInputX& in) {
  ReadBody(*this, in, kMethodLayout);
}

void UdpTxMethodPack::Write(io::DataOutputX& out) const {
  WriteBody(*this, out, kMethodLayout);
}

std::string UdpTxMethodPack::ToString() const {
  return BodyString(*this, kMethodLayout);
}

void UdpTxWebSocketPack::Clear() {
  ClearPrefix(false);
  ClearText(IpAddr);
  Port = 0;
  SocketElapsed = 0;
  Error = 0;
}

void UdpTxWebSocketPack::Read(io::DataInputX& in) {
  ReadBody(*this, in, kWebSocketLayout);
}

void UdpTxWebSocketPack::Write(io::DataOutputX& out) const {
  WriteBody(*this, out, kWebSocketLayout);
}

std::string UdpTxWebSocketPack::ToString() const {
  return BodyString(*this, kWebSocketLayout);
}

}  // namespace tessel::udp
