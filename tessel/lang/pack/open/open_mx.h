// OpenMx: one open-metrics sample. Byte form: version Byte 0, Metric as Text, the label count as
// one Byte (0 when there is no list), each label, timestamp as Long, val as Double.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/lang/pack/open/label.h"

namespace tessel::open {

// The most labels a sample carries: the count is one byte.
inline constexpr size_t kMaxLabels = 255;

struct OpenMx {
  std::string Metric;
  // Labels in the order added; absent until the first AddLabel.
  std::optional<std::vector<Label>> label;
  int64_t timestamp = 0;
  double val = 0;

  void AddLabel(std::string key, std::string value);
  void SetVal(double v) { val = v; }
  // More than kMaxLabels labels raise a WriteError (the count would not match the labels).
  void Write(io::DataOutputX& out) const;
  // A label count of 0 keeps the labels held before; any other count replaces them.
  OpenMx& Read(io::DataInputX& in);
  // "OpenMx [", Metric, " label:[k=v,...]" when there are labels, a blank, the timestamp text
  // (the number for a time from 2100 on) and " value: " with val to six decimals.
  std::string String() const;
};

}  // namespace tessel::open
