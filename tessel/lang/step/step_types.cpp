/*
 * Encodes and decodes the bodies of the step records. The Write and Read of a type must handle the
 * same fields in the same order and width, since the bytes carry no field tags and one mismatch
 * shifts everything after it. CheckWrite tests lengths and counts beforehand, because Write
 * appends as it goes and does not take back what is already in the output. The New functions hand
 * the caller sole ownership of a default-initialised record.
 */
#include "tessel/lang/step/step_types.h"

#include <string>

#include "tessel/io/io_error.h"

namespace tessel::step {
namespace {

// A length equal to the limit still passes. The field name goes into the error text, as in "step
// driver too long: " followed by the size.
void CheckBlob(size_t n, const char* field) {
  if (n > io::kMaxBlobLength) {
    throw io::WriteError(std::string("step ") + field + " too long: " + std::to_string(n));
  }
}

// The stack is written behind a Short count, so the entries are limited by number, not by bytes;
// exactly kMaxArrayCount entries pass.
void CheckStack(const std::vector<int32_t>& stack) {
  if (stack.size() > io::kMaxArrayCount) {
    throw io::WriteError("step stack too long: " + std::to_string(stack.size()));
  }
}

}  // namespace

void ResultSetStep::Write(io::DataOutputX& out) const {
  WriteAbstract(out);
  WriteDecimal32(out, Dbc);
  WriteDecimal32(out, SqlHash);
  WriteDecimal32(out, Elapsed);
  WriteDecimal32(out, Fetch);
}

void ResultSetStep::Read(io::DataInputX& in) {
  ReadAbstract(in);
  Dbc = ReadDecimal32(in);
  SqlHash = ReadDecimal32(in);
  Elapsed = ReadDecimal32(in);
  Fetch = ReadDecimal32(in);
}

void SocketStep::CheckWrite() const {
  CheckBlob(IpAddr.size(), "address");
}

void SocketStep::Write(io::DataOutputX& out) const {
  WriteAbstract(out);
  out.WriteBlob(IpAddr);
  WriteDecimal32(out, Port);
  WriteDecimal32(out, Elapsed);
  out.WriteDecimal(Error);
}

void SocketStep::Read(io::DataInputX& in) {
  ReadAbstract(in);
  // The announced length is held against the bytes left, so a corrupt prefix claiming 2 GiB raises
  // ReadError instead of causing an allocation of that size.
  IpAddr = in.ReadBlobBounded("step");
  Port = ReadDecimal32(in);
  Elapsed = ReadDecimal32(in);
  // Error is 64 bits wide in this record; ReadDecimal32 would cut it to its low 32 bits.
  Error = in.ReadDecimal();
}

void ActiveStackStep::Write(io::DataOutputX& out) const {
  WriteAbstract(out);
  // Seq travels as a Long, unlike the Decimals used for most numbers here, so Read must take it
  // with ReadLong to stay aligned.
  out.WriteLong(Seq);
  out.WriteBool(HasCallstack);
}

void ActiveStackStep::Read(io::DataInputX& in) {
  ReadAbstract(in);
  Seq = in.ReadLong();
  HasCallstack = in.ReadBool();
}

void MessageStep::CheckWrite() const {
  // Texts are held to the same length limit as blobs. The numeric fields have no length or count
  // that could overflow a prefix.
  CheckBlob(Desc.size(), "message text");
}

void MessageStep::Write(io::DataOutputX& out) const {
  WriteAbstract(out);
  WriteDecimal32(out, Hash);
  WriteDecimal32(out, Time);
  WriteDecimal32(out, Value);
  out.WriteText(Desc);
}

void MessageStep::Read(io::DataInputX& in) {
  ReadAbstract(in);
  Hash = ReadDecimal32(in);
  Time = ReadDecimal32(in);
  Value = ReadDecimal32(in);
  Desc = in.ReadTextBounded("step");
}

void DBCStep::Write(io::DataOutputX& out) const {
  WriteAbstract(out);
  WriteDecimal32(out, Hash);
  WriteDecimal32(out, Elapsed);
  WriteDecimal32(out, Error);
}

void DBCStep::Read(io::DataInputX& in) {
  ReadAbstract(in);
  Hash = ReadDecimal32(in);
  Elapsed = ReadDecimal32(in);
  Error = ReadDecimal32(in);
}

void SecureMsgStep::CheckWrite() const {
  CheckBlob(Value.size(), "masked text");
}

void SecureMsgStep::Write(io::DataOutputX& out) const {
  WriteAbstract(out);
  WriteDecimal32(out, Hash);
  out.WriteByte(Opt);
  // Crc goes out as stored and is not computed from Value here, so whoever fills Value must set it
  // as well.
  out.WriteByte(Crc);
  out.WriteBlob(Value);
}

void SecureMsgStep::Read(io::DataInputX& in) {
  ReadAbstract(in);
  Hash = ReadDecimal32(in);
  Opt = in.ReadByte();
  Crc = in.ReadByte();
  Value = in.ReadBlobBounded("step");
}

void MethodStepX::CheckWrite() const {
  CheckStack(Stack);
  // Same condition as in Write: without a Component neither text is sent, so an over-long
  // Exception alone does not raise an error.
  if (!Component.empty()) {
    CheckBlob(Component.size(), "component");
    CheckBlob(Exception.size(), "exception");
  }
}

void MethodStepX::Write(io::DataOutputX& out) const {
  WriteAbstract(out);
  // Decided once, so the flag byte and the tail agree. The flag comes before the numbers, while
  // the texts it announces follow the stack.
  const bool texts = !Component.empty();
  out.WriteByte(texts ? 1 : 0);
  WriteDecimal32(out, Hash);
  WriteDecimal32(out, Elapsed);
  WriteDecimal32(out, StartCpu);
  WriteDecimal32(out, StartMem);
  out.WriteIntArray(Stack);
  if (texts) {
    out.WriteText(Component);
    out.WriteText(Exception);
  }
}

void MethodStepX::Read(io::DataInputX& in) {
  ReadAbstract(in);
  const uint8_t texts = in.ReadByte();
  Hash = ReadDecimal32(in);
  Elapsed = ReadDecimal32(in);
  StartCpu = ReadDecimal32(in);
  StartMem = ReadDecimal32(in);
  Stack = in.ReadIntArray();
  if (texts != 0) {
    Component = in.ReadTextBounded("step");
    Exception = in.ReadTextBounded("step");
  }
}

void SqlStepX::CheckWrite() const {
  CheckStack(Stack);
  // The limit applies to P1 and P2 separately, not to their sum, because each has its own length
  // prefix.
  CheckBlob(P1.size(), "literal parameters");
  CheckBlob(P2.size(), "bound parameters");
}

void SqlStepX::Write(io::DataOutputX& out) const {
  WriteAbstract(out);
  // This constant byte holds a place in the layout. Read skips one byte to match, and dropping it
  // on one side would shift all later fields.
  out.WriteByte(0);
  WriteDecimal32(out, Hash);
  WriteDecimal32(out, Elapsed);
  out.WriteDecimal(Error);
  out.WriteByte(Xtype);
  WriteDecimal32(out, Dbc);
  out.WriteBlob(P1);
  out.WriteBlob(P2);
  out.WriteByte(Pcrc);
  WriteDecimal32(out, StartCpu);
  // StartMem is 64-bit in this record, so it bypasses the 32-bit helper that MethodStepX uses for
  // its own StartMem.
  out.WriteDecimal(StartMem);
  out.WriteIntArray(Stack);
}

void SqlStepX::Read(io::DataInputX& in) {
  ReadAbstract(in);
  in.ReadByte();
  Hash = ReadDecimal32(in);
  Elapsed = ReadDecimal32(in);
  Error = in.ReadDecimal();
  Xtype = in.ReadByte();
  Dbc = ReadDecimal32(in);
  P1 = in.ReadBlobBounded("step");
  P2 = in.ReadBlobBounded("step");
  Pcrc = in.ReadByte();
  StartCpu = ReadDecimal32(in);
  StartMem = in.ReadDecimal();
  Stack = in.ReadIntArray();
}

void HttpcStepX::CheckWrite() const {
  CheckStack(Stack);
  // The three texts are sent in version 2 alone, so their lengths do not matter for other
  // versions.
  if (Version == 2) {
    CheckBlob(Driver.size(), "driver");
    CheckBlob(OriginUrl.size(), "origin url");
    CheckBlob(Param.size(), "param");
  }
}

void HttpcStepX::Write(io::DataOutputX& out) const {
  WriteAbstract(out);
  out.WriteByte(Version);
  // Elapsed and Error come before Host and Port in the body.
  WriteDecimal32(out, Url);
  WriteDecimal32(out, Elapsed);
  out.WriteDecimal(Error);
  WriteDecimal32(out, Host);
  WriteDecimal32(out, Port);
  WriteDecimal32(out, Status);
  WriteDecimal32(out, StartCpu);
  out.WriteDecimal(StartMem);
  out.WriteIntArray(Stack);
  switch (Version) {
    case 1:
      // This 0 stands where version 2 puts StepId. A StepId or text set on a version 1 step is not
      // sent.
      out.WriteDecimal(0);
      break;
    case 2:
      out.WriteDecimal(StepId);
      out.WriteText(Driver);
      out.WriteText(OriginUrl);
      out.WriteText(Param);
      break;
    default:
      break;
  }
}

void HttpcStepX::Read(io::DataInputX& in) {
  ReadAbstract(in);
  // Kept in a local so the tail follows the bytes, not the member. Writing the step again uses
  // Version: a version 1 body read into a new step goes back out as version 2, with StepId 0 and
  // empty texts.
  const uint8_t version = in.ReadByte();
  Url = ReadDecimal32(in);
  Elapsed = ReadDecimal32(in);
  Error = in.ReadDecimal();
  Host = ReadDecimal32(in);
  Port = ReadDecimal32(in);
  Status = ReadDecimal32(in);
  StartCpu = ReadDecimal32(in);
  StartMem = in.ReadDecimal();
  Stack = in.ReadIntArray();
  switch (version) {
    case 1:
      // The value is dropped, but it must be consumed or the next step's type code would be read
      // one field too early.
      in.ReadDecimal();
      break;
    case 2:
      StepId = in.ReadDecimal();
      Driver = in.ReadTextBounded("step");
      OriginUrl = in.ReadTextBounded("step");
      Param = in.ReadTextBounded("step");
      break;
    default:
      break;
  }
}

std::unique_ptr<ResultSetStep> NewResultSetStep() {
  return std::make_unique<ResultSetStep>();
}
std::unique_ptr<SocketStep> NewSocketStep() {
  return std::make_unique<SocketStep>();
}
std::unique_ptr<ActiveStackStep> NewActiveStackStep() {
  return std::make_unique<ActiveStackStep>();
}
std::unique_ptr<MessageStep> NewMessageStep() {
  return std::make_unique<MessageStep>();
}
std::unique_ptr<DBCStep> NewDBCStep() {
  return std::make_unique<DBCStep>();
}
std::unique_ptr<SecureMsgStep> NewSecureMsgStep() {
  return std::make_unique<SecureMsgStep>();
}
std::unique_ptr<MethodStepX> NewMethodStepX() {
  return std::make_unique<MethodStepX>();
}
std::unique_ptr<SqlStepX> NewSqlStepX() {
  return std::make_unique<SqlStepX>();
}
// Version starts at 2, so Write emits the tail with StepId and the three texts unless the caller
// changes Version first.
std::unique_ptr<HttpcStepX> NewHttpcStepX() {
  return std::make_unique<HttpcStepX>();
}

}  // namespace tessel::step
