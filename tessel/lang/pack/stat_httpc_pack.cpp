/*
 * Keeps the records of a pack as one serialized Blob that travels between the header and the
 * decimal count, and decodes them only when GetRecords is called.
 */
#include "tessel/lang/pack/stat_httpc_pack.h"

namespace tessel::pack {

void StatHttpcPack::Write(io::DataOutputX& out) {
  header.Write(out);
  out.WriteBlob(Records ? std::span<const uint8_t>(*Records) : std::span<const uint8_t>());
  out.WriteDecimal(RecordCount);
}

void StatHttpcPack::Read(io::DataInputX& in) {
  header.Read(in);
  Records = in.ReadBlob();
  // GetRecords goes by the 16-bit count at the front of the Blob, not by this field.
  RecordCount = static_cast<int32_t>(in.ReadDecimal());
}

std::vector<HttpcRec> StatHttpcPack::GetRecords() const {
  std::vector<HttpcRec> out;
  if (!Records) return out;
  io::DataInputX in(*Records);
  const uint16_t n = in.ReadUShort();
  for (uint16_t i = 0; i < n; ++i) out.push_back(HttpcRec().Read(in));
  return out;
}

std::string StatHttpcPack::ToString() const {
  using std::to_string;
  return records::Line({"StatHttpc ", header.ToString(), ",records=", to_string(RecordCount),
                        ",bytes=", to_string(Records ? Records->size() : 0)});
}

}  // namespace tessel::pack
