#include "tessel/lang/pack/udp/udp_pack.h"

#include "tessel/lang/pack/udp/body_fields.h"
#include "tessel/util/dateutil/dateutil.h"

namespace tessel::udp {

std::string_view FieldReader::ReadNumber() {
  // One scratch text per decoding thread (at most 64 KiB): a numeric text is copied here and
  // parsed at once, never kept.
  thread_local std::string scratch;
  in_.ReadTextShortLengthInto(scratch);
  return scratch;
}

void AbstractPack::ReadPrefix(io::DataInputX& in) {
  FieldReader reader(in);
  PrefixLayout(*this, reader);
}

void AbstractPack::WritePrefix(io::DataOutputX& out) const {
  FieldWriter writer(out);
  PrefixLayout(*this, writer);
}

void AbstractPack::ClearPrefix(bool flush) {
  *this = AbstractPack();
  Flush = flush;
}

std::string AbstractPack::PrefixString() const {
  std::string time;
  try {
    time = dateutil::TimeStamp(Time);
  } catch (const std::exception&) {
    time = std::to_string(Time);  // beyond the calendar: the number itself
  }
  return "ver=" + std::to_string(Ver) + " Txid=" + std::to_string(Txid) + ",Time=" + time +
         ",Elapsed=" + std::to_string(Elapsed) + ",Cpu=" + std::to_string(Cpu) +
         ",Mem=" + std::to_string(Mem) + ",Pid=" + std::to_string(Pid) +
         ",Tid=" + std::to_string(ThreadId);
}

void ClearText(std::string& text) {
  if (text.capacity() > kKeptTextCapacity) {
    std::string().swap(text);
  } else {
    text.clear();
  }
}

}  // namespace tessel::udp
