/*
 * Writes and reads one numbered chunk of a transaction's steps in a fixed field order that both
 * methods must share.
 */
#include "tessel/lang/pack/profile_step_split_pack.h"

#include "tessel/util/dateutil/dateutil.h"

namespace tessel::pack {

void ProfileStepSplitPack::Write(io::DataOutputX& out) {
  header.Write(out);
  out.WriteByte(0);
  out.WriteLong(Txid);
  out.WriteDecimal(Inx);
  out.WriteBlob(Steps);
}

void ProfileStepSplitPack::Read(io::DataInputX& in) {
  header.Read(in);
  in.ReadByte();
  Txid = in.ReadLong();
  Inx = static_cast<int32_t>(in.ReadDecimal());
  // If this fails, header, Txid and Inx already hold the new values while Steps keeps the old.
  Steps = in.ReadBlobBounded("pack");
}

std::string ProfileStepSplitPack::ToString() const {
  return "Step " + header.ToString() + " time=" + dateutil::TimeStampOrNumber(header.Time) +
         " inx=" + std::to_string(Inx) + " step_bytes=" + std::to_string(Steps.size());
}

}  // namespace tessel::pack
