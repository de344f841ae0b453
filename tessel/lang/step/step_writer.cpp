/*
 * Writes one step, checking its counts before the first byte so that a failure leaves no fragment.
 */
#include "tessel/lang/step/step_writer.h"

namespace tessel::step {

io::DataOutputX& WriteStep(io::DataOutputX& out, const Step& step) {
  step.CheckWrite();
  out.WriteByte(step.GetStepType());
  step.Write(out);
  return out;
}

}  // namespace tessel::step
