// StatHttpcPack (type 2816): the HttpcRec records of one statistics window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/lang/pack/httpc_rec.h"
#include "tessel/lang/pack/pack.h"
#include "tessel/lang/pack/records_pack.h"

namespace tessel::pack {

class StatHttpcPack : public HeaderPack {
 public:
  int16_t GetPackType() const override { return PACK_STAT_HTTPC; }
  // Header; Blob Records; Decimal RecordCount. Read reads the same.
  void Write(io::DataOutputX& out) override;
  void Read(io::DataInputX& in) override;
  std::string ToString() const override;

  template <class Enumeration>
  StatHttpcPack& SetRecords(int64_t n, Enumeration&& e) {
    Records = records::FromEnumeration<HttpcRec>(n, 0xFFFF, e, &WriteRec);
    RecordCount = static_cast<int32_t>(n);
    return *this;
  }
  template <class List>
  StatHttpcPack& SetRecordsList(const List& list) {
    int64_t n = 0;
    Records = records::FromList<HttpcRec>(list, 0xFFFF, n, &WriteRec);
    RecordCount = static_cast<int32_t>(n);
    return *this;
  }
  // The records in order; an empty list when Records was never set. Records too short for their
  // unsigned 16-bit count raise io::ReadError.
  std::vector<HttpcRec> GetRecords() const;

  std::optional<io::Bytes> Records;
  int32_t RecordCount = 0;

 private:
  static void WriteRec(io::DataOutputX& out, const HttpcRec& r) { r.Write(out); }
};

}  // namespace tessel::pack
