/*
 * Carries many log line packs in one Blob and takes them apart again. SetRecords stores the bytes
 * of packs written back to back and may gzip them, Write and Read move the block unopened, and
 * GetRecords unzips and reads it. Status links these steps, as it tells GetRecords whether to
 * unzip.
 */
#include "tessel/lang/pack/log_sink_zip_pack.h"

#include "tessel/io/io_error.h"
#include "tessel/util/compressutil/compressutil.h"

namespace tessel::pack {

void LogSinkZipPack::Write(io::DataOutputX& out) {
  // Checked before the header is written, so a refused pack leaves nothing in out.
  if (Records && Records->size() > io::kMaxBlobLength) {
    throw io::WriteError("LogSinkZipPack: records of " + std::to_string(Records->size()) +
                         " bytes do not fit a Blob");
  }
  header.Write(out);
  out.WriteByte(Status).WriteDecimal(RecordCount);
  out.WriteBlob(Records ? std::span<const uint8_t>(*Records) : std::span<const uint8_t>());
}

void LogSinkZipPack::Read(io::DataInputX& in) {
  header.Read(in);
  Status = in.ReadByte();
  RecordCount = in.ReadDecimal();
  Records = in.ReadBlob();
}

void LogSinkZipPack::SetRecords(std::span<const uint8_t> bytes, int64_t min_size) {
  // Once Status is ZIPPED, later calls store their bytes as given, so plain bytes may follow only
  // after Status is set back to UN_ZIPPED.
  if (Status == UN_ZIPPED && static_cast<int64_t>(bytes.size()) >= min_size) {
    Status = ZIPPED;
    compressutil::ZipResult z = compressutil::DoZip(bytes);
    if (z.Ok()) {
      Records = std::move(z.bytes);
    } else {
      Records.reset();
    }
    return;
  }
  Records = io::Bytes(bytes.begin(), bytes.end());
}

std::vector<std::unique_ptr<LogSinkPack>> LogSinkZipPack::GetRecords() const {
  std::vector<std::unique_ptr<LogSinkPack>> out;
  if (!Records) return out;
  // Declared outside the if because block points into it until the last pack is read.
  io::Bytes unzipped;
  std::span<const uint8_t> block = *Records;
  if (Status == ZIPPED) {
    compressutil::ZipResult z = compressutil::UnZip(block);
    if (!z.Ok()) return out;
    unzipped = std::move(z.bytes);
    block = unzipped;
  }
  io::DataInputX in(block);
  // The count comes off the wire: the list grows only as packs are actually read.
  for (int64_t i = 0; i < RecordCount; ++i) {
    PackPtr p = ReadPack(in);
    // A skipped pack still uses up one of RecordCount.
    if (p->GetPackType() != PACK_LOGSINK) continue;
    // The type check above makes the downcast valid, and sink takes over ownership from p at once.
    std::unique_ptr<LogSinkPack> sink(static_cast<LogSinkPack*>(p.release()));
    sink->header.Pcode = header.Pcode;
    sink->header.Oid = header.Oid;
    sink->header.Okind = header.Okind;
    sink->header.Onode = header.Onode;
    out.push_back(std::move(sink));
  }
  return out;
}

std::string LogSinkZipPack::ToString() const {
  return "LogSinkZipPack " + header.ToString() +
         "records=" + std::to_string(Records ? Records->size() : 0) + " bytes";
}

}  // namespace tessel::pack
