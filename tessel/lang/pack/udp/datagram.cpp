/*
 * Walks the datagram with offset_ as the only cursor. Each call of Next reads a header, steps over
 * it, and then either hands out the body and steps over that too or stays behind the header and
 * records the numbers for BadLengthText.
 */
#include "tessel/lang/pack/udp/datagram.h"

#include "tessel/lang/pack/udp/message_format.h"

namespace tessel::udp {
namespace {

uint64_t Be(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

DatagramSplitter::Step DatagramSplitter::Next(UdpData& out) {
  const size_t size = datagram_.size();
  if (offset_ >= size) return Step::kEnd;
  // Cannot wrap, since offset_ is below size here. Neither end case moves offset_, so repeated
  // calls give the same answer.
  if (size - offset_ < UDP_MESSAGE_MIN_SIZE) return Step::kShortTail;
  const uint8_t* start = datagram_.data() + offset_;
  out.Type = start[UDP_PACKET_HEADER_TYPE_POS];
  out.Ver = static_cast<int32_t>(static_cast<uint32_t>(Be(start + UDP_PACKET_HEADER_VER_POS, 4)));
  out.Len = static_cast<int32_t>(static_cast<uint32_t>(Be(start + UDP_PACKET_HEADER_LEN_POS, 4)));
  out.Txid = static_cast<int64_t>(Be(start + UDP_PACKET_HEADER_SIZE, 8));
  offset_ += UDP_PACKET_HEADER_SIZE;
  const int64_t room = static_cast<int64_t>(size - offset_);
  if (out.Len < 0 || static_cast<int64_t>(out.Len) > room) {
    out.Data = {};
    bad_len_ = out.Len;
    bad_room_ = static_cast<size_t>(room);
    return Step::kBadLength;
  }
  out.Data = datagram_.subspan(offset_, static_cast<size_t>(out.Len));
  offset_ += static_cast<size_t>(out.Len);
  return Step::kMessage;
}

std::string DatagramSplitter::BadLengthText() const {
  return "message length " + std::to_string(bad_len_) + " outside 0.." + std::to_string(bad_room_);
}

}  // namespace tessel::udp
