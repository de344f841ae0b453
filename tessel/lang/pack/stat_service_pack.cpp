/*
 * Moves service statistics to and from bytes without decoding them: the records travel as one
 * opaque blob with their count behind it, so Write and Read must keep the same field order.
 */
#include "tessel/lang/pack/stat_service_pack.h"

namespace tessel::pack {

void StatServicePack::Write(io::DataOutputX& out) {
  header.Write(out);
  // Absent Records and an empty block give the same bytes.
  out.WriteBlob(Records ? std::span<const uint8_t>(*Records) : std::span<const uint8_t>());
  out.WriteDecimal(RecordCount);
}

void StatServicePack::Read(io::DataInputX& in) {
  header.Read(in);
  Records = in.ReadBlob();
  RecordCount = in.ReadDecimal();
}

std::string StatServicePack::ToString() const {
  using std::to_string;
  return records::Line({"StatService ", to_string(header.Oid), ",", to_string(header.Pcode), ",",
                        to_string(header.Time), ",records=", to_string(RecordCount),
                        ",bytes=", to_string(Records ? Records->size() : 0)});
}

}  // namespace tessel::pack
