/*
 * Collects the labels of one sample and codes the sample as bytes and as text. Write and Read must
 * keep the same field order, with the label count ahead of the labels.
 */
#include "tessel/lang/pack/open/open_mx.h"

#include <cstdio>

#include "tessel/io/io_error.h"
#include "tessel/util/dateutil/dateutil.h"

namespace tessel::open {

void OpenMx::AddLabel(std::string key, std::string value) {
  if (!label) label.emplace();
  label->push_back(Label{std::move(key), std::move(value)});
}

void OpenMx::Write(io::DataOutputX& out) const {
  const size_t n = label ? label->size() : 0;
  // Checked before the first byte is written: 256 labels would be cast to a count of 0, and a
  // reader would take the first label for the timestamp.
  if (n > kMaxLabels) {
    throw io::WriteError("OpenMx " + Metric + ": " + std::to_string(n) +
                         " labels do not fit a one-byte count");
  }
  out.WriteByte(0).WriteText(Metric).WriteByte(static_cast<uint8_t>(n));
  if (label) {
    for (const Label& l : *label) l.Write(out);
  }
  out.WriteLong(timestamp).WriteDouble(val);
}

OpenMx& OpenMx::Read(io::DataInputX& in) {
  in.ReadByte();  // version, any value
  Metric = in.ReadText();
  const uint8_t n = in.ReadByte();
  if (n != 0) {
    // Filled apart from label, so a read that fails halfway keeps the labels held before, although
    // Metric is already the new one.
    std::vector<Label> labels;
    for (uint8_t i = 0; i < n; ++i) labels.push_back(ReadStatic(in));
    label = std::move(labels);
  }
  timestamp = in.ReadLong();
  val = in.ReadDouble();
  return *this;
}

std::string OpenMx::String() const {
  std::string s = "OpenMx [" + Metric;
  if (label && !label->empty()) {
    s += " label:[";
    for (const Label& l : *label) s += l.String() + ",";
    s += "]";
  }
  char v[64];
  std::snprintf(v, sizeof v, "%.6f", val);
  return s + " " + dateutil::TimeStampOrNumber(timestamp) + " value: " + v;
}

}  // namespace tessel::open
