#include "noctild/agent/trace/hash_text.h"

namespace noctild::trace {

HashTextSink& DefaultHashTextSink() {
  // Leaked: threads may announce texts while static destructors run.
  static auto* sink = new RecordingHashTextSink();
  return *sink;
}

}  // namespace noctild::trace
