/*
 * Carries a table of named values together with an id and a pair of request and response numbers.
 * The body is the header, these three numbers and then the table, and Read takes them in the order
 * Write puts them out. A received request becomes its own answer through ToResponse.
 */
#include "tessel/lang/pack/param_pack.h"

#include "tessel/io/io_error.h"

namespace tessel::pack {

void ParamPack::Read(io::DataInputX& in) {
  header.Read(in);
  Id = in.ReadInt();
  Request = in.ReadDecimal();
  Response = in.ReadDecimal();
  table.Read(in);
}

void ParamPack::Write(io::DataOutputX& out) {
  // Checked up front so that a failed write leaves no part of the pack in the writer (batch
  // writers append packs into one shared buffer).
  bool absent = false;
  table.table.ForEachLocked([&absent](const std::string&, const value::ValuePtr& v) {
    if (!v) absent = true;
  });
  if (absent) throw io::WriteError("ParamPack: a parameter holds no value");
  header.Write(out);
  out.WriteInt(Id).WriteDecimal(Request).WriteDecimal(Response);
  table.Write(out);
}

std::string ParamPack::ToString() const {
  return "ParamPack" + header.ToString() + "\nId=" + std::to_string(Id) +
         "\nRequest=" + std::to_string(Request) + "\nResponse=" + std::to_string(Response) + "\n" +
         table.table.ToString();
}

value::ValuePtr ParamPack::Get(const std::string& key) const {
  // A missing key gives NULL_VALUE, while a key held with a null pointer gives that null pointer
  // back.
  std::optional<value::ValuePtr> v = table.table.Get(key);
  return v ? *v : value::NULL_VALUE;
}

std::shared_ptr<value::MapValue> ParamPack::GetMap(const std::string& key) const {
  const value::ValuePtr v = table.Get(key);
  if (!v) return nullptr;
  // The static cast below does no check of its own, so the type must be settled here.
  if (v->GetValueType() != value::VALUE_MAP) {
    throw value::ValueError("ParamPack: parameter " + key + " holds a value of type " +
                            std::to_string(v->GetValueType()) + ", not a map");
  }
  return std::static_pointer_cast<value::MapValue>(v);
}

ParamPack& ParamPack::SetMapValue(const value::MapValue* m) {
  if (m != nullptr) table.PutAll(*m);
  return *this;
}

ParamPack& ParamPack::ToResponse() {
  // Request 7 becomes Response 7 and Request 0; a second call then changes nothing.
  if (Request != 0) {
    Response = Request;
    Request = 0;
  }
  return *this;
}

}  // namespace tessel::pack
