// TagLogPack (5634): a tagged log event, the same record as TagCountPack with Fields in place of
// Data. Its Put stores int16_t and the wide unsigned integers as text, and tags may be numbers.
#pragma once

#include <memory>
#include <string>

#include "tessel/lang/pack/tagged_pack.h"

namespace tessel::pack {

class TagLogPack final : public TaggedPack<TagLogPack, TAG_LOG, true> {
 public:
  static constexpr const char* kName = "TagLogPack";

  // Puts a decimal tag. The tag hash is not reset.
  void PutTagLong(const std::string& key, int64_t v) { Tags->PutLong(key, v); }
  // Header text, ",category=", category, ",tags=", tags, ",fields=", fields; no separators.
  std::string ToString() const override;

  std::shared_ptr<value::MapValue>& FieldMap() { return Fields; }
  const std::shared_ptr<value::MapValue>& FieldMap() const { return Fields; }

  // The logged fields; never absent.
  std::shared_ptr<value::MapValue> Fields = value::NewMapValue();
};

std::unique_ptr<TagLogPack> NewTagLogPack();

}  // namespace tessel::pack
