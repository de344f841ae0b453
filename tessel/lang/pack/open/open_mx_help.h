// OpenMxHelp: the help texts of one metric. Byte form: version Byte 0, Metric as Text, property
// as by WriteMapValue.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tessel/lang/value/map_value.h"

namespace tessel::open {

struct OpenMxHelp {
  std::string Metric;
  // Text properties; absent after a read that met another code than 80.
  std::shared_ptr<value::MapValue> property = value::NewMapValue();

  // Puts a text property (into a new map when the read left none).
  OpenMxHelp& Put(const std::string& key, std::string_view text);
  // An absent property map raises a WriteError.
  void Write(io::DataOutputX& out) const;
  OpenMxHelp& Read(io::DataInputX& in);
  // A blank, Metric, a blank and the property map's text.
  std::string String() const;
  std::string ToString() const { return String(); }
};

}  // namespace tessel::open
