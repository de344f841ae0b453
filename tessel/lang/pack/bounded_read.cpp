/*
 * Decodes a length prefix and checks it in one helper, so both readers ask the stream for bytes
 * only after the check.
 */
#include "tessel/lang/pack/bounded_read.h"

#include "tessel/io/io_error.h"

namespace tessel::pack {
namespace {

// A tag up to 253 is the length itself; 255 followed by 01 2C gives 300.
int64_t ReadBlobLength(io::DataInputX& in) {
  const uint8_t tag = in.ReadByte();
  int64_t n;
  switch (tag) {
    case 254:
      n = in.ReadInt();
      break;
    case 255:
      n = in.ReadUShort();
      break;
    default:
      n = tag;
      break;
  }
  const int64_t left = in.Available();
  // Only the Int form can yield a negative length. With 0 bytes reported the upper check is
  // skipped.
  if (n < 0 || (left > 0 && n > left)) {
    throw io::ReadError("pack blob length " + std::to_string(n) + " exceeds the " +
                        std::to_string(left < 0 ? 0 : left) + " bytes left");
  }
  return n;
}

}  // namespace

io::Bytes ReadBlobBounded(io::DataInputX& in) {
  const int64_t n = ReadBlobLength(in);
  if (n == 0) return {};
  return in.ReadBytes(n);
}

std::string ReadTextBounded(io::DataInputX& in) {
  const int64_t n = ReadBlobLength(in);
  if (n == 0) return {};
  const io::Bytes b = in.ReadBytes(n);
  return std::string(b.begin(), b.end());
}

}  // namespace tessel::pack
