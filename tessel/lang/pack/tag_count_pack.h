// TagCountPack (5633): one sample of a tagged counter series. Built by the tag-counter tasks and
// the shared-memory and pool reporters, stamped by the tag-count sender, which adds the tags
// "oname", "okindName" and "onodeName" before the first write (that write fixes the tag hash).
#pragma once

#include <memory>
#include <string>

#include "tessel/lang/pack/tagged_pack.h"

namespace tessel::pack {

class TagCountPack final : public TaggedPack<TagCountPack, TAG_COUNT, false> {
 public:
  static constexpr const char* kName = "TagCountPack";

  int64_t GetTagHash() const { return tagHash; }
  // Header text, then " [Category=", category, ", tags=", tags, ", data=", data and "]",
  // separated by blanks, and a line break.
  std::string ToString() const override;

  std::shared_ptr<value::MapValue>& FieldMap() { return Data; }
  const std::shared_ptr<value::MapValue>& FieldMap() const { return Data; }

  // The measured fields; never absent.
  std::shared_ptr<value::MapValue> Data = value::NewMapValue();
};

std::unique_ptr<TagCountPack> NewTagCountPack();

}  // namespace tessel::pack
