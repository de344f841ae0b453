// Packs: typed messages for the collection server. On the wire a pack is its type number as a
// Short followed by its body; every body but one begins with the common header (AbstractPack).
//
// A pack is a plain record without a lock: one thread builds and writes it at a time. Writing is
// not free of side effects for every type (some store computed hashes or packed blocks), so the
// same pack must not be written by two threads at once. CreatePack hands the caller ownership.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"

namespace tessel::pack {

// Type numbers.
inline constexpr int16_t PACK_PARAMETER = 256;
inline constexpr int16_t PACK_COUNTER_1 = 513;
inline constexpr int16_t PACK_PROFILE = 768;
inline constexpr int16_t PACK_PROFILE_STEP_SPLIT = 770;
inline constexpr int16_t PACK_ACTIVESTACK_1 = 1025;
inline constexpr int16_t PACK_TEXT = 1792;
inline constexpr int16_t PACK_ERROR_SNAP_1 = 2049;
inline constexpr int16_t PACK_STAT_SERVICE = 2304;
inline constexpr int16_t PACK_STAT_SERVICE_1 = 2305;
inline constexpr int16_t PACK_STAT_GENERAL = 2320;
inline constexpr int16_t PACK_STAT_GENERAL_1 = 2321;
inline constexpr int16_t PACK_STAT_SQL = 2560;
inline constexpr int16_t PACK_STAT_HTTPC = 2816;
inline constexpr int16_t PACK_STAT_ERROR = 3072;
inline constexpr int16_t PACK_REALTIME_USER = 3840;
inline constexpr int16_t PACK_STAT_REMOTE_IP = 4352;
inline constexpr int16_t PACK_STAT_USER_AGENT = 4608;
inline constexpr int16_t PACK_EVENT = 5120;
inline constexpr int16_t PACK_HITMAP_1 = 5377;
inline constexpr int16_t PACK_EXTENSION = 5632;
inline constexpr int16_t TAG_COUNT = 5633;
inline constexpr int16_t TAG_LOG = 5634;
inline constexpr int16_t PACK_OPEN_MX_PACK = 5635;
inline constexpr int16_t PACK_OPEN_MX_HELP_PACK = 5636;
inline constexpr int16_t PACK_COMPOSITE = 5888;
inline constexpr int16_t PACK_ADDIN_COUNT = 5891;
inline constexpr int16_t PACK_LOGSINK = 5898;
inline constexpr int16_t PACK_ZIP = 5899;
inline constexpr int16_t PACK_LOGSINK_ZIP = 5901;
inline constexpr int16_t PACK_SERVERINFO = 25856;

// The operations every pack answers. Read and Write cover the whole body, header included.
class Pack {
 public:
  virtual ~Pack() = default;

  virtual int16_t GetPackType() const = 0;
  virtual int64_t GetPCODE() const = 0;
  virtual int64_t GetTime() const = 0;
  virtual void SetPCODE(int64_t pcode) = 0;
  virtual void SetOID(int32_t oid) = 0;
  virtual void SetOKIND(int32_t okind) = 0;
  virtual void SetONODE(int32_t onode) = 0;
  virtual void SetTime(int64_t time) = 0;

  // Raises io::ReadError on input that runs out or is malformed; no partial pack escapes.
  virtual void Read(io::DataInputX& in) = 0;
  // Raises io::WriteError when a field cannot be written in its form (a count beyond its prefix,
  // a required member that is absent).
  virtual void Write(io::DataOutputX& out) = 0;
  virtual std::string ToString() const = 0;
};

using PackPtr = std::unique_ptr<Pack>;

// The common header. Short form when Okind and Onode are both 0: Decimal Pcode, Int Oid,
// Long Time. Otherwise the extended form: Byte 9, Decimal Pcode, Int Oid, Int Okind, Int Onode,
// Long Time. A reader meeting a first byte above 8 takes the extended form.
struct AbstractPack {
  int64_t Pcode = 0;
  int32_t Oid = 0;
  int32_t Okind = 0;
  int32_t Onode = 0;
  int64_t Time = 0;

  void Write(io::DataOutputX& out) const;
  // A short-form header leaves Okind and Onode as they were.
  void Read(io::DataInputX& in);
  std::string ToString() const;
};

// Base of the pack types that carry the common header: the getters and setters of the header.
class HeaderPack : public Pack {
 public:
  int64_t GetPCODE() const override { return header.Pcode; }
  int64_t GetTime() const override { return header.Time; }
  void SetPCODE(int64_t pcode) override { header.Pcode = pcode; }
  void SetOID(int32_t oid) override { header.Oid = oid; }
  void SetOKIND(int32_t okind) override { header.Okind = okind; }
  void SetONODE(int32_t onode) override { header.Onode = onode; }
  void SetTime(int64_t time) override { header.Time = time; }
  // Packs without a text of their own answer with the header's text.
  std::string ToString() const override { return header.ToString(); }

  AbstractPack header;
};

// A new empty pack of that type, or nullptr for a number the factory does not build.
PackPtr CreatePack(int16_t type);
// "Unknown" for every number without a name.
std::string GetPackTypeString(int16_t type);

// The type as Short, then the pack's Write output. Returns the writer.
io::DataOutputX& WritePack(io::DataOutputX& out, Pack& pack);
// Reads a Short type and the pack's body; an unknown type raises io::ReadError.
PackPtr ReadPack(io::DataInputX& in);
io::Bytes ToBytesPack(Pack& pack);
// Bytes after the pack are left unread and cause no error.
PackPtr ToPack(std::span<const uint8_t> bytes);
// WritePack's bytes zero-padded to a multiple of block_size (never a full block of padding).
// A block size of 0 or less pads nothing.
io::Bytes ToBytesPackECB(Pack& pack, int block_size);

}  // namespace tessel::pack
