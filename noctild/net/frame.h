// The frame of the collector link, the same in both directions; every number big-endian:
//   mark (1: always 1 when the agent writes), code (1), project code (8), object id (4),
//   transfer key (4; the key-length field in key-reset and automatic-name requests),
//   payload length n (4), payload (n).
// A received frame announcing a length below 0 or above READ_MAX fails the read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tessel/io/data_output.h"

namespace noctild::secure {
struct SessionKeys;
}

namespace noctild::net {

// Frame codes. Reading a frame of a code other than NET_TIME_SYNC, only the low two bits tell how
// its payload is protected (0 plain, 1 hidden, 2 enciphered).
inline constexpr uint8_t NET_PLAIN = 0;
inline constexpr uint8_t NET_SECURE_HIDE = 1;
inline constexpr uint8_t NET_SECURE_CYPHER = 2;
inline constexpr uint8_t NET_PREPARE_AGENT = 252;  // automatic object name
inline constexpr uint8_t NET_KEY_EXTENSION = 253;  // key reset at a cipher level other than 128
inline constexpr uint8_t NET_TIME_SYNC = 254;
inline constexpr uint8_t NET_KEY_RESET = 255;  // key reset at cipher level 128

inline constexpr uint8_t kFrameMark = 1;
inline constexpr size_t kFrameHeaderSize = 22;
inline constexpr int32_t READ_MAX = 8388608;
// The most a key-reset reply may carry.
inline constexpr int32_t kKeyResetReplyMax = 1024;

struct FrameHeader {
  uint8_t mark = 0;
  uint8_t code = 0;
  int64_t pcode = 0;
  int32_t oid = 0;
  int32_t transfer_key = 0;
  int32_t length = 0;
};

// The 22 header bytes of a frame into out.
void EncodeFrameHeader(uint8_t* out, const FrameHeader& h);
FrameHeader DecodeFrameHeader(const uint8_t* in);
// A whole frame, marked 1. A payload longer than a signed 32-bit length raises io::WriteError.
tessel::io::Bytes EncodeFrame(uint8_t code, int64_t pcode, int32_t oid, int32_t transfer_key,
                              std::span<const uint8_t> payload);

// The key-reset request's code and key-length field at an (effective) cipher level.
uint8_t KeyResetCode(int32_t cypher_level);
int32_t KeyResetField(int32_t cypher_level);
// The automatic-name request's key-length field.
int32_t AutoNameField(int32_t cypher_level);

// The outcome of one read. The empty one (code 0, no data, key 0, no session) stands for a read
// that gave nothing.
struct TcpReturn {
  uint8_t Code = 0;
  tessel::io::Bytes Data;
  int32_t TransferKey = 0;
  // What the connection the frame came on agreed: its keys and its cipher level.
  std::shared_ptr<const secure::SessionKeys> Session;
  int32_t CypherLevel = 0;
};

}  // namespace noctild::net
