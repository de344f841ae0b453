// ErrorRec: the count of one error class within one service in one statistics window, as the
// type-3072 pack carries it.
#pragma once

#include <cstdint>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"

namespace tessel::pack {

struct ErrorRec {
  int32_t ClassHash = 0;  // text hash of the error class name
  int32_t Service = 0;    // text hash of the service name
  int64_t SnapSeq = 0;    // sequence of the error snapshot sent for this pair, 0 when none
  int32_t Msg = 0;        // text hash of the error message
  int32_t Count = 0;

  // ClassHash in the high half, Service as an unsigned number in the low half.
  int64_t GetKey() const {
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(ClassHash)) << 32) |
                                static_cast<uint32_t>(Service));
  }
  void SetClassAndTxUrl(int32_t class_hash, int32_t service) {
    ClassHash = class_hash;
    Service = service;
  }
  // Adds the other's Count; nothing else changes.
  void Merge(const ErrorRec& other);

  // Int ClassHash, Int Service, Long SnapSeq, Decimals Msg, Count.
  void Write(io::DataOutputX& out) const;
  ErrorRec& Read(io::DataInputX& in);
};

}  // namespace tessel::pack
