// StatSqlPack (type 2560): the SqlRec records of one statistics window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/lang/pack/pack.h"
#include "tessel/lang/pack/records_pack.h"
#include "tessel/lang/pack/sql_rec.h"

namespace tessel::pack {

class StatSqlPack : public HeaderPack {
 public:
  int16_t GetPackType() const override { return PACK_STAT_SQL; }
  // Header; Blob Records; Decimal RecordCount. Read reads the same.
  void Write(io::DataOutputX& out) override;
  void Read(io::DataInputX& in) override;
  std::string ToString() const override;

  template <class Enumeration>
  StatSqlPack& SetRecords(int64_t n, Enumeration&& e) {
    Records = records::FromEnumeration<SqlRec>(n, 0xFFFF, e, &WriteRec);
    RecordCount = static_cast<int32_t>(n);
    return *this;
  }
  template <class List>
  StatSqlPack& SetRecordsList(const List& list) {
    int64_t n = 0;
    Records = records::FromList<SqlRec>(list, 0xFFFF, n, &WriteRec);
    RecordCount = static_cast<int32_t>(n);
    return *this;
  }
  // The records in order; an empty list when Records was never set. Records too short for their
  // unsigned 16-bit count raise io::ReadError.
  std::vector<SqlRec> GetRecords() const;

  std::optional<io::Bytes> Records;
  int32_t RecordCount = 0;

 private:
  static void WriteRec(io::DataOutputX& out, const SqlRec& r) { r.Write(out); }
};

}  // namespace tessel::pack
