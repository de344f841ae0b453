// The three walks over a body layout. Each pack type states its layout once, as a function of
// the version that visits its fields in wire order; the reader, the writer and the debug printer
// below are the visitors, so Write mirrors Read by construction.
//
// A visitor answers Int32 and Int64 (fixed-width prefix numbers), Text (a 16-bit length and the
// bytes; the cut applies when writing), Num32 and Num64 (numeric texts: an optional sign and
// decimal digits within the width, anything else reads as 0; 0 is written as the empty text).
// Internal to the packs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/lang/pack/udp/message_format.h"
#include "tessel/util/stringutil/stringutil.h"

namespace tessel::udp {

class FieldReader {
 public:
  explicit FieldReader(io::DataInputX& in) : in_(in) {}
  void Int32(const char*, int32_t& v) { v = in_.ReadInt(); }
  void Int64(const char*, int64_t& v) { v = in_.ReadLong(); }
  void Text(const char*, std::string& s, size_t = 0) { in_.ReadTextShortLengthInto(s); }
  void Num32(const char*, int32_t& v) { v = stringutil::ParseInt32(ReadNumber()); }
  void Num64(const char*, int64_t& v) { v = stringutil::ParseInt64(ReadNumber()); }

 private:
  std::string_view ReadNumber();
  io::DataInputX& in_;
};

class FieldWriter {
 public:
  explicit FieldWriter(io::DataOutputX& out) : out_(out) {}
  void Int32(const char*, int32_t v) { out_.WriteInt(v); }
  void Int64(const char*, int64_t v) { out_.WriteLong(v); }
  // cut 0: no cut of this writer's own.
  void Text(const char*, std::string_view s, size_t cut = 0) {
    out_.WriteTextShortLength(cut != 0 && s.size() > cut ? s.substr(0, cut) : s);
  }
  void Num32(const char*, int32_t v) { Num64(nullptr, v); }
  void Num64(const char*, int64_t v) {
    out_.WriteTextShortLength(stringutil::ParseStringZeroToEmpty(v));
  }

 private:
  io::DataOutputX& out_;
};

// Appends ",name=value" for every field after the prefix.
class FieldPrinter {
 public:
  explicit FieldPrinter(std::string& out) : out_(out) {}
  void Int32(const char*, int32_t) {}
  void Int64(const char*, int64_t) {}
  void Text(const char* name, std::string_view s, size_t = 0) { Put(name, s); }
  void Num32(const char* name, int32_t v) { Put(name, std::to_string(v)); }
  void Num64(const char* name, int64_t v) { Put(name, std::to_string(v)); }

 private:
  void Put(const char* name, std::string_view value) {
    out_ += ',';
    out_ += name;
    out_ += '=';
    out_ += value;
  }
  std::string& out_;
};

// The prefix layout for the version (message_format.h).
template <typename Self, typename V>
void PrefixLayout(Self& p, V& v) {
  v.Int64("Txid", p.Txid);
  v.Int64("Time", p.Time);
  v.Int32("Elapsed", p.Elapsed);
  v.Int64("Cpu", p.Cpu);
  v.Int64("Mem", p.Mem);
  if (PrefixHasPid(p.Ver)) v.Int32("Pid", p.Pid);
  if (PrefixHasThreadId(p.Ver)) v.Int64("ThreadId", p.ThreadId);
  if (PrefixHasIndex(p.Ver)) {
    v.Int32("Index", p.Index);
    v.Int32("Parent", p.Parent);
  }
}

// Read, Write and ToString of a pack whose layout, a callable (pack, visitor), visits the body
// after the prefix.
template <typename Pack, typename Layout>
void ReadBody(Pack& p, io::DataInputX& in, const Layout& layout) {
  FieldReader reader(in);
  PrefixLayout(p, reader);
  layout(p, reader);
}

template <typename Pack, typename Layout>
void WriteBody(const Pack& p, io::DataOutputX& out, const Layout& layout) {
  FieldWriter writer(out);
  PrefixLayout(p, writer);
  layout(p, writer);
}

template <typename Pack, typename Layout>
std::string BodyString(const Pack& p, const Layout& layout) {
  std::string s = p.PrefixString();
  FieldPrinter printer(s);
  layout(p, printer);
  return s;
}

}  // namespace tessel::udp
