// StatErrorPack (type 3072): the ErrorRec records of one statistics window. Unlike the other
// records packs its reader takes the count as a signed Short, so a pack holds at most 32767
// records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessel/lang/pack/error_rec.h"
#include "tessel/lang/pack/pack.h"
#include "tessel/lang/pack/records_pack.h"

namespace tessel::pack {

class StatErrorPack : public HeaderPack {
 public:
  int16_t GetPackType() const override { return PACK_STAT_ERROR; }
  // Header; Blob Records; Decimal RecordCount. Read reads the same.
  void Write(io::DataOutputX& out) override;
  void Read(io::DataInputX& in) override;

  static void WriteRec(io::DataOutputX& out, const ErrorRec& r) { r.Write(out); }
  static ErrorRec ReadRec(io::DataInputX& in) { return ErrorRec().Read(in); }

  template <class Enumeration>
  StatErrorPack& SetRecords(int64_t n, Enumeration&& e) {
    Records = records::FromEnumeration<ErrorRec>(n, 0x7FFF, e, &WriteRec);
    RecordCount = static_cast<int32_t>(n);
    return *this;
  }
  StatErrorPack& SetRecordsArray(std::span<const ErrorRec> recs);
  // The records in order. Records never set, too short for their count, or a negative count
  // raise io::ReadError.
  std::vector<ErrorRec> GetRecords() const;

  std::optional<io::Bytes> Records;
  int32_t RecordCount = 0;
};

}  // namespace tessel::pack
