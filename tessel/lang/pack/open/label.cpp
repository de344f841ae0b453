/*
 * Computes a label's id on first use and codes the label as two Texts, Key before Value in both
 * directions.
 */
#include "tessel/lang/pack/open/label.h"

#include "tessel/util/hash/hash.h"

namespace tessel::open {

int32_t Label::ID() {
  // A Key equal to its Value gives 0, as XOR cancels equal hashes.
  if (_id_ == 0) _id_ = hash::HashStr(Key) ^ hash::HashStr(Value);
  return _id_;
}

void Label::Write(io::DataOutputX& out) const {
  out.WriteText(Key).WriteText(Value);
}

Label ReadStatic(io::DataInputX& in) {
  Label l;
  l.Key = in.ReadText();
  l.Value = in.ReadText();
  return l;
}

}  // namespace tessel::open
