/*
 * Encodes and decodes the pack as one fixed sequence of untagged fields, so a change in Write
 * needs the same change at the same place in Read. Only the version byte lets the tail vary.
 */
#include "tessel/lang/pack/active_stack_pack.h"

#include <string>

#include "tessel/io/io_error.h"

namespace tessel::pack {

void ActiveStackPack::Write(io::DataOutputX& out) {
  if (CallStack.size() > io::kMaxArrayCount) {
    throw io::WriteError("active stack lines " + std::to_string(CallStack.size()) + " exceed " +
                         std::to_string(io::kMaxArrayCount));
  }
  header.Write(out);
  out.WriteByte(1);
  out.WriteLong(Seq);
  out.WriteLong(ProfileSeq);
  out.WriteInt(Service);
  out.WriteInt(CallStackHash);
  out.WriteIntArray(CallStack);
  out.WriteDecimal(Elapsed);
}

void ActiveStackPack::Read(io::DataInputX& in) {
  header.Read(in);
  const uint8_t version = in.ReadByte();
  Seq = in.ReadLong();
  ProfileSeq = in.ReadLong();
  Service = in.ReadInt();
  CallStackHash = in.ReadInt();
  CallStack = in.ReadIntArray();
  // A later version must keep Elapsed directly behind the stack.
  if (version != 0) Elapsed = static_cast<int32_t>(in.ReadDecimal());
}

}  // namespace tessel::pack
