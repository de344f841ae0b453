// RealtimeUserPack: the registers of the HyperLogLog sketch of the users seen in one counter
// cycle, as the sketch's byte form.
#pragma once

#include "tessel/io/data_output.h"
#include "tessel/lang/pack/pack.h"

namespace tessel::pack {

class RealtimeUserPack : public HeaderPack {
 public:
  int16_t GetPackType() const override { return PACK_REALTIME_USER; }

  // Header, then Logbits as a Blob.
  void Write(io::DataOutputX& out) override;
  void Read(io::DataInputX& in) override;

  // GetBytes of the sketch (hll::HyperLogLog); empty stands for absent.
  io::Bytes Logbits;
};

}  // namespace tessel::pack
