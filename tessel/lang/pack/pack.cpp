/*
 * Turns packs into bytes and back, with the type number as the link: writing asks the pack for it,
 * reading looks it up in PackTable to build an empty pack, which then reads its own body. The byte
 * array functions wrap WritePack and ReadPack. Header fields must be read in the order they are
 * written, because nothing on the wire names them.
 */
#include "tessel/lang/pack/pack.h"

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/pack_table.h"

namespace tessel::pack {

void AbstractPack::Write(io::DataOutputX& out) const {
  if ((Okind | Onode) != 0) {
    out.WriteByte(9).WriteDecimal(Pcode).WriteInt(Oid).WriteInt(Okind).WriteInt(Onode);
  } else {
    out.WriteDecimal(Pcode).WriteInt(Oid);
  }
  out.WriteLong(Time);
}

void AbstractPack::Read(io::DataInputX& in) {
  const uint8_t b = in.ReadByte();
  // The first byte has two roles: up to 8 it is the length byte of the short form's Pcode, already
  // consumed, so ReadDecimalLen finishes the number.
  if (b > 8) {
    Pcode = in.ReadDecimal();
    Oid = in.ReadInt();
    Okind = in.ReadInt();
    Onode = in.ReadInt();
  } else {
    Pcode = in.ReadDecimalLen(b);
    Oid = in.ReadInt();
  }
  Time = in.ReadLong();
}

std::string AbstractPack::ToString() const {
  return "\nPcode= " + std::to_string(Pcode) + " ,Oid= " + std::to_string(Oid) +
         " ,Okind= " + std::to_string(Okind) + " ,ONode= " + std::to_string(Onode) +
         " ,Time= " + std::to_string(Time) + "\n";
}

PackPtr CreatePack(int16_t type) {
  for (const auto& row : PackTable()) {
    if (row.type == type) return row.create ? row.create() : nullptr;
  }
  return nullptr;
}

std::string GetPackTypeString(int16_t type) {
  for (const auto& row : PackTable()) {
    if (row.type == type) return row.name;
  }
  return "Unknown";
}

io::DataOutputX& WritePack(io::DataOutputX& out, Pack& pack) {
  // Batches append pack after pack into one writer: a pack that fails to write must not leave
  // its type number or half a body in front of the next one.
  const int64_t start = out.Size();
  try {
    out.WriteShort(pack.GetPackType());
    pack.Write(out);
  } catch (...) {
    out.Truncate(start);
    throw;
  }
  return out;
}

PackPtr ReadPack(io::DataInputX& in) {
  const int16_t type = in.ReadShort();
  PackPtr pack = CreatePack(type);
  if (!pack) throw io::ReadError("unknown pack type: " + std::to_string(type));
  pack->Read(in);
  return pack;
}

io::Bytes ToBytesPack(Pack& pack) {
  io::DataOutputX out;
  WritePack(out, pack);
  return out.Release();
}

PackPtr ToPack(std::span<const uint8_t> bytes) {
  io::DataInputX in(bytes);
  return ReadPack(in);
}

io::Bytes ToBytesPackECB(Pack& pack, int block_size) {
  io::DataOutputX out;
  WritePack(out, pack);
  if (block_size > 0) {
    const int64_t r = out.Size() % block_size;
    // Starting at the remainder writes just what is missing: 33 bytes in blocks of 16 leave 1, so
    // 15 zeros follow; an even fit starts at block_size and writes none.
    for (int64_t i = r == 0 ? block_size : r; i < block_size; ++i) out.WriteByte(0);
  }
  return out.Release();
}

}  // namespace tessel::pack
