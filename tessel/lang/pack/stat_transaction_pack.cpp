/*
 * Sends and reads the transaction records as an opaque blob followed by the count and Spec, and
 * decodes them one by one on request.
 */
#include "tessel/lang/pack/stat_transaction_pack.h"

namespace tessel::pack {

void StatTransactionPack1::Write(io::DataOutputX& out) {
  header.Write(out);
  out.WriteBlob(Records ? std::span<const uint8_t>(*Records) : std::span<const uint8_t>());
  out.WriteDecimal(RecordCount);
  // Read consumes one byte here; without it, Spec would be read from the wrong place.
  out.WriteByte(0);
  out.WriteDecimal(Spec);
}

void StatTransactionPack1::Read(io::DataInputX& in) {
  header.Read(in);
  Records = in.ReadBlob();
  RecordCount = in.ReadDecimal();
  in.ReadByte();
  Spec = in.ReadDecimal();
}

std::optional<std::vector<TransactionRecPtr>> StatTransactionPack1::GetRecords() const {
  // Absent Records give nullopt, while a block with count 0 gives an empty vector.
  if (!Records) return std::nullopt;
  io::DataInputX in(*Records);
  const uint16_t n = in.ReadUShort();
  std::vector<TransactionRecPtr> out;
  // The reader gets no version from this pack.
  for (uint16_t i = 0; i < n; ++i) out.push_back(ReadTransactionRec(in));
  return out;
}

std::string StatTransactionPack1::ToString() const {
  using std::to_string;
  return records::Line({"StatService1 ", to_string(header.Oid), ",", to_string(header.Pcode), ",",
                        to_string(header.Time), ",records=", to_string(RecordCount), ",spec=",
                        to_string(Spec), ",bytes=", to_string(Records ? Records->size() : 0)});
}

}  // namespace tessel::pack
