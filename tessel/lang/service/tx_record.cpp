/*
 * Converts a TxRecord to and from its byte form. Write has WriteBody build the whole body in a
 * separate writer and then appends version and Blob to the caller's writer, while Read checks the
 * version, lifts the Blob out and lets ReadBody fill the record from it. The body does not name
 * its fields, so WriteBody and ReadBody must handle the same fields in the same order and form;
 * changing one side alone shifts everything behind the change. New fields belong after
 * ErrorMessage, where ReadBody stops.
 */
#include "tessel/lang/service/tx_record.h"

#include "tessel/io/io_error.h"
#include "tessel/lang/value/value.h"
#include "tessel/util/hash/hash.h"

namespace tessel::service {
namespace {

// Group bytes of the optional parts of the body.
constexpr uint8_t kNoGroup = 0;
constexpr uint8_t kTraceGroup = 1;
// The one caller layout WriteBody produces; ReadCallerGroup also accepts the shorter layouts 1, 3,
// 4 and 5.
constexpr uint8_t kCallerGroupFull = 6;

// A writer for bodies that grew large is not kept for the next record.
constexpr int64_t kKeepScratchBytes = 64 * 1024;

void WriteFields(const value::MapValue& fields, io::DataOutputX& b) {
  // Count and entries under one hold of the map's lock, so the count matches what follows.
  fields.table.ForEachLocked(
      [&b](int64_t n) {
        // The check must come before the cast: 256 cast to a byte would be 0, and the entries
        // behind it would be read as Login and later fields.
        if (n > static_cast<int64_t>(kMaxTxRecordFields)) {
          throw io::WriteError("TxRecord Fields has " + std::to_string(n) +
                               " entries, at most 255 can be written");
        }
        // An empty map writes 0 here, the same byte WriteBody writes for absent Fields, so it
        // reads back as absent.
        b.WriteByte(static_cast<uint8_t>(n));
      },
      [&b](const std::string& key, const value::ValuePtr& v) {
        b.WriteText(key);
        if (v) {
          value::WriteValue(b, *v);
        } else {
          // An entry without a value travels as the empty text.
          b.WriteByte(value::VALUE_TEXT);
          b.WriteText("");
        }
      });
}

void WriteBody(const TxRecord& r, io::DataOutputX& b) {
  b.WriteLong(r.Txid);
  b.WriteDecimal(r.EndTime);
  b.WriteDecimal(r.Service);
  b.WriteDecimal(r.Elapsed);
  b.WriteDecimal(r.Error);
  b.WriteDecimal(r.CpuTime);
  b.WriteDecimal(r.Malloc);
  b.WriteDecimal(r.SqlCount);
  b.WriteDecimal(r.SqlTime);
  b.WriteDecimal(r.SqlFetchCount);
  b.WriteDecimal(r.SqlFetchTime);
  b.WriteDecimal(r.HttpcCount);
  b.WriteDecimal(r.HttpcTime);
  b.WriteBool(r.Active);
  b.WriteDecimal(r.StepsDataPos);
  b.WriteDecimal(r.Cipher);
  b.WriteInt(r.IpAddr);
  b.WriteDecimal(r.WClientId);
  b.WriteDecimal(r.UserAgent);
  b.WriteDecimal(r.Referer);
  b.WriteDecimal(r.Status);
  // Mtid alone decides on the group: with Mtid 0, Mdepth and Mcaller are dropped even when set.
  if (r.Mtid != 0) {
    b.WriteByte(kTraceGroup);
    b.WriteDecimal(r.Mtid);
    b.WriteDecimal(r.Mdepth);
    b.WriteDecimal(r.Mcaller);
  } else {
    b.WriteByte(kNoGroup);
  }
  // McallerPcode alone decides here. All six values follow, zeros included, because the group byte
  // fixes how many the reader takes.
  if (r.McallerPcode != 0) {
    b.WriteByte(kCallerGroupFull);
    b.WriteDecimal(r.McallerPcode);
    b.WriteDecimal(r.McallerOkind);
    b.WriteDecimal(r.McallerOid);
    b.WriteDecimal(r.McallerSpec);
    b.WriteDecimal(r.McallerUrl);
    b.WriteDecimal(r.MthisSpec);
  } else {
    b.WriteByte(kNoGroup);
  }
  b.WriteByte(r.HttpMethod);
  b.WriteDecimal(r.Domain);
  if (r.Fields) {
    WriteFields(*r.Fields, b);
  } else {
    b.WriteByte(0);
  }
  b.WriteDecimal(r.Login);
  b.WriteByte(r.ErrorLevel);
  b.WriteDecimal(r.Oid);
  b.WriteDecimal(r.Okind);
  b.WriteDecimal(r.Onode);
  b.WriteText(r.Uuid);
  b.WriteDecimal(r.DbcTime);
  b.WriteByte(r.Apdex);
  b.WriteDecimal(r.McallerStepId);
  b.WriteText(r.OriginUrl);
  b.WriteDecimal(r.StepSplitCount);
  b.WriteDecimal(r.MethodCount);
  b.WriteDecimal(r.MethodTime);
  b.WriteText(r.AppCtx);
  b.WriteText(r.TxName);
  b.WriteText(r.ErrorClass);
  b.WriteText(r.ErrorMessage);
}

// A Decimal kept in a 32-bit field: its low 32 bits.
int32_t ReadDecimal32(io::DataInputX& in) {
  // Wider numbers are cut without an error: 4294967301, which is 2^32 + 5, becomes 5.
  return static_cast<int32_t>(in.ReadDecimal());
}

// Each group number stands for a fixed list of Decimals, and all of them must be consumed or the
// fields behind the group shift. Fields that a group does not carry keep the value they had before
// the read.
void ReadCallerGroup(TxRecord& r, uint8_t group, io::DataInputX& b) {
  switch (group) {
    case 1:
      r.McallerPcode = b.ReadDecimal();
      break;
    case 3:
      r.McallerPcode = b.ReadDecimal();
      r.McallerSpec = ReadDecimal32(b);
      r.McallerUrl = ReadDecimal32(b);
      break;
    case 4:
      r.McallerPcode = b.ReadDecimal();
      r.McallerSpec = ReadDecimal32(b);
      r.McallerUrl = ReadDecimal32(b);
      r.MthisSpec = ReadDecimal32(b);
      break;
    case 5:
      r.McallerPcode = b.ReadDecimal();
      r.McallerOid = ReadDecimal32(b);
      r.McallerSpec = ReadDecimal32(b);
      r.McallerUrl = ReadDecimal32(b);
      r.MthisSpec = ReadDecimal32(b);
      break;
    case 6:
      r.McallerPcode = b.ReadDecimal();
      r.McallerOkind = ReadDecimal32(b);
      r.McallerOid = ReadDecimal32(b);
      r.McallerSpec = ReadDecimal32(b);
      r.McallerUrl = ReadDecimal32(b);
      r.MthisSpec = ReadDecimal32(b);
      break;
    default:  // 0, 2 and 7 to 255 carry nothing
      break;
  }
}

void ReadBody(TxRecord& r, io::DataInputX& b) {
  r.Txid = b.ReadLong();
  r.EndTime = b.ReadDecimal();
  r.Service = ReadDecimal32(b);
  r.Elapsed = ReadDecimal32(b);
  r.Error = b.ReadDecimal();
  r.CpuTime = ReadDecimal32(b);
  r.Malloc = b.ReadDecimal();
  r.SqlCount = ReadDecimal32(b);
  r.SqlTime = ReadDecimal32(b);
  r.SqlFetchCount = ReadDecimal32(b);
  r.SqlFetchTime = ReadDecimal32(b);
  r.HttpcCount = ReadDecimal32(b);
  r.HttpcTime = ReadDecimal32(b);
  r.Active = b.ReadBool();
  r.StepsDataPos = b.ReadDecimal();
  r.Cipher = ReadDecimal32(b);
  r.IpAddr = b.ReadInt();
  r.WClientId = b.ReadDecimal();
  r.UserAgent = ReadDecimal32(b);
  r.Referer = ReadDecimal32(b);
  r.Status = ReadDecimal32(b);
  // Unlike in the caller group, any non-zero byte here announces the same three values.
  if (b.ReadByte() != kNoGroup) {
    r.Mtid = b.ReadDecimal();
    r.Mdepth = ReadDecimal32(b);
    r.Mcaller = b.ReadDecimal();
  }
  ReadCallerGroup(r, b.ReadByte(), b);
  r.HttpMethod = b.ReadByte();
  r.Domain = ReadDecimal32(b);
  const uint8_t n = b.ReadByte();
  if (n != 0) {
    auto fields = value::NewMapValue();
    // Attached before the entries are read, so a failure part way leaves the entries read so far
    // in the record.
    r.Fields = fields;
    // At most 255 entries; each read consumes input or fails at the end of the body.
    for (int i = 0; i < n; ++i) {
      std::string key = b.ReadText();
      fields->Put(key, value::ReadValue(b));
    }
  }
  r.Login = ReadDecimal32(b);
  r.ErrorLevel = b.ReadByte();
  // Needs Error, read earlier in the body. Error 5 with level 0 becomes WARNING, while a level
  // other than NONE is kept. Writing such a record again therefore gives 20 where the input had 0.
  if (r.ErrorLevel == NONE && r.Error != 0) r.ErrorLevel = WARNING;
  r.Oid = ReadDecimal32(b);
  r.Okind = ReadDecimal32(b);
  r.Onode = ReadDecimal32(b);
  r.Uuid = b.ReadText();
  r.DbcTime = ReadDecimal32(b);
  r.Apdex = b.ReadByte();
  r.McallerStepId = b.ReadDecimal();
  r.OriginUrl = b.ReadText();
  r.StepSplitCount = b.ReadDecimal();
  r.MethodCount = b.ReadDecimal();
  r.MethodTime = b.ReadDecimal();
  r.AppCtx = b.ReadText();
  r.TxName = b.ReadText();
  r.ErrorClass = b.ReadText();
  r.ErrorMessage = b.ReadText();
}

}  // namespace

void TxRecord::Write(io::DataOutputX& out) const {
  // The body is built in a per-thread writer that is reused, so a record costs no allocation once
  // the writer has grown; out is touched only after the whole body was written.
  thread_local io::DataOutputX scratch(512);
  thread_local bool scratch_busy = false;
  // True when Write is entered again on this thread while an outer call is still building its body
  // in scratch; a local writer keeps the two bodies apart.
  if (scratch_busy) {
    io::DataOutputX body(512);
    WriteBody(*this, body);
    out.WriteByte(kTxRecordVersion).WriteBlob(body.View());
    return;
  }
  // Gives scratch back on every way out, also when WriteBody throws, so a half-written body never
  // leads the next record.
  struct Hold {
    Hold() { scratch_busy = true; }
    ~Hold() {
      scratch_busy = false;
      if (scratch.Size() > kKeepScratchBytes) {
        scratch = io::DataOutputX(512);
      } else {
        scratch.Clear();
      }
    }
  } hold;
  WriteBody(*this, scratch);
  out.WriteByte(kTxRecordVersion).WriteBlob(scratch.View());
}

TxRecord& TxRecord::Read(io::DataInputX& in) {
  const uint8_t version = in.ReadByte();
  if (version < kTxRecordVersion) throw io::ReadError("not supported version TxRecord");
  // The body is read from its own bytes: a short body zero-fills inside the Blob and never reaches
  // what follows the record.
  const io::Bytes body = in.ReadBlob();
  io::DataInputX b(body);
  ReadBody(*this, b);
  return *this;
}

io::Bytes TxRecord::ToBytes() const {
  io::DataOutputX out(256);
  Write(out);
  return out.Release();
}

TxRecord& TxRecord::ToObject(std::span<const uint8_t> bytes) {
  io::DataInputX in(bytes);
  return Read(in);
}

int64_t TxRecord::setUuid(std::string_view text) {
  Uuid = std::string(text);
  // Empty text gives Mtid 0, which makes WriteBody leave out the trace group.
  Mtid = text.empty() ? 0 : hash::Hash64Str(text);
  return Mtid;
}

std::unique_ptr<TxRecord> NewTxRecord() {
  return std::make_unique<TxRecord>();
}

}  // namespace tessel::service
