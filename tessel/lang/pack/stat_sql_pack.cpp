/*
 * Carries the SQL records as one opaque blob with a separate count, and decodes the blob only when
 * GetRecords is called.
 */
#include "tessel/lang/pack/stat_sql_pack.h"

namespace tessel::pack {

void StatSqlPack::Write(io::DataOutputX& out) {
  header.Write(out);
  out.WriteBlob(Records ? std::span<const uint8_t>(*Records) : std::span<const uint8_t>());
  out.WriteDecimal(RecordCount);
}

void StatSqlPack::Read(io::DataInputX& in) {
  header.Read(in);
  Records = in.ReadBlob();
  RecordCount = static_cast<int32_t>(in.ReadDecimal());
}

std::vector<SqlRec> StatSqlPack::GetRecords() const {
  std::vector<SqlRec> out;
  if (!Records) return out;
  io::DataInputX in(*Records);
  // The loop trusts the count inside the blob, not RecordCount, so the two may differ without
  // changing what is decoded here.
  const uint16_t n = in.ReadUShort();
  for (uint16_t i = 0; i < n; ++i) out.push_back(SqlRec().Read(in));
  return out;
}

std::string StatSqlPack::ToString() const {
  return "StatSql " + header.ToString() +
         records::Line({",records=", std::to_string(RecordCount)}) +
         records::Line({",bytes=", std::to_string(Records ? Records->size() : 0)});
}

}  // namespace tessel::pack
