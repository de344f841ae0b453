/*
 * Defines the body layouts of the step messages and what is done with the fields around a read.
 * Each Fields method names the fields to a FieldVisitor in body order, and Ver decides which of
 * them are present, so Ver must be set before the visit. Process works on the values once they are
 * filled in, and Clear empties a pack before it is used again. A field added to one of these
 * classes therefore needs a place in both Fields and Clear.
 */
#include "tessel/lang/pack/udp/step_packs.h"

#include "tessel/lang/pack/udp/body_fields.h"
#include "tessel/lang/pack/udp/connection_mask.h"

namespace tessel::udp {
namespace {

// Connection texts are masked and statements marked in the families whose extensions expect it.
bool MasksConnections(int32_t ver) {
  const int family = VersionFamily(ver);
  return family == 1 || family == 5;
}

// Writes one "key=value" line for each key, using only the first value of its list. A key with the
// values "x" and "y" gives "key=x\n", and one with an empty list gives "key=\n". The cuts count
// bytes and apply to key and value separately.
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

// The order of the calls is the order in the body, and the packs that call this share it.
void StepError::ErrorTexts(FieldVisitor& v) {
  v.Text("ErrorType", ErrorType);
  v.Text("ErrorMessage", ErrorMessage);
  v.Text("Stack", Stack);
}

void UdpTxDbcPack::Clear() {
  ClearPrefix(false);
  ClearError();
  ClearText(Dbc);
}

void UdpTxDbcPack::Process() {
  if (MasksConnections(Ver)) MaskConnectionText(Dbc);
}

void UdpTxDbcPack::Fields(FieldVisitor& v) {
  v.Text("Dbc", Dbc);
  const int family = VersionFamily(Ver);
  // Family 1 has the error texts only from 10105 on: 10104 ends after Dbc, 10105 goes on with
  // three more texts.
  if ((family == 1 && Ver >= 10105) || family == 3 || family == 5) ErrorTexts(v);
}

void UdpTxSqlPack::Clear() {
  ClearPrefix(false);
  ClearError();
  ClearText(Dbc);
  ClearText(Sql);
  Fetch = 0;
}

void UdpTxSqlPack::Process() {
  // In the other families both texts stay exactly as they were received.
  if (!MasksConnections(Ver)) return;
  MaskConnectionText(Dbc);
  MarkLongSql(Sql);
}

// Error texts and Fetch exclude each other: families 1, 3 and 5 can have the former, 2 and 6 the
// latter, and family 4 has neither. Version 20101 ends after Sql, while 20102 adds Fetch.
void UdpTxSqlPack::Fields(FieldVisitor& v) {
  v.Text("Dbc", Dbc);
  v.Text("Sql", Sql);
  switch (VersionFamily(Ver)) {
    case 1:
      if (Ver >= 10105) ErrorTexts(v);
      break;
    case 2:
      if (Ver >= 20102) v.Num32("Fetch", Fetch);
      break;
    case 3:
    case 5:
      ErrorTexts(v);
      break;
    case 6:
      v.Num32("Fetch", Fetch);
      break;
    default:
      break;
  }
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

void UdpTxSqlParamPack::Fields(FieldVisitor& v) {
  v.Text("Dbc", Dbc);
  v.Text("Sql", Sql);
  v.Text("Param", Param);
  // Not tied to the version, unlike the error texts of UdpTxSqlPack.
  ErrorTexts(v);
}

void UdpTxResultSetPack::Clear() {
  ClearPrefix(false);
  ClearText(Dbc);
  ClearText(Sql);
  Fetch = 0;
}

void UdpTxResultSetPack::Fields(FieldVisitor& v) {
  v.Text("Dbc", Dbc);
  v.Text("Sql", Sql);
  v.Num32("Fetch", Fetch);
}

void UdpTxHttpcPack::Clear() {
  ClearPrefix(false);
  ClearError();
  ClearText(Url);
  StepId = 0;
  // Without this a reused pack would still show the parsed URL of its previous message until
  // Process runs.
  HttpcURL.reset();
}

void UdpTxHttpcPack::Process() {
  // Built from Url, so it has to run after Url is filled in and again if Url changes.
  HttpcURL.emplace(Url);
}

void UdpTxHttpcPack::Fields(FieldVisitor& v) {
  v.Text("Url", Url);
  switch (VersionFamily(Ver)) {
    case 1:
      // The two tests build on each other: 10101 has Url alone, 10102 adds StepId, and 10105 adds
      // the error texts after it.
      if (Ver >= 10102) v.Num64("StepId", StepId);
      if (Ver >= 10105) ErrorTexts(v);
      break;
    case 2:
    case 6:
      v.Num64("StepId", StepId);
      break;
    case 3:
    case 5:
      v.Num64("StepId", StepId);
      ErrorTexts(v);
      break;
    default:
      break;
  }
}

void UdpTxErrorPack::Clear() {
  ClearPrefix(false);
  ClearError();
}

void UdpTxErrorPack::Fields(FieldVisitor& v) {
  v.Text("ErrorType", ErrorType);
  v.Text("ErrorMessage", ErrorMessage);
  const int family = VersionFamily(Ver);
  // Stack is optional here, so the fields are named one by one; ErrorTexts would ask for all three
  // in every family.
  if (family == 2 || family == 3) v.Text("Stack", Stack);
}

std::string ParseHeader(const ValueListMap& values, size_t key_cut, size_t value_cut) {
  return ParseValueLists(values, key_cut, value_cut);
}

std::string ParseParameter(const ValueListMap& values, size_t key_cut, size_t value_cut) {
  return ParseValueLists(values, key_cut, value_cut);
}

void MessageTexts::ClearMessage() {
  ClearText(Hash);
  ClearText(Value);
  ClearText(Desc);
}

void UdpTxMessagePack::Clear() {
  ClearPrefix(false);
  ClearMessage();
}

// Replaces Desc with one line per header, cutting keys to 255 bytes and values to 256.
void UdpTxMessagePack::SetHeader(const ValueListMap& headers) {
  Desc = ParseHeader(headers, HTTP_HEADER_KEY_MAX_SIZE, HTTP_HEADER_VALUE_MAX_SIZE);
}

void UdpTxMessagePack::Fields(FieldVisitor& v) {
  // Hash and Desc hand a size limit to the visitor; Value has none, and neither do the three texts
  // of UdpTxSecureMessagePack.
  v.Text("Hash", Hash, MESSAGE_HASH_MAX_SIZE);
  v.Text("Value", Value);
  v.Text("Desc", Desc, MESSAGE_DESC_MAX_SIZE);
}

void UdpTxSecureMessagePack::Clear() {
  ClearPrefix(false);
  ClearMessage();
}

void UdpTxSecureMessagePack::SetParameter(const ValueListMap& parameters) {
  Desc = ParseParameter(parameters, HTTP_PARAM_KEY_MAX_SIZE, HTTP_PARAM_VALUE_MAX_SIZE);
}

void UdpTxSecureMessagePack::Fields(FieldVisitor& v) {
  v.Text("Hash", Hash);
  v.Text("Value", Value);
  v.Text("Desc", Desc);
}

void UdpTxMethodPack::Clear() {
  ClearPrefix(false);
  ClearText(Method);
  ClearText(Stack);
}

void UdpTxMethodPack::Fields(FieldVisitor& v) {
  v.Text("Method", Method);
  v.Text("Stack", Stack);
}

void UdpTxWebSocketPack::Clear() {
  ClearPrefix(false);
  ClearText(IpAddr);
  Port = 0;
  SocketElapsed = 0;
  Error = 0;
}

void UdpTxWebSocketPack::Fields(FieldVisitor& v) {
  v.Text("IpAddr", IpAddr);
  v.Num32("Port", Port);
  // Named "Elapsed" for the visitor, but stored in SocketElapsed because the prefix already has an
  // Elapsed of its own.
  v.Num32("Elapsed", SocketElapsed);
  v.Num64("Error", Error);
}

}  // namespace tessel::udp
