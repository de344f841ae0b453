// The extensions' datagram format as the agent reads it: the 9-byte message header, the message
// type numbers, the version families that choose a body's layout, and the size limits.
//
// A datagram holds whole messages back to back. A message is type (u8), version (i32), body
// length (i32), all big-endian, then the body. Bodies are laid out by the version's family and by
// thresholds inside it; a reader reads the fields its version carries and ignores what follows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessel::udp {

// Message header.
inline constexpr size_t UDP_PACKET_HEADER_SIZE = 9;
inline constexpr size_t UDP_PACKET_HEADER_TYPE_POS = 0;
inline constexpr size_t UDP_PACKET_HEADER_VER_POS = 1;
inline constexpr size_t UDP_PACKET_HEADER_LEN_POS = 5;
// A message start needs the header and the 8 bytes read as its transaction id.
inline constexpr size_t UDP_MESSAGE_MIN_SIZE = UDP_PACKET_HEADER_SIZE + 8;
// The largest UDP payload over IPv4; no message or datagram is longer.
inline constexpr size_t UDP_DATAGRAM_MAX_SIZE = 65507;
// A text's 16-bit length bounds it.
inline constexpr size_t UDP_TEXT_MAX_SIZE = 65535;

// The version a pack of this library carries until a message's header sets it.
inline constexpr int32_t UDP_PACK_VERSION = 50100;

// Message types.
inline constexpr uint8_t TX_BLANK = 0;
inline constexpr uint8_t TX_START = 1;
inline constexpr uint8_t TX_DB_CONN = 2;
inline constexpr uint8_t TX_DB_FETCH = 3;
inline constexpr uint8_t TX_SQL = 4;
inline constexpr uint8_t TX_SQL_START = 5;
inline constexpr uint8_t TX_SQL_END = 6;
inline constexpr uint8_t TX_HTTPC = 7;
inline constexpr uint8_t TX_HTTPC_START = 8;
inline constexpr uint8_t TX_HTTPC_END = 9;
inline constexpr uint8_t TX_ERROR = 10;
inline constexpr uint8_t TX_MSG = 11;
inline constexpr uint8_t TX_METHOD = 12;
inline constexpr uint8_t TX_SECURE_MSG = 13;
inline constexpr uint8_t TX_SQL_PARAM = 14;
inline constexpr uint8_t TX_RESULT_SET = 15;
inline constexpr uint8_t TX_WEB_SOCKET = 16;
inline constexpr uint8_t TX_PARAM = 30;
inline constexpr uint8_t ACTIVE_STACK_1 = 39;
inline constexpr uint8_t ACTIVE_STACK = 40;
inline constexpr uint8_t ACTIVE_STATS = 41;
inline constexpr uint8_t DBCONN_POOL = 42;
inline constexpr uint8_t CONFIG_INFO = 230;
inline constexpr uint8_t RELAY_PACK = 244;
inline constexpr uint8_t TX_START_END = 254;
inline constexpr uint8_t TX_END = 255;

// Cuts that the extension's writer applies before sending.
inline constexpr size_t PACKET_DB_MAX_SIZE = 4096;
inline constexpr size_t PACKET_SQL_MAX_SIZE = 32768;
inline constexpr size_t PACKET_HTTPC_MAX_SIZE = 32768;
inline constexpr size_t PACKET_MESSAGE_MAX_SIZE = 32768;
inline constexpr size_t PACKET_METHOD_STACK_MAX_SIZE = 32768;
// A statement this long has met the writer's cut; the reader marks it.
inline constexpr size_t UDP_PACKET_SQL_MAX_SIZE = 32768;

// Cuts of this library's writers.
inline constexpr size_t HTTP_HOST_MAX_SIZE = 2048;
inline constexpr size_t HTTP_URI_MAX_SIZE = 2048;
inline constexpr size_t HTTP_UA_MAX_SIZE = 2048;
inline constexpr size_t HTTP_REF_MAX_SIZE = 2048;
inline constexpr size_t HTTP_USERID_MAX_SIZE = 2048;
inline constexpr size_t HTTP_IP_MAX_SIZE = 256;
inline constexpr size_t HTTP_METHOD_MAX_SIZE = 256;
inline constexpr size_t HTTP_HEADER_KEY_MAX_SIZE = 255;
inline constexpr size_t HTTP_HEADER_VALUE_MAX_SIZE = 256;
inline constexpr size_t HTTP_PARAM_KEY_MAX_SIZE = 255;
inline constexpr size_t HTTP_PARAM_VALUE_MAX_SIZE = 256;
inline constexpr size_t MESSAGE_HASH_MAX_SIZE = 2048;
inline constexpr size_t MESSAGE_DESC_MAX_SIZE = 32768;

// The six version families: 1 up to 20000 (the PHP extension writes 10110), 2 to 30000, 3 to
// 40000, 4 to 50000 (no optional fields), 5 to 60000 (this library's packs), 6 above.
inline constexpr int VersionFamily(int32_t ver) {
  if (ver <= 20000) return 1;
  if (ver <= 30000) return 2;
  if (ver <= 40000) return 3;
  if (ver <= 50000) return 4;
  if (ver <= 60000) return 5;
  return 6;
}

// The optional fields of the common body prefix (Txid, Time, Elapsed, Cpu and Mem are always
// there): Pid in family 1 from 10101 and in every other family; ThreadId in family 1 from 10104
// and in families 2 to 5; Index and Parent in family 1 from 10109 only.
inline constexpr bool PrefixHasPid(int32_t ver) {
  return VersionFamily(ver) != 1 || ver >= 10101;
}
inline constexpr bool PrefixHasThreadId(int32_t ver) {
  const int family = VersionFamily(ver);
  return family == 1 ? ver >= 10104 : family != 6;
}
inline constexpr bool PrefixHasIndex(int32_t ver) {
  return VersionFamily(ver) == 1 && ver >= 10109;
}

}  // namespace tessel::udp
