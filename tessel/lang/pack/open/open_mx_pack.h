// The open-metrics packs: OpenMxPack (5635) carries samples, OpenMxHelpPack (5636) help texts.
// Each keeps its records packed in one byte block, which is what travels: version Byte 0, the
// record count as Short, each record. A block longer than 100 bytes is gzip-compressed and zip
// set to 1; a shorter block stays plain and zip keeps its value, so a reader of a zip-flagged
// block falls back to the plain bytes when they do not gunzip. Body after the common header:
// zip as Byte, bytes as Blob.
//
// Packing and unpacking change the pack (the block, the record list): one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/lang/pack/open/open_mx.h"
#include "tessel/lang/pack/open/open_mx_help.h"
#include "tessel/lang/pack/pack.h"

namespace tessel::open {

// The common header of these packs: the same fields, forms and text as every other pack's.
using AbstractPack = pack::AbstractPack;

// Blocks longer than this are gzip-compressed.
inline constexpr size_t kZipAbove = 100;

template <class Record, int16_t kType>
class RecordBlockPack : public pack::HeaderPack {
 public:
  using Records = std::vector<Record>;

  int16_t GetPackType() const override { return kType; }

  // Keeps the records and packs them into the block. More records than a Short counts, or a
  // record that cannot be written, raise a WriteError and leave the pack as it was.
  RecordBlockPack& SetRecords(Records recs);
  // Packs the held records first when the block is absent or empty.
  void Write(io::DataOutputX& out) override;
  // Reads zip and the block; the held records are not touched.
  void Read(io::DataInputX& in) override;
  // Unpacks the block into a new record list, stores it and returns it. Raises a ReadError when
  // the block is cut short; the held list then stays as it was.
  const Records& GetUnpack();
  // No block: an empty list; a held list: that list; otherwise GetUnpack.
  Records GetRecords();
  // "pack:", the type name, "zip:", zip, "bytes", the length of the block.
  std::string String() const;

  uint8_t zip = 0;
  std::optional<io::Bytes> bytes = io::Bytes();
  std::optional<Records> records = Records();

 private:
  void PackRecords();
};

using OpenMxPack = RecordBlockPack<OpenMx, pack::PACK_OPEN_MX_PACK>;
using OpenMxHelpPack = RecordBlockPack<OpenMxHelp, pack::PACK_OPEN_MX_HELP_PACK>;

extern template class RecordBlockPack<OpenMx, pack::PACK_OPEN_MX_PACK>;
extern template class RecordBlockPack<OpenMxHelp, pack::PACK_OPEN_MX_HELP_PACK>;

}  // namespace tessel::open
