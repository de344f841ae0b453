// StatTransactionPack1 (type 2305): the per-service records of one statistics window, written in
// the record form of its Version (4 as the agent sends it). The factory does not build this type:
// the collection server never sends it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/lang/pack/pack.h"
#include "tessel/lang/pack/records_pack.h"
#include "tessel/lang/pack/transaction_rec.h"

namespace tessel::pack {

class StatTransactionPack1 : public HeaderPack {
  // Writes a record in this pack's Version. Defined ahead of the templates below: a function
  // whose return type is deduced cannot be used before its definition.
  auto Writer() const {
    return [v = Version](io::DataOutputX& out, const TransactionRec& r) {
      WriteTransactionRec(out, r, v);
    };
  }

 public:
  int16_t GetPackType() const override { return PACK_STAT_SERVICE_1; }
  // Header; Blob Records; Decimal RecordCount; Byte 0; Decimal Spec.
  void Write(io::DataOutputX& out) override;
  // Reads the same; the byte is dropped and Version stays as it is.
  void Read(io::DataInputX& in) override;
  std::string ToString() const override;

  // Records from the next n elements of e (records or pointers to them), in Version's form.
  template <class Enumeration>
  StatTransactionPack1& SetRecords(int64_t n, Enumeration&& e) {
    Records = records::FromEnumeration<TransactionRec>(n, 0xFFFF, e, Writer());
    RecordCount = n;
    return *this;
  }
  template <class List>
  StatTransactionPack1& SetRecordsList(const List& list) {
    Records = records::FromList<TransactionRec>(list, 0xFFFF, RecordCount, Writer());
    return *this;
  }
  // The records in order; nothing when Records was never set. Records too short for their count
  // raise io::ReadError.
  std::optional<std::vector<TransactionRecPtr>> GetRecords() const;

  std::optional<io::Bytes> Records;  // absent until set or read
  int64_t RecordCount = 0;
  int64_t Spec = 0;  // text hash of the trace spec in force, 0 when none
  uint8_t Version = TRANSACTION_REC_VERSION;
};

}  // namespace tessel::pack
