/*
 * Carries error records as one encoded block with a separate count. SetRecordsArray fills both,
 * and GetRecords decodes the block afresh on each call, going by the count inside it and not by
 * RecordCount.
 */
#include "tessel/lang/pack/stat_error_pack.h"

#include "tessel/io/io_error.h"

namespace tessel::pack {

void StatErrorPack::Write(io::DataOutputX& out) {
  header.Write(out);
  // Unset Records go out as an empty blob, so the reading side ends up with Records set but empty.
  out.WriteBlob(Records ? std::span<const uint8_t>(*Records) : std::span<const uint8_t>());
  out.WriteDecimal(RecordCount);
}

void StatErrorPack::Read(io::DataInputX& in) {
  header.Read(in);
  Records = in.ReadBlob();
  RecordCount = static_cast<int32_t>(in.ReadDecimal());
}

StatErrorPack& StatErrorPack::SetRecordsArray(std::span<const ErrorRec> recs) {
  int64_t n = 0;
  Records = records::FromList<ErrorRec>(recs, 0x7FFF, n, &WriteRec);
  RecordCount = static_cast<int32_t>(n);
  return *this;
}

std::vector<ErrorRec> StatErrorPack::GetRecords() const {
  if (!Records) throw io::ReadError("error records were never set");
  io::DataInputX in(*Records);
  const int16_t n = in.ReadShort();
  if (n < 0) throw io::ReadError("error records: negative count " + std::to_string(n));
  std::vector<ErrorRec> out;
  for (int16_t i = 0; i < n; ++i) out.push_back(ReadRec(in));
  return out;
}

}  // namespace tessel::pack
