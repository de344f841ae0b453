/*
 * Moves a pack's fields between its members, the wire and a debug line. A pack states its layout
 * once, in PrefixFields and Fields, and the visitor passed in decides whether each field is read,
 * written or printed. Both layouts branch on Ver, so Ver must be set before Read, Write or
 * ToString runs.
 */
#include "tessel/lang/pack/udp/udp_pack.h"

#include "tessel/lang/pack/udp/body_fields.h"
#include "tessel/util/dateutil/dateutil.h"
#include "tessel/util/stringutil/stringutil.h"

namespace tessel::udp {
namespace {

// One scratch text per decoding thread (at most 64 KiB): a numeric text is copied here and parsed
// at once, never kept.
std::string& NumberScratch() {
  thread_local std::string scratch;
  return scratch;
}

}  // namespace

void FieldReader::Num32(const char*, int32_t& v) {
  std::string& text = NumberScratch();
  in_.ReadTextShortLengthInto(text);
  // A malformed or out-of-range text gives 0 instead of an error: "2147483648" becomes 0 here but
  // keeps its value in Num64. The text is already consumed, so the next field is read from the
  // right place.
  v = stringutil::ParseInt32(text);
}

void FieldReader::Num64(const char*, int64_t& v) {
  std::string& text = NumberScratch();
  in_.ReadTextShortLengthInto(text);
  v = stringutil::ParseInt64(text);
}

void FieldWriter::Text(const char*, std::string& s, size_t cut) {
  const std::string_view text = s;
  // A cut of 0 means no limit. Only the view is shortened, so the pack keeps its full text: with
  // cut 4, "abcdef" goes out as "abcd".
  out_.WriteTextShortLength(cut != 0 && text.size() > cut ? text.substr(0, cut) : text);
}

void FieldWriter::Num32(const char*, int32_t& v) {
  out_.WriteTextShortLength(stringutil::ParseStringZeroToEmpty(v));
}

void FieldWriter::Num64(const char*, int64_t& v) {
  out_.WriteTextShortLength(stringutil::ParseStringZeroToEmpty(v));
}

void FieldReader::Bytes(const char*, std::vector<uint8_t>& b, int32_t len) {
  b = in_.ReadBytes(len < 0 ? 0 : len);
}

void FieldWriter::Bytes(const char*, std::vector<uint8_t>& b, int32_t) {
  // The length argument is ignored: the vector's own size decides what goes out, so a length field
  // written earlier must already agree with it.
  out_.WriteBytes(b);
}

void FieldPrinter::Bytes(const char* name, std::vector<uint8_t>& b, int32_t) {
  Put(name, std::to_string(b.size()) + " bytes");
}

void FieldPrinter::Put(const char* name, std::string_view value) {
  out_ += ',';
  out_ += name;
  out_ += '=';
  out_ += value;
}

void AbstractPack::PrefixFields(FieldVisitor& v) {
  v.Int64("Txid", Txid);
  v.Int64("Time", Time);
  v.Int32("Elapsed", Elapsed);
  v.Int64("Cpu", Cpu);
  v.Int64("Mem", Mem);
  // The order and these conditions are the wire format. The five fields above take 36 bytes;
  // version 10104 adds Pid and ThreadId for 48, and 10110 adds Index and Parent for 56.
  if (PrefixHasPid(Ver)) v.Int32("Pid", Pid);
  if (PrefixHasThreadId(Ver)) v.Int64("ThreadId", ThreadId);
  if (PrefixHasIndex(Ver)) {
    v.Int32("Index", Index);
    v.Int32("Parent", Parent);
  }
}

void AbstractPack::WritePrefix(io::DataOutputX& out) const {
  FieldWriter writer(out);
  const_cast<AbstractPack&>(*this).PrefixFields(writer);  // a writer changes nothing
}

// The assignment resets only this base record, so a derived type must empty its own fields. Flush
// is set afterwards because the assignment overwrites it.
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

// Fields that Ver does not carry are left untouched, so a reused pack must have been cleared
// first.
void UdpPack::Read(io::DataInputX& in) {
  FieldReader reader(in);
  if (HasPrefix()) PrefixFields(reader);
  Fields(reader);
}

void UdpPack::Write(io::DataOutputX& out) const {
  FieldWriter writer(out);
  auto& self = const_cast<UdpPack&>(*this);  // a writer changes nothing
  self.PrepareWrite();                       // only derived fields, the same for every call
  if (HasPrefix()) self.PrefixFields(writer);
  self.Fields(writer);
}

std::string UdpPack::ToString() const {
  std::string s = HasPrefix() ? PrefixString() : "ver=" + std::to_string(Ver);
  FieldPrinter printer(s);
  const_cast<UdpPack&>(*this).Fields(printer);  // a printer changes nothing
  return s;
}

void ClearText(std::string& text) {
  // Capacity is tested, not size, since a short text can sit in a large buffer. clear() would keep
  // that buffer; the swap hands it to a temporary that frees it.
  if (text.capacity() > kKeptTextCapacity) {
    std::string().swap(text);
  } else {
    text.clear();
  }
}

}  // namespace tessel::udp
