/*
 * Holds the help texts of one metric in a map and codes them after the metric name. Read can leave
 * the map absent; Put then starts a new one, Write refuses, and String shows the absent text.
 */
#include "tessel/lang/pack/open/open_mx_help.h"

#include "tessel/io/io_error.h"

namespace tessel::open {

OpenMxHelp& OpenMxHelp::Put(const std::string& key, std::string_view text) {
  if (!property) property = value::NewMapValue();
  property->PutString(key, text);
  return *this;
}

void OpenMxHelp::Write(io::DataOutputX& out) const {
  // Thrown ahead of the version byte, so out gets no partial record.
  if (!property) throw io::WriteError("OpenMxHelp " + Metric + ": cannot write absent properties");
  out.WriteByte(0).WriteText(Metric);
  value::WriteMapValue(out, *property);
}

OpenMxHelp& OpenMxHelp::Read(io::DataInputX& in) {
  in.ReadByte();  // version, any value
  Metric = in.ReadText();
  property = value::ReadMapValue(in);
  return *this;
}

std::string OpenMxHelp::String() const {
  return " " + Metric + " " + (property ? property->ToString() : value::detail::kAbsentText);
}

}  // namespace tessel::open
