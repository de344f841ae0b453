/*
 * Renders a tagged log event as comma-separated text and makes empty packs on the heap.
 */
#include "tessel/lang/pack/tag_log_pack.h"

namespace tessel::pack {

std::string TagLogPack::ToString() const {
  return header.ToString() + ",category=" + Category + ",tags=" + Tags->ToString() +
         ",fields=" + Fields->ToString();
}

std::unique_ptr<TagLogPack> NewTagLogPack() {
  return std::make_unique<TagLogPack>();
}

}  // namespace tessel::pack
