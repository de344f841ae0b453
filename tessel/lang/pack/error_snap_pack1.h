// ErrorSnapPack1: the profile and call stack of the first occurrence of an error, kept by the
// error statistics under the same sequence number as their record.
#pragma once

#include <cstdint>
#include <span>

#include "tessel/io/data_output.h"
#include "tessel/lang/pack/pack.h"
#include "tessel/lang/step/step_writer.h"

namespace tessel::pack {

class ErrorSnapPack1 : public HeaderPack {
 public:
  int16_t GetPackType() const override { return PACK_ERROR_SNAP_1; }

  // Header, Seq (Long), Profile and Stack (Blobs), AppendType (Byte), AppendHash (Decimal).
  // Empty Profile or Stack bytes stand for absent ones (both travel as the Blob 00).
  void Write(io::DataOutputX& out) override;
  void Read(io::DataInputX& in) override;

  // Profile = the profile byte form of the steps (pointer-like elements; absent ones skipped).
  template <typename Range>
  void SetProfile(const Range& steps) {
    Profile = *step::ToBytesStep(&steps);
  }
  // Stack = the int array form of the hashes: Short count, then one Int each. Raises
  // io::WriteError, leaving Stack unchanged, beyond a Short count.
  void SetStack(std::span<const int32_t> hashes);

  // Snapshot sequence, shared with the error statistics record.
  int64_t Seq = 0;
  // Steps of the transaction in the profile byte form.
  io::Bytes Profile;
  // Bytes of an int array of the stack lines' text hashes.
  io::Bytes Stack;
  // Kind of AppendHash.
  uint8_t AppendType = 0;
  // Extra text hash attached to the snapshot.
  int32_t AppendHash = 0;
};

}  // namespace tessel::pack
