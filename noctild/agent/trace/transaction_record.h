// The transaction record (TxRecord) of an ended transaction, built from its context: the meters
// get one at the end, the end-of-transaction worker builds the one the profile carries.
#pragma once

#include <cstdint>

#include "noctild/agent/trace/trace_context.h"
#include "tessel/lang/service/tx_record.h"

namespace noctild::trace {

// a - b on 64 bits without overflow (wrapping), for times and counts from the wire.
inline int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// The record's fields that come straight from the context, with `cipher` (the parameter key's
// hash) and Fields (created empty when absent). CPU time and memory are the end values minus the
// start values, or with separate_end false (the combined message) the end values themselves; a
// negative end value gives -1. McallerStepId only with separate_end.
tessel::service::TxRecord TransactionRecord(TraceContext& c, int32_t cipher, bool separate_end);

}  // namespace noctild::trace
