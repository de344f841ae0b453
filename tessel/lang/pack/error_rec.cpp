/*
 * Adds up and serializes error counts; Read must take the fields in Write's order, since no field
 * is marked in the bytes.
 */
#include "tessel/lang/pack/error_rec.h"

#include "tessel/lang/pack/stat_math.h"

namespace tessel::pack {

void ErrorRec::Merge(const ErrorRec& other) {
  Count = WrapAdd(Count, other.Count);
}

void ErrorRec::Write(io::DataOutputX& out) const {
  out.WriteInt(ClassHash).WriteInt(Service).WriteLong(SnapSeq);
  out.WriteDecimal(Msg).WriteDecimal(Count);
}

ErrorRec& ErrorRec::Read(io::DataInputX& in) {
  ClassHash = in.ReadInt();
  Service = in.ReadInt();
  SnapSeq = in.ReadLong();
  // Decimals are read wider than the field and cut to 32 bits.
  Msg = static_cast<int32_t>(in.ReadDecimal());
  Count = static_cast<int32_t>(in.ReadDecimal());
  return *this;
}

}  // namespace tessel::pack
