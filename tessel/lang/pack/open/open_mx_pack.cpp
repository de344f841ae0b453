/*
 * Keeps a list of records in two forms, the list itself and a coded block that may be gzipped.
 * SetRecords codes the list at once through PackRecords, and Write sends the block. Read takes in
 * only the block, and GetRecords decodes it through GetUnpack when no list is held yet.
 */
#include "tessel/lang/pack/open/open_mx_pack.h"

#include <utility>

#include "tessel/io/io_error.h"
#include "tessel/util/compressutil/compressutil.h"

namespace tessel::open {

template <class Record, int16_t kType>
RecordBlockPack<Record, kType>& RecordBlockPack<Record, kType>::SetRecords(Records recs) {
  std::optional<Records> old = std::exchange(records, std::move(recs));
  try {
    PackRecords();
  } catch (...) {
    // PackRecords stores the block as its last step, so putting the old list back is enough to
    // undo a failed call.
    records = std::move(old);
    throw;
  }
  return *this;
}

template <class Record, int16_t kType>
void RecordBlockPack<Record, kType>::PackRecords() {
  const size_t n = records ? records->size() : 0;
  if (n > io::kMaxArrayCount) {
    throw io::WriteError(pack::GetPackTypeString(kType) + ": " + std::to_string(n) +
                         " records do not fit a Short count");
  }
  io::DataOutputX block;
  block.WriteByte(0).WriteShort(static_cast<int16_t>(n));
  if (records) {
    for (const Record& r : *records) r.Write(block);
  }
  // Only a block longer than kZipAbove is gzipped; if that fails, the plain block is used.
  if (static_cast<size_t>(block.Size()) > kZipAbove) {
    compressutil::ZipResult z = compressutil::DoZip(block.View());
    if (z.Ok()) {
      zip = 1;
      bytes = std::move(z.bytes);
      return;
    }
  }
  bytes = block.Release();
}

template <class Record, int16_t kType>
void RecordBlockPack<Record, kType>::Write(io::DataOutputX& out) {
  // Even without records PackRecords gives 3 bytes, the version and a Short count of 0, so bytes
  // can be dereferenced below.
  if (!bytes || bytes->empty()) PackRecords();
  header.Write(out);
  out.WriteByte(zip).WriteBlob(*bytes);
}

template <class Record, int16_t kType>
void RecordBlockPack<Record, kType>::Read(io::DataInputX& in) {
  header.Read(in);
  zip = in.ReadByte();
  bytes = in.ReadBlob();
}

template <class Record, int16_t kType>
const typename RecordBlockPack<Record, kType>::Records&
RecordBlockPack<Record, kType>::GetUnpack() {
  Records list;
  if (bytes) {
    // Lives outside the if because block points into it while the records are read.
    io::Bytes unzipped;
    std::span<const uint8_t> block = *bytes;
    if (zip == 1) {
      compressutil::ZipResult z = compressutil::UnZip(block);
      // A block that does not unzip is read as it stands.
      if (z.Ok()) {
        unzipped = std::move(z.bytes);
        block = unzipped;
      }
    }
    io::DataInputX in(block);
    in.ReadByte();  // version, any value
    const int16_t n = in.ReadShort();
    // A negative count gives an empty list.
    for (int16_t i = 0; i < n; ++i) {
      Record r;
      r.Read(in);
      list.push_back(std::move(r));
    }
  }
  // Replaced only after the whole block was read, so a failed read keeps the earlier list.
  records = std::move(list);
  return *records;
}

template <class Record, int16_t kType>
typename RecordBlockPack<Record, kType>::Records RecordBlockPack<Record, kType>::GetRecords() {
  if (!bytes) return {};
  if (records) return *records;
  return GetUnpack();
}

template <class Record, int16_t kType>
std::string RecordBlockPack<Record, kType>::String() const {
  return "pack:" + pack::GetPackTypeString(kType) + "zip:" + std::to_string(zip) + "bytes" +
         std::to_string(bytes ? bytes->size() : 0);
}

// The member templates are defined in this source file, so each record type needs its
// instantiation here to link elsewhere.
template class RecordBlockPack<OpenMx, pack::PACK_OPEN_MX_PACK>;
template class RecordBlockPack<OpenMxHelp, pack::PACK_OPEN_MX_HELP_PACK>;

}  // namespace tessel::open
