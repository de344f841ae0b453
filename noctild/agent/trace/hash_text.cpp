#include "noctild/agent/trace/hash_text.h"

#include "noctild/agent/data/text_dictionary.h"

namespace noctild::trace {

namespace {

// Announces through the process's text dictionary.
class DictionaryHashTextSink final : public HashTextSink {
 public:
  void SendHashText(uint8_t kind, int32_t hash, std::string_view text) override {
    data::SendHashText(kind, hash, text);
  }
};

}  // namespace

HashTextSink& DefaultHashTextSink() {
  // Leaked: threads may announce texts while static destructors run.
  static auto* sink = new DictionaryHashTextSink();
  return *sink;
}

}  // namespace noctild::trace
