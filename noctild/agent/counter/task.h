// noctild::counter: the interface of a counter task. The counter loop builds one CounterPack1 per
// period and hands it to every task of its list in order; each task fills its fields and catches
// its own failures, so that one task's failure leaves the others running.
#pragma once

#include "tessel/lang/pack/counter_pack.h"

namespace noctild::counter {

class Task {
 public:
  virtual ~Task() = default;
  virtual void process(tessel::pack::CounterPack1& pack) = 0;
};

}  // namespace noctild::counter
