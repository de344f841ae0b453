// TxPut's dispatch table: one row per message type that tracing applies, keyed by the low 8 bits
// of the type number. Every other type is ignored. A row's handler receives the message as the
// row's intake type; a message of another concrete type is a failure of that message.
//
// To add a handler: declare it in tx_handlers.h and put it in its row as
// Typed<IntakeType, handler>. A row with a null handler is ignored like an unknown type.
#include <array>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "noctild/agent/trace/tx_handlers.h"

namespace noctild::trace {

namespace {

namespace udp = tessel::udp;

template <class Pack, void (*Handler)(TxScope&, const Pack&)>
void Typed(TxScope& scope, const udp::UdpPack& message) {
  if (typeid(message) != typeid(Pack)) {
    throw std::invalid_argument("message type " + std::to_string(message.GetPackType()) +
                                " is not a " + typeid(Pack).name());
  }
  Handler(scope, static_cast<const Pack&>(message));
}

constexpr TxDispatchRow kTxDispatchTable[] = {
    {udp::TX_START, "startTx", &Typed<udp::UdpTxStartPack, startTx>},
    {udp::TX_DB_CONN, "profileDBC", &Typed<udp::UdpTxDbcPack, profileDBC>},
    {udp::TX_SQL, "profileSql", &Typed<udp::UdpTxSqlPack, profileSql>},
    {udp::TX_HTTPC, "profileHttpc", &Typed<udp::UdpTxHttpcPack, profileHttpc>},
    {udp::TX_ERROR, "profileError", &Typed<udp::UdpTxErrorPack, profileError>},
    {udp::TX_MSG, "profileMsg", &Typed<udp::UdpTxMessagePack, profileMsg>},
    {udp::TX_METHOD, "profileMethod", &Typed<udp::UdpTxMethodPack, profileMethod>},
    {udp::TX_SECURE_MSG, "profileSecureMsg", &Typed<udp::UdpTxSecureMessagePack, profileSecureMsg>},
    {udp::TX_SQL_PARAM, "profileSqlParam", &Typed<udp::UdpTxSqlParamPack, profileSqlParam>},
    {udp::TX_RESULT_SET, "profileResultSet", &Typed<udp::UdpTxResultSetPack, profileResultSet>},
    {udp::TX_WEB_SOCKET, "profileWebSocket", &Typed<udp::UdpTxWebSocketPack, profileWebSocket>},
    {udp::TX_START_END, "startEndTx", &Typed<udp::UdpTxStartEndPack, startEndTx>},
    {udp::TX_END, "endTx", &Typed<udp::UdpTxEndPack, endTx>},
};

// The row of each type number.
constexpr std::array<const TxDispatchRow*, 256> MakeIndex() {
  std::array<const TxDispatchRow*, 256> index{};
  for (const TxDispatchRow& row : kTxDispatchTable) index[row.type] = &row;
  return index;
}
constexpr std::array<const TxDispatchRow*, 256> kTxDispatchIndex = MakeIndex();

}  // namespace

const TxDispatchRow* FindTxDispatch(uint8_t type) {
  return kTxDispatchIndex[type];
}

}  // namespace noctild::trace
