#include "tessel/lang/pack/profile_pack.h"

#include <string>

#include "tessel/io/io_error.h"

namespace tessel::pack {
namespace {

constexpr int64_t kKeepScratchBytes = 64 * 1024;

}  // namespace

void ProfilePack::Write(io::DataOutputX& out) {
  if (!Transaction) throw io::WriteError("ProfilePack has no transaction record");
  if (Steps.size() > io::kMaxBlobLength) {
    throw io::WriteError("ProfilePack steps too long: " + std::to_string(Steps.size()));
  }
  // The record goes first into a scratch writer of this thread, so that a record that cannot be
  // written leaves out as it was. The scratch keeps its capacity from profile to profile.
  thread_local io::DataOutputX record(256);
  record.Clear();
  Transaction->Write(record);
  header.Write(out);
  out.WriteBytes(record.View());
  out.WriteBlob(Steps);
  // A rare huge record (large extra fields) does not pin its buffer for the thread's lifetime.
  if (record.Size() > kKeepScratchBytes) record = io::DataOutputX(256);
}

void ProfilePack::Read(io::DataInputX& in) {
  header.Read(in);
  auto tx = std::make_shared<service::TxRecord>();
  tx->Read(in);
  io::Bytes steps = in.ReadBlobBounded("pack");
  Transaction = std::move(tx);
  Steps = std::move(steps);
}

}  // namespace tessel::pack
