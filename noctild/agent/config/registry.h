// The key registry: one row per row of key_table.h, in table order (main record first, then the
// sub-records in their apply order), with the field's current value as text. It answers which
// switch a key needs, lists the keys for documentation and tests, and shows a record's values.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "noctild/agent/config/config.h"

namespace noctild::config {

struct KeyRow {
  std::string_view record;        // "Main" or the sub-record
  std::string_view key;           // as in the file (before the AppType's prefix)
  std::string_view type;          // the table's type
  std::string_view default_text;  // the default as the table writes it
  std::string_view field;
  std::string_view needs;  // the key of the switch it needs, or ""
  std::string_view read;   // "Std", "Hook" or "Alias"
  std::string_view rule;   // the rule after the read, or "None"
  // The field's value (Bool rows only; null otherwise).
  bool (*switch_value)(const Config&);
  // The field's value as text: numbers in decimal, texts as they are, lists and sets joined by
  // "," (sets sorted), durations in ms.
  std::string (*value_text)(const Config&);
};

std::span<const KeyRow> KeyRows();
// The first row of a key, or nullptr.
const KeyRow* FindKey(std::string_view key);
// The number of distinct keys.
size_t DistinctKeyCount();

}  // namespace noctild::config
