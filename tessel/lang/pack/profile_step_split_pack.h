// ProfileStepSplitPack: one chunk of the steps of a long transaction, sent by the split-profile
// thread while the transaction still runs. The agent writes it and never reads it back, so the
// pack factory does not build it; Read serves tools and tests.
#pragma once

#include <cstdint>
#include <string>

#include "tessel/io/data_output.h"
#include "tessel/lang/pack/pack.h"
#include "tessel/lang/step/step_writer.h"

namespace tessel::pack {

class ProfileStepSplitPack : public HeaderPack {
 public:
  int16_t GetPackType() const override { return PACK_PROFILE_STEP_SPLIT; }

  // Header, version Byte 0, Txid (Long), Inx (Decimal), Steps (Blob).
  void Write(io::DataOutputX& out) override;
  // Reads what Write wrote; the version byte is read and ignored.
  void Read(io::DataInputX& in) override;

  // Steps = the profile byte form of the steps (pointer-like elements; absent ones skipped).
  template <typename Range>
  ProfileStepSplitPack& SetProfile(const Range& steps) {
    Steps = *step::ToBytesStep(&steps);
    return *this;
  }

  // "Step ", the header text, " time=" with the time as a timestamp (the number for a time from
  // 2100 on), " inx=" and " step_bytes=" with the length of Steps.
  std::string ToString() const override;

  // The transaction's id.
  int64_t Txid = 0;
  // Number of the chunk within the transaction.
  int32_t Inx = 0;
  // The chunk's steps in the profile byte form.
  io::Bytes Steps;
};

}  // namespace tessel::pack
