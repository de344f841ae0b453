/*
 * Carries the sketch bytes behind the header as a Blob, without looking into them.
 */
#include "tessel/lang/pack/realtime_user_pack.h"

namespace tessel::pack {

void RealtimeUserPack::Write(io::DataOutputX& out) {
  header.Write(out);
  out.WriteBlob(Logbits);
}

void RealtimeUserPack::Read(io::DataInputX& in) {
  header.Read(in);
  Logbits = in.ReadBlobBounded("pack");
}

}  // namespace tessel::pack
