/*
 * Turns service records into bytes and back. WriteService puts the type code in front of the body,
 * and ToObject reads that code, has CreateService build the matching record and lets it read its
 * own body. A web record handles the common part first and then appends its own fields. Fields
 * carry no tags or names, so each Read must take them in exactly the order its Write puts them.
 */
#include "tessel/lang/service/service.h"

#include <string>

#include "tessel/io/io_error.h"

namespace tessel::service {
namespace {
// Keeps the low 32 bits without a range check: a Decimal of 2^32 + 5 arrives as 5.
int32_t ReadDecimal32(io::DataInputX& in) {
  return static_cast<int32_t>(in.ReadDecimal());
}
}  // namespace

// Malloc follows the four SQL fields here, unlike in TxRecord.
void AbstractService::Write(io::DataOutputX& out) const {
  out.WriteLong(Seq);
  out.WriteDecimal(EndTime);
  out.WriteDecimal(Service);
  out.WriteDecimal(Elapsed);
  out.WriteDecimal(Error);
  out.WriteDecimal(CpuTime);
  out.WriteDecimal(SqlCount);
  out.WriteDecimal(SqlTime);
  out.WriteDecimal(SqlFetchCount);
  out.WriteDecimal(SqlFetchTime);
  out.WriteDecimal(Malloc);
  out.WriteDecimal(HttpcCount);
  out.WriteDecimal(HttpcTime);
  out.WriteBool(Active);
  out.WriteDecimal(Steps_data_pos);
}

// Fields are assigned as they are read, so a ReadError midway leaves the record partly filled.
void AbstractService::Read(io::DataInputX& in) {
  Seq = in.ReadLong();
  EndTime = in.ReadDecimal();
  Service = ReadDecimal32(in);
  Elapsed = ReadDecimal32(in);
  Error = in.ReadDecimal();
  CpuTime = ReadDecimal32(in);
  SqlCount = ReadDecimal32(in);
  SqlTime = ReadDecimal32(in);
  SqlFetchCount = ReadDecimal32(in);
  SqlFetchTime = ReadDecimal32(in);
  Malloc = in.ReadDecimal();
  HttpcCount = ReadDecimal32(in);
  HttpcTime = ReadDecimal32(in);
  Active = in.ReadBool();
  Steps_data_pos = in.ReadDecimal();
}

void WasService::Write(io::DataOutputX& out) const {
  AbstractService::Write(out);
  out.WriteInt(IpAddr);
  out.WriteDecimal(0);  // reserved
  out.WriteDecimal(WClientId);
  out.WriteDecimal(UserAgent);
  out.WriteDecimal(Referer);
  out.WriteDecimal(Status);
  out.WriteDecimal(Mtid);
  out.WriteDecimal(Mdepth);
  out.WriteDecimal(Mcaller);
}

void WasService::Read(io::DataInputX& in) {
  AbstractService::Read(in);
  IpAddr = in.ReadInt();
  // The value is dropped but has to be consumed, or WClientId and the fields after it would each
  // take their neighbour's number.
  in.ReadDecimal();  // reserved
  WClientId = in.ReadDecimal();
  UserAgent = ReadDecimal32(in);
  Referer = ReadDecimal32(in);
  Status = ReadDecimal32(in);
  Mtid = in.ReadDecimal();
  Mdepth = ReadDecimal32(in);
  Mcaller = in.ReadDecimal();
}

std::unique_ptr<AppService> NewAppService() {
  return std::make_unique<AppService>();
}
std::unique_ptr<WasService> NewWasService() {
  return std::make_unique<WasService>();
}
std::unique_ptr<WasService2> NewWasService2() {
  return std::make_unique<WasService2>();
}

// A new record type needs a case here, or ToObject rejects what WriteService wrote for it.
std::unique_ptr<Service> CreateService(uint8_t type) {
  switch (type) {
    case SERVICE_WAS:
      return NewWasService();
    case SERVICE_APP:
      return NewAppService();
    case SERVICE_WAS_2:
      return NewWasService2();
    default:
      return nullptr;
  }
}

std::unique_ptr<Service> ToObject(io::DataInputX& in) {
  const uint8_t type = in.ReadByte();
  std::unique_ptr<Service> s = CreateService(type);
  if (!s) throw io::ReadError("not supported service type " + std::to_string(type));
  s->Read(in);
  return s;
}

void WriteService(io::DataOutputX& out, const Service& s) {
  out.WriteByte(s.GetServiceType());
  s.Write(out);
}

}  // namespace tessel::service
