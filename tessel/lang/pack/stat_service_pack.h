// StatServicePack (type 2304): the per-service records of one window in the ServiceRec form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tessel/lang/pack/pack.h"
#include "tessel/lang/pack/records_pack.h"
#include "tessel/lang/pack/service_rec.h"

namespace tessel::pack {

class StatServicePack : public HeaderPack {
 public:
  int16_t GetPackType() const override { return PACK_STAT_SERVICE; }
  // Header; Blob Records; Decimal RecordCount. Read reads the same.
  void Write(io::DataOutputX& out) override;
  void Read(io::DataInputX& in) override;
  std::string ToString() const override;

  template <class Enumeration>
  StatServicePack& SetRecords(int64_t n, Enumeration&& e) {
    Records = records::FromEnumeration<ServiceRec>(n, 0xFFFF, e, &WriteRec);
    RecordCount = n;
    return *this;
  }
  static void WriteRec(io::DataOutputX& out, const ServiceRec& rec) { WriteServiceRec(out, rec); }

  std::optional<io::Bytes> Records;
  int64_t RecordCount = 0;
};

}  // namespace tessel::pack
