// The split of one datagram into its messages. The intake loop asks for one message after the
// other and decodes each on its own, so a bad message costs only itself.
//
// Rules: a message start needs at least 17 bytes (the 9-byte header and the 8 bytes of the
// transaction id), whatever its own length; otherwise the rest of the datagram is a short tail
// and is not read. A body length that is negative or runs past the datagram makes that message
// bad, and the split goes on 9 bytes after its start. Lengths are checked in 64-bit arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tessel::udp {

// The header of one message as the loop reads it.
struct UdpData {
  uint8_t Type = 0;
  int32_t Ver = 0;
  int32_t Len = 0;
  std::span<const uint8_t> Data;  // the Len body bytes, a view into the datagram
  int64_t Txid = 0;               // the first 8 body bytes, big-endian
};

class DatagramSplitter {
 public:
  enum class Step {
    kMessage,    // Next filled a whole message
    kBadLength,  // Next filled the header of a message whose length does not fit; no Data
    kShortTail,  // fewer than 17 bytes at Offset(); the split is over
    kEnd,        // every byte used; the split is over
  };

  // The datagram's bytes must outlive the splitter and the views it gives out.
  explicit DatagramSplitter(std::span<const uint8_t> datagram) : datagram_(datagram) {}

  Step Next(UdpData& out);
  // Where the next message starts (after kShortTail: where the tail starts).
  size_t Offset() const { return offset_; }
  size_t Size() const { return datagram_.size(); }
  // After kBadLength: "message length L outside 0..R" with R the bytes after its header.
  std::string BadLengthText() const;

 private:
  std::span<const uint8_t> datagram_;
  size_t offset_ = 0;
  int32_t bad_len_ = 0;
  size_t bad_room_ = 0;
};

}  // namespace tessel::udp
