#include "tessel/lang/pack/zip_pack.h"

#include "tessel/io/io_error.h"
#include "tessel/util/compressutil/compressutil.h"

namespace tessel::pack {

void ZipPack::Read(io::DataInputX& in) {
  header.Read(in);
  Status = in.ReadByte();
  RecordCount = in.ReadDecimal();
  Records = in.ReadBlob();
}

void ZipPack::Write(io::DataOutputX& out) {
  // Checked before the header goes out, so that a failed write leaves nothing in the writer.
  if (Records && Records->size() > io::kMaxBlobLength) {
    throw io::WriteError("ZipPack: records of " + std::to_string(Records->size()) +
                         " bytes exceed a Blob");
  }
  header.Write(out);
  out.WriteByte(Status).WriteDecimal(RecordCount);
  if (Records) {
    out.WriteBlob(*Records);
  } else {
    out.WriteBlob({});
  }
}

std::string ZipPack::ToString() const {
  const size_t n = Records ? Records->size() : 0;
  return "ZipPack  " + header.ToString() + "  records= " + std::to_string(n) + "  bytes\n";
}

ZipPack& ZipPack::SetRecords(std::span<const PackPtr> packs) {
  io::DataOutputX out;
  for (const PackPtr& p : packs) {
    if (!p) throw io::WriteError("ZipPack: absent pack in a batch");
    WritePack(out, *p);
  }
  Records = out.Release();
  RecordCount = static_cast<int64_t>(packs.size());
  return *this;
}

std::string ZipPack::SetRecords(io::Bytes buffer, int64_t zip_min_size) {
  if (Status != UN_ZIPPED || static_cast<int64_t>(buffer.size()) < zip_min_size) {
    Records = std::move(buffer);
    return "";
  }
  Status = ZIPPED;
  compressutil::ZipResult z = compressutil::DoZip(std::span<const uint8_t>(buffer));
  if (!z.Ok()) {
    Records.reset();
    return z.error;
  }
  Records = std::move(z.bytes);
  return "";
}

std::optional<std::vector<PackPtr>> ZipPack::GetRecords() const {
  if (!Records) return std::nullopt;
  if (RecordCount < 0) {
    throw io::ReadError("ZipPack: negative record count " + std::to_string(RecordCount));
  }
  // RecordCount comes off the wire: the list grows with the packs actually read. Every pack
  // consumes bytes and a read with none left fails, so a false count ends at the end of Records.
  std::vector<PackPtr> packs;
  io::DataInputX in(*Records);
  for (int64_t i = 0; i < RecordCount; ++i) {
    PackPtr p = ReadPack(in);
    // The stream completes a cut read with zero bytes; inside a batch that is a cut pack.
    if (in.Available() < 0) {
      throw io::ReadError("ZipPack: records end inside pack " + std::to_string(i + 1) + " of " +
                          std::to_string(RecordCount));
    }
    p->SetPCODE(header.Pcode);
    p->SetOID(header.Oid);
    p->SetOKIND(header.Okind);
    p->SetONODE(header.Onode);
    packs.push_back(std::move(p));
  }
  return packs;
}

}  // namespace tessel::pack
