// ProfilePack: one finished transaction for the collection server, its record and its steps.
// A profile worker sets Transaction, the header's Time (the transaction's end time) and the
// steps, and hands the pack to the profile batcher, which appends WritePack outputs back to back.
#pragma once

#include <cstdint>
#include <memory>

#include "tessel/io/data_output.h"
#include "tessel/lang/pack/pack.h"
#include "tessel/lang/service/tx_record.h"
#include "tessel/lang/step/step_writer.h"

namespace tessel::pack {

class ProfilePack : public HeaderPack {
 public:
  int16_t GetPackType() const override { return PACK_PROFILE; }

  // Header, the record in its own versioned form, then Steps as a Blob. A pack without a
  // record, or whose record or steps cannot be written, raises io::WriteError and appends
  // nothing, so a batch that the pack was going into stays readable.
  void Write(io::DataOutputX& out) override;
  // Header, a new record, then the steps. On a failure the pack keeps its old record and steps.
  void Read(io::DataInputX& in) override;

  // Steps = the profile byte form of the steps (pointer-like elements; absent ones skipped).
  template <typename Range>
  void SetProfile(const Range& steps) {
    Steps = *step::ToBytesStep(&steps);
  }

  // The transaction's record; a new pack has none.
  std::shared_ptr<service::TxRecord> Transaction;
  // The steps in the profile byte form; empty stands for absent.
  io::Bytes Steps;
};

}  // namespace tessel::pack
