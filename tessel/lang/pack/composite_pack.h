// CompositePack (5888): whole packs bundled in order. Body after the header: the number of packs
// as Short, then each pack as type Short plus body.
#pragma once

#include <string>
#include <vector>

#include "tessel/lang/pack/pack.h"

namespace tessel::pack {

class CompositePack final : public HeaderPack {
 public:
  int16_t GetPackType() const override { return PACK_COMPOSITE; }
  // More packs than a Short counts, or an absent entry, raises a WriteError.
  void Write(io::DataOutputX& out) override;
  // A negative count, a contained type the factory does not build, or composites nested deeper
  // than value::kMaxValueNesting raise a ReadError. The list is replaced only by a complete read.
  void Read(io::DataInputX& in) override;

  std::vector<PackPtr> pack;
};

}  // namespace tessel::pack
