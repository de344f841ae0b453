/*
 * Writes and reads an error snapshot field by field in one fixed order, with Profile and Stack as
 * ready-made bytes that SetStack or the caller encodes beforehand.
 */
#include "tessel/lang/pack/error_snap_pack1.h"

#include <string>

#include "tessel/io/io_error.h"

namespace tessel::pack {

void ErrorSnapPack1::Write(io::DataOutputX& out) {
  header.Write(out);
  out.WriteLong(Seq);
  out.WriteBlob(Profile);
  out.WriteBlob(Stack);
  out.WriteByte(AppendType);
  out.WriteDecimal(AppendHash);
}

void ErrorSnapPack1::Read(io::DataInputX& in) {
  header.Read(in);
  Seq = in.ReadLong();
  Profile = in.ReadBlobBounded("pack");
  Stack = in.ReadBlobBounded("pack");
  AppendType = in.ReadByte();
  AppendHash = static_cast<int32_t>(in.ReadDecimal());
}

void ErrorSnapPack1::SetStack(std::span<const int32_t> hashes) {
  if (hashes.size() > io::kMaxArrayCount) {
    throw io::WriteError("error snapshot stack lines " + std::to_string(hashes.size()) +
                         " exceed " + std::to_string(io::kMaxArrayCount));
  }
  // Room for the two-byte count and four bytes per hash, so three hashes reserve 14 bytes.
  io::DataOutputX out(2 + 4 * hashes.size());
  out.WriteIntArray(hashes);
  Stack = out.Release();
}

}  // namespace tessel::pack
