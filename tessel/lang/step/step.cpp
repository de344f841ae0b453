/*
 * Writes and reads the parent, index and start time that open a step body, in the same order both
 * ways.
 */
#include "tessel/lang/step/step.h"

namespace tessel::step {

void AbstractStep::WriteAbstract(io::DataOutputX& out) const {
  WriteDecimal32(out, parent_);
  WriteDecimal32(out, index_);
  WriteDecimal32(out, start_time_);
}

void AbstractStep::ReadAbstract(io::DataInputX& in) {
  parent_ = ReadDecimal32(in);
  index_ = ReadDecimal32(in);
  start_time_ = ReadDecimal32(in);
}

}  // namespace tessel::step
