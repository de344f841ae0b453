/*
 * Writes and reads a list of packs through the general pack functions, which may come back here
 * for a nested composite. Write checks the count and the entries before its first byte, though a
 * contained pack can still fail midway.
 */
#include "tessel/lang/pack/composite_pack.h"

#include "tessel/io/io_error.h"
#include "tessel/lang/value/value.h"

namespace tessel::pack {
namespace {

// Composites read on this thread that are still open; a composite inside a composite recurses
// through ReadPack, so input must not choose the depth.
thread_local int composite_depth = 0;

// Counts one open composite for the life of the object, so an exception also releases the level. A
// refused constructor has not counted yet and its destructor does not run, which keeps the depth
// balanced.
class CompositeNesting {
 public:
  CompositeNesting() {
    if (composite_depth >= value::kMaxValueNesting) {
      throw io::ReadError("CompositePack nesting deeper than " +
                          std::to_string(value::kMaxValueNesting));
    }
    ++composite_depth;
  }
  ~CompositeNesting() { --composite_depth; }
  CompositeNesting(const CompositeNesting&) = delete;
  CompositeNesting& operator=(const CompositeNesting&) = delete;
};

}  // namespace

void CompositePack::Write(io::DataOutputX& out) {
  if (pack.size() > io::kMaxArrayCount) {
    throw io::WriteError("CompositePack: " + std::to_string(pack.size()) +
                         " packs do not fit a Short count");
  }
  for (const PackPtr& p : pack) {
    if (!p) throw io::WriteError("CompositePack: cannot write an absent pack");
  }
  header.Write(out);
  out.WriteShort(static_cast<int16_t>(pack.size()));
  for (const PackPtr& p : pack) WritePack(out, *p);
}

void CompositePack::Read(io::DataInputX& in) {
  CompositeNesting nesting;
  header.Read(in);
  const int16_t n = in.ReadShort();
  if (n < 0) throw io::ReadError("CompositePack: negative pack count " + std::to_string(n));
  // Grows with the packs actually read instead of reserving the announced count.
  std::vector<PackPtr> packs;
  for (int16_t i = 0; i < n; ++i) packs.push_back(ReadPack(in));
  pack = std::move(packs);
}

}  // namespace tessel::pack
