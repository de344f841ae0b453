/*
 * Renders a tagged sample as one line of text from its header, category and two maps, and makes
 * empty packs.
 */
#include "tessel/lang/pack/tag_count_pack.h"

namespace tessel::pack {

std::string TagCountPack::ToString() const {
  return header.ToString() + "  [Category= " + Category + " , tags= " + Tags->ToString() +
         " , data= " + Data->ToString() + " ]\n";
}

std::unique_ptr<TagCountPack> NewTagCountPack() {
  return std::make_unique<TagCountPack>();
}

}  // namespace tessel::pack
