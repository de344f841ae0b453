/*
 * Converts between frame fields and their bytes on the wire, and works out the code and key-length
 * field of the opening requests. Put and Get advance the cursor they are given, so the order of
 * calls in EncodeFrameHeader and DecodeFrameHeader is the layout itself, and both must change
 * together. EncodeFrame joins such a header with a copy of the payload.
 */
#include "noctild/net/frame.h"

#include <limits>

#include "tessel/io/io_error.h"

namespace noctild::net {
namespace {

// Writes the low width bytes of v, highest first: 0x0102 at width 4 gives 00 00 01 02.
void Put(uint8_t*& p, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) *p++ = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t Get(const uint8_t*& p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | *p++;
  return v;
}

}  // namespace

void EncodeFrameHeader(uint8_t* out, const FrameHeader& h) {
  Put(out, h.mark, 1);
  Put(out, h.code, 1);
  Put(out, static_cast<uint64_t>(h.pcode), 8);
  Put(out, static_cast<uint32_t>(h.oid), 4);
  Put(out, static_cast<uint32_t>(h.transfer_key), 4);
  Put(out, static_cast<uint32_t>(h.length), 4);
}

// Checks neither mark nor length: the caller must supply 22 readable bytes and judge the values.
FrameHeader DecodeFrameHeader(const uint8_t* in) {
  FrameHeader h;
  h.mark = static_cast<uint8_t>(Get(in, 1));
  h.code = static_cast<uint8_t>(Get(in, 1));
  h.pcode = static_cast<int64_t>(Get(in, 8));
  h.oid = static_cast<int32_t>(Get(in, 4));
  h.transfer_key = static_cast<int32_t>(Get(in, 4));
  h.length = static_cast<int32_t>(Get(in, 4));
  return h;
}

tessel::io::Bytes EncodeFrame(uint8_t code, int64_t pcode, int32_t oid, int32_t transfer_key,
                              std::span<const uint8_t> payload) {
  if (payload.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw tessel::io::WriteError("frame payload of " + std::to_string(payload.size()) +
                                 " bytes exceeds a signed 32-bit length");
  }
  tessel::io::Bytes out(kFrameHeaderSize + payload.size());
  EncodeFrameHeader(out.data(), {kFrameMark, code, pcode, oid, transfer_key,
                                 static_cast<int32_t>(payload.size())});
  std::copy(payload.begin(), payload.end(), out.begin() + kFrameHeaderSize);
  return out;
}

uint8_t KeyResetCode(int32_t cypher_level) {
  return cypher_level == 128 ? NET_KEY_RESET : NET_KEY_EXTENSION;
}

int32_t KeyResetField(int32_t cypher_level) {
  if (cypher_level == 128 || cypher_level == 0) return 0;
  // Level 192 gives 192 / 8 = 24 = 0x18, so 0x01180000.
  return 0x01000000 + ((cypher_level / 8) & 0xFF) * 0x10000;
}

int32_t AutoNameField(int32_t cypher_level) {
  // Equals what the KeyResetField formula would give for 128, as 128 / 8 = 16 = 0x10.
  return cypher_level == 128 ? 0x01100000 : 0;
}

}  // namespace noctild::net
