// Label: one key=value label of an open-metrics sample, with its id cached once computed.
#pragma once

#include <cstdint>
#include <string>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"

namespace tessel::open {

struct Label {
  std::string Key;
  std::string Value;
  // Cached id; 0 until computed (and for labels whose id is 0, computed again at every call).
  int32_t _id_ = 0;

  // The text hash of Key XOR the text hash of Value, stored on first use.
  int32_t ID();
  // Key, "=", Value.
  std::string String() const { return Key + "=" + Value; }
  // Key as Text, Value as Text.
  void Write(io::DataOutputX& out) const;
};

Label ReadStatic(io::DataInputX& in);

}  // namespace tessel::open
