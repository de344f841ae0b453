// The walks over a body layout. Each pack type states its layout once, in Fields, as a visit of
// its fields in wire order under its version's conditions; reading, writing and the debug text
// are visitors, so Write mirrors Read by construction. Internal to the packs.
//
// Int32 and Int64 are fixed-width prefix numbers; Text is a 16-bit length and the bytes (the cut
// applies when writing, 0 for none); Num32 and Num64 are numeric texts: an optional sign and
// decimal digits within the width, anything else reads as 0, and 0 is written as the empty text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"

namespace tessel::udp {

class FieldVisitor {
 public:
  virtual void Int32(const char* name, int32_t& v) = 0;
  virtual void Int64(const char* name, int64_t& v) = 0;
  virtual void Text(const char* name, std::string& s, size_t cut) = 0;
  virtual void Num32(const char* name, int32_t& v) = 0;
  virtual void Num64(const char* name, int64_t& v) = 0;
  // Raw bytes without a length: len of them when reading.
  virtual void Bytes(const char* name, std::vector<uint8_t>& b, int32_t len) = 0;
  void Text(const char* name, std::string& s) { Text(name, s, 0); }

 protected:
  ~FieldVisitor() = default;
};

class FieldReader final : public FieldVisitor {
 public:
  explicit FieldReader(io::DataInputX& in) : in_(in) {}
  using FieldVisitor::Text;
  void Int32(const char*, int32_t& v) override { v = in_.ReadInt(); }
  void Int64(const char*, int64_t& v) override { v = in_.ReadLong(); }
  void Text(const char*, std::string& s, size_t) override { in_.ReadTextShortLengthInto(s); }
  void Num32(const char*, int32_t& v) override;
  void Num64(const char*, int64_t& v) override;
  void Bytes(const char*, std::vector<uint8_t>& b, int32_t len) override;

 private:
  io::DataInputX& in_;
};

// Changes nothing it visits.
class FieldWriter final : public FieldVisitor {
 public:
  explicit FieldWriter(io::DataOutputX& out) : out_(out) {}
  using FieldVisitor::Text;
  void Int32(const char*, int32_t& v) override { out_.WriteInt(v); }
  void Int64(const char*, int64_t& v) override { out_.WriteLong(v); }
  void Text(const char*, std::string& s, size_t cut) override;
  void Num32(const char*, int32_t& v) override;
  void Num64(const char*, int64_t& v) override;
  void Bytes(const char*, std::vector<uint8_t>& b, int32_t) override;

 private:
  io::DataOutputX& out_;
};

// Appends ",name=value" for every field after the prefix; changes nothing it visits.
class FieldPrinter final : public FieldVisitor {
 public:
  explicit FieldPrinter(std::string& out) : out_(out) {}
  using FieldVisitor::Text;
  void Int32(const char*, int32_t&) override {}
  void Int64(const char*, int64_t&) override {}
  void Text(const char* name, std::string& s, size_t) override { Put(name, s); }
  void Num32(const char* name, int32_t& v) override { Put(name, std::to_string(v)); }
  void Num64(const char* name, int64_t& v) override { Put(name, std::to_string(v)); }
  void Bytes(const char* name, std::vector<uint8_t>& b, int32_t) override;

 private:
  void Put(const char* name, std::string_view value);
  std::string& out_;
};

}  // namespace tessel::udp
