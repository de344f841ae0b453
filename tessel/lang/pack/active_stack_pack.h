// ActiveStackPack: the call stack of one running transaction, each line as its text hash, taken
// by the active-stack dump.
#pragma once

#include <cstdint>
#include <vector>

#include "tessel/lang/pack/pack.h"

namespace tessel::pack {

class ActiveStackPack : public HeaderPack {
 public:
  int16_t GetPackType() const override { return PACK_ACTIVESTACK_1; }

  // Header, version Byte 1, Seq and ProfileSeq (Longs), Service and CallStackHash (Ints),
  // CallStack as an int array (Short count, then Ints), Elapsed (Decimal). A stack beyond a
  // Short count raises io::WriteError before anything is written.
  void Write(io::DataOutputX& out) override;
  // Reads what Write wrote; a version byte 0 ends the body after the call stack and leaves
  // Elapsed as it was.
  void Read(io::DataInputX& in) override;

  // Sequence number of the snapshot.
  int64_t Seq = 0;
  // Profile sequence of the transaction.
  int64_t ProfileSeq = 0;
  // Text hash of the transaction's service.
  int32_t Service = 0;
  // Text hash of each stack line, in stack order.
  std::vector<int32_t> CallStack;
  // XOR of the CallStack hashes, as the builder set it.
  int32_t CallStackHash = 0;
  // Milliseconds since the transaction started.
  int32_t Elapsed = 0;
};

}  // namespace tessel::pack
