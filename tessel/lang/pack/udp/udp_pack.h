// Intake packs: one decoded extension message each. Every pack carries the common prefix record
// (AbstractPack) and answers the UdpPack interface; the concrete types add the fields of their
// message type (tx_packs.h, step_packs.h).
//
// Ownership: packs come from per-type pools (udp_pack_table.h) inside a UdpPackPtr, the one
// owning handle; releasing it (ClosePack, or the handle going out of scope, also while a failed
// read unwinds) clears the pack and returns it to its pool. A pack is used by one thread at a
// time and has no lock. Texts are owned copies, so a pack outlives the datagram it was read from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/lang/pack/udp/message_format.h"

namespace tessel::udp {

class FieldVisitor;

// The common record at the head of every pack. Prefix fields that a message's version does not
// carry keep their defaults; an Index of 0 or more means the extension sent a step index.
struct AbstractPack {
  int32_t Ver = UDP_PACK_VERSION;  // the message's protocol version, set before the body is read
  int64_t Txid = 0;
  int64_t Time = 0;  // ms since the epoch
  int32_t Elapsed = 0;
  int64_t Cpu = 0;  // ms
  int64_t Mem = 0;  // bytes
  int32_t Pid = 0;
  int64_t ThreadId = 0;
  int32_t Index = -1;
  int32_t Parent = -1;
  bool Flush = false;  // kept for writers; the agent never reads it

  // The prefix fields that Ver carries, in order, as fixed-width big-endian numbers.
  void WritePrefix(io::DataOutputX& out) const;
  // Every field back to its default, Flush to flush.
  void ClearPrefix(bool flush);
  // "ver=V Txid=T,Time=<date-time>,Elapsed=E,Cpu=C,Mem=M,Pid=P,Tid=I".
  std::string PrefixString() const;

 protected:
  void PrefixFields(FieldVisitor& v);
};

class UdpPack : public AbstractPack {
 public:
  virtual ~UdpPack() = default;

  // Back to the state of a fresh pack of the type, Ver 50100; derived records none. Long texts
  // give their memory back, short ones keep it for the next message.
  virtual void Clear() = 0;
  // The message type number.
  virtual uint8_t GetPackType() const = 0;
  int32_t GetVersion() const { return Ver; }
  bool IsFlush() const { return Flush; }
  // Derives fields after Read (URL splits, masking); nothing for several types.
  virtual void Process() {}
  // Whether the body begins with the common prefix (every type but the control types 30 and 40
  // to 244 without 39); without it Read and Write leave the prefix fields alone.
  virtual bool HasPrefix() const { return true; }
  // The prefix and the body laid out by Ver. A body that ends before a field its version
  // requires raises io::ReadError; a text the end cuts short is zero-filled; bytes after the last
  // field are ignored.
  void Read(io::DataInputX& in);
  void SetFlush(bool flush) { Flush = flush; }
  void SetVersion(int32_t ver) { Ver = ver; }
  // The inverse of Read for Ver: the fields Ver carries, numbers as numeric texts (0 empty), with
  // the type's writer cuts. A text longer than 65,535 bytes raises io::WriteError.
  void Write(io::DataOutputX& out) const;
  // One debug line: the prefix, then ",name=value" for each field of the layout.
  std::string ToString() const;

 protected:
  UdpPack() = default;
  UdpPack(const UdpPack&) = default;
  UdpPack& operator=(const UdpPack&) = default;
  // The body after the prefix, visited in wire order under Ver's conditions. The one statement
  // of the type's layout; writing and printing visitors change nothing.
  virtual void Fields(FieldVisitor& v) = 0;
  // Derives the written fields from others before Write (nothing for most types).
  virtual void PrepareWrite() {}
};

// Returns a pack to its pool (udp_pack_table.cpp).
struct UdpPackCloser {
  void operator()(UdpPack* pack) const noexcept;
};
using UdpPackPtr = std::unique_ptr<UdpPack, UdpPackCloser>;

// A text emptied for reuse: its memory is kept up to this capacity and given back above it, so
// idle pooled packs do not pin the room of one long statement.
inline constexpr size_t kKeptTextCapacity = 4096;
void ClearText(std::string& text);

}  // namespace tessel::udp
