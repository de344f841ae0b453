// The packs of the control and relay messages: extensions' answers to the agent's requests
// (type 30), live call stacks (39, 40), active-transaction counts (41), database connection
// pools (42), configuration lines (230) and a collector pack relayed to the server (244).
//
// Only type 39 carries the common prefix; the others begin with their first field (HasPrefix).
// Their texts are items separated by ", " or ","; the item rules live in `control` below and are
// shared with the agent's own handlers of these types, so a pack and a handler never read one
// body two ways.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/lang/pack/param_pack.h"
#include "tessel/lang/pack/udp/udp_pack.h"

namespace tessel::udp {

namespace control {

// The parts of s between every occurrence of sep, empty parts kept (s empty: one empty part).
// The parts are views into s.
std::vector<std::string_view> Cut(std::string_view s, std::string_view sep);

// s as a signed decimal number (an optional sign, then ASCII digits only) within [min, max];
// none when s is no such number or lies outside the range.
std::optional<int64_t> ParseNumber(std::string_view s, int64_t min, int64_t max);
// s as a signed 32-bit decimal: 0 when it is no number, the nearest 32-bit limit when it is a
// number out of range (however many digits).
int32_t ParseClampedInt32(std::string_view s);

// The five counts of an active-statistics text: exactly five items separated by ",", each a
// signed 32-bit decimal of which the low 16 bits count (0 for an item that is no such number);
// none for any other number of items.
std::optional<std::array<int16_t, 5>> ActiveStats(std::string_view data);

// One pool of a pool report.
struct Pool {
  int32_t pid = 0;
  std::string url;
  int32_t active = 0;
  int32_t idle = 0;
  bool operator==(const Pool&) const = default;
};
// The pools of a report: items separated by ","; an item of exactly four "|"-separated parts is
// process id, pool URL, active and idle count (numbers clamped, ParseClampedInt32); items of any
// other shape are skipped.
std::vector<Pool> DbPools(std::string_view data);

// An active-stack text: items separated by ", ", the second the transaction id, the third the
// stack (a stack holding ", " keeps its part before the first of them).
struct StackItems {
  int64_t txid = 0;     // 0 when the second item is no number
  bool txid_ok = true;  // whether it was one
  std::string_view stack;
};
// None for fewer than three items.
std::optional<StackItems> ActiveStack(std::string_view data);

// Configuration lines: key "=" value per line (a carriage return before the line feed dropped,
// the last line needs no line feed); lines without "=" skipped; a later key replaces an earlier.
std::map<std::string, std::string> ConfigLines(std::string_view data);

}  // namespace control

// An answer to a request (type 30): the request kind, the request number, the items.
class UdpTxParamPack final : public UdpPack {
 public:
  void Clear() override;
  uint8_t GetPackType() const override { return TX_PARAM; }
  bool HasPrefix() const override { return false; }
  // ParamPack with Id and Response from the texts (0 for no number), stamped with the server's
  // clock; StrDatas the items of Data cut at ", ".
  void Process() override;

  std::string ParamId;
  std::string ParamResponse;
  std::string Data;
  std::vector<std::string> StrDatas;
  std::unique_ptr<pack::ParamPack> ParamPack;  // none until Process

 protected:
  void Fields(FieldVisitor& v) override;
};

// A live call stack with the common prefix (type 39).
class UdpActiveStackPack1 final : public UdpPack {
 public:
  void Clear() override;
  uint8_t GetPackType() const override { return ACTIVE_STACK_1; }

  std::string Stack;

 protected:
  void Fields(FieldVisitor& v) override;
};

// A live call stack as one text (type 40).
class UdpActiveStackPack final : public UdpPack {
 public:
  void Clear() override;
  uint8_t GetPackType() const override { return ACTIVE_STACK; }
  bool HasPrefix() const override { return false; }
  // TxId and Stack from the items; fewer than three items raise io::ReadError.
  void Process() override;

  std::string Data;
  int64_t TxId = 0;
  std::string Stack;

 protected:
  void Fields(FieldVisitor& v) override;
};

// Active-transaction counts (type 41).
class UdpActiveStatsPack final : public UdpPack {
 public:
  void Clear() override;
  uint8_t GetPackType() const override { return ACTIVE_STATS; }
  bool HasPrefix() const override { return false; }
  // ActiveStats from Data (control::ActiveStats), empty unless there are five items.
  void Process() override;

  std::string Data;
  std::vector<int16_t> ActiveStats;

 protected:
  void Fields(FieldVisitor& v) override;
  // Data becomes the counts joined by ",".
  void PrepareWrite() override;
};

// Database connection pools (type 42); the fields hold the last accepted item.
class UdpDBConPoolPack final : public UdpPack {
 public:
  void Clear() override;
  uint8_t GetPackType() const override { return DBCONN_POOL; }
  bool HasPrefix() const override { return false; }
  void Process() override;

  std::string Data;
  int32_t PoolPid = 0;  // the pool's process id (the prefix's Pid is another field)
  std::string Url;
  int32_t ActCnt = 0;
  int32_t InactCnt = 0;

 protected:
  void Fields(FieldVisitor& v) override;
};

// Configuration lines (type 230); the agent does not act on them.
class UdpConfigPack final : public UdpPack {
 public:
  UdpConfigPack() { Flush = true; }  // a new one flushes, a cleared one does not
  void Clear() override;
  uint8_t GetPackType() const override { return CONFIG_INFO; }
  bool HasPrefix() const override { return false; }
  void Process() override;
  // Data becomes key "=" value and a line feed per entry, in the map's order.
  void Set(const std::map<std::string, std::string>& map);

  std::string Data;
  std::map<std::string, std::string> MapData;

 protected:
  void Fields(FieldVisitor& v) override;
};

// A collector pack relayed to the server (type 244). Read takes Len bytes (Len set beforehand, 0
// in a new or cleared pack); Write writes Data without a length. The agent's dispatcher reads the
// body as a collector pack itself and uses neither.
class UdpRelayPack final : public UdpPack {
 public:
  void Clear() override;
  uint8_t GetPackType() const override { return RELAY_PACK; }
  bool HasPrefix() const override { return false; }

  int16_t RelayType = 0;
  int32_t Len = 0;
  std::vector<uint8_t> Data;

 protected:
  void Fields(FieldVisitor& v) override;
};

}  // namespace tessel::udp
