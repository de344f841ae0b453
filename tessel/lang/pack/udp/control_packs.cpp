/*
 * Turns the text bodies of control messages into typed fields, and some typed fields back into
 * text. Fields hands the raw members to a visitor, which reads or writes them; Process then parses
 * the text that was read, so it must run after reading and before the derived members are used.
 * The parsers in control keep no state and several return views into their input, which is why the
 * packs copy what they keep. Clear empties raw and derived members alike, so that a reused pack
 * shows nothing of its previous message.
 */
#include "tessel/lang/pack/udp/control_packs.h"

#include <limits>

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/udp/body_fields.h"
#include "tessel/util/dateutil/clock.h"

namespace tessel::udp {
namespace control {
namespace {

constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// The sign and digits of s: none unless s is an optional sign followed by one or more ASCII
// digits. Digits past 19 saturate, which is all the range checks need.
struct Digits {
  bool negative = false;
  uint64_t magnitude = 0;
  bool saturated = false;
};

std::optional<Digits> ReadDigits(std::string_view s) {
  Digits d;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    d.negative = s[0] == '-';
    i = 1;
  }
  // An empty text and a lone sign have no digits and count as no number.
  if (i == s.size()) return std::nullopt;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. The flag must also
    // block later digits: after 1844674407370955161 a 9 saturates, yet a following 0 would pass
    // this test again.
    if (d.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      d.saturated = true;
    } else if (!d.saturated) {
      d.magnitude = d.magnitude * 10 + digit;
    }
  }
  return d;
}

}  // namespace

std::vector<std::string_view> Cut(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  // An empty separator is found at from itself and would never move it forward, so the loop below
  // would not end.
  if (sep.empty()) return {s};
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(sep, from);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(from, at - from));
    from = at + sep.size();
  }
  // The rest after the last separator is a part even when empty: "a," gives "a" and "".
  parts.push_back(s.substr(from));
  return parts;
}

std::optional<int64_t> ParseNumber(std::string_view s, int64_t min, int64_t max) {
  const std::optional<Digits> d = ReadDigits(s);
  if (!d || d->saturated) return std::nullopt;
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // |INT64_MIN|
  int64_t v = 0;
  if (d->negative) {
    if (d->magnitude > kMinMagnitude) return std::nullopt;
    // 2^63 does not fit a positive int64_t, so the lowest value cannot be made by negating and is
    // returned directly.
    v = d->magnitude == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                      : -static_cast<int64_t>(d->magnitude);
  } else {
    if (d->magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    v = static_cast<int64_t>(d->magnitude);
  }
  if (v < min || v > max) return std::nullopt;
  return v;
}

int32_t ParseClampedInt32(std::string_view s) {
  const std::optional<Digits> d = ReadDigits(s);
  if (!d) return 0;
  // A magnitude of exactly 2147483648 passes for both signs: with a minus it is the lower limit
  // itself, without one the check further down clamps it to 2147483647.
  if (d->saturated || d->magnitude > static_cast<uint64_t>(kInt32Max) + 1) {
    return d->negative ? static_cast<int32_t>(kInt32Min) : static_cast<int32_t>(kInt32Max);
  }
  const int64_t v =
      d->negative ? -static_cast<int64_t>(d->magnitude) : static_cast<int64_t>(d->magnitude);
  if (v > kInt32Max) return static_cast<int32_t>(kInt32Max);
  return static_cast<int32_t>(v);
}

std::optional<std::array<int16_t, 5>> ActiveStats(std::string_view data) {
  const std::vector<std::string_view> items = Cut(data, ",");
  if (items.size() != 5) return std::nullopt;
  std::array<int16_t, 5> counts{};
  for (size_t i = 0; i < 5; ++i) {
    const std::optional<int64_t> v = ParseNumber(items[i], kInt32Min, kInt32Max);
    // Keeps the low 16 bits, so "70000" becomes 4464 and "65535" becomes -1. "3000000000" is
    // outside 32 bits, gives no number and leaves the count at 0.
    if (v) counts[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(*v)));
  }
  return counts;
}

std::vector<Pool> DbPools(std::string_view data) {
  std::vector<Pool> pools;
  for (const std::string_view item : Cut(data, ",")) {
    const std::vector<std::string_view> parts = Cut(item, "|");
    // An empty report also ends here: it cuts to one empty item with a single part.
    if (parts.size() != 4) continue;
    pools.push_back(Pool{ParseClampedInt32(parts[0]), std::string(parts[1]),
                         ParseClampedInt32(parts[2]), ParseClampedInt32(parts[3])});
  }
  return pools;
}

std::optional<StackItems> ActiveStack(std::string_view data) {
  const std::vector<std::string_view> items = Cut(data, ", ");
  if (items.size() < 3) return std::nullopt;
  StackItems s;
  const std::optional<int64_t> txid = ParseNumber(items[1], std::numeric_limits<int64_t>::min(),
                                                  std::numeric_limits<int64_t>::max());
  s.txid_ok = txid.has_value();
  s.txid = txid.value_or(0);
  s.stack = items[2];
  return s;
}

std::map<std::string, std::string> ConfigLines(std::string_view data) {
  constexpr size_t kLongestLine = 65535;
  std::map<std::string, std::string> lines;
  size_t from = 0;
  while (from < data.size()) {
    size_t end = data.find('\n', from);
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = data.substr(from, end - from);
    // The length still includes a carriage return. A longer line ends the whole walk, not just
    // itself; entries found before it are kept.
    if (line.size() > kLongestLine) break;
    from = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the first "=" splits, so "a=b=c" maps "a" to "b=c". A line that starts with "=" is
    // stored under the empty key.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    lines[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return lines;
}

}  // namespace control

void UdpTxParamPack::Clear() {
  ClearPrefix(false);
  ClearText(ParamId);
  ClearText(ParamResponse);
  ClearText(Data);
  StrDatas.clear();
  ParamPack.reset();
}

void UdpTxParamPack::Fields(FieldVisitor& v) {
  v.Text("ParamId", ParamId);
  v.Text("ParamResponse", ParamResponse);
  v.Text("Data", Data);
}

void UdpTxParamPack::Process() {
  // Filled aside and moved in as the last step, replacing the pack of an earlier call.
  auto p = std::make_unique<pack::ParamPack>();
  p->header.Time = dateutil::Now();
  p->Id = static_cast<int32_t>(
      control::ParseNumber(ParamId, control::kInt32Min, control::kInt32Max).value_or(0));
  p->Response = control::ParseNumber(ParamResponse, std::numeric_limits<int64_t>::min(),
                                     std::numeric_limits<int64_t>::max())
                    .value_or(0);
  StrDatas.clear();
  // Copies each view, so the items outlive a change to Data. An empty Data still gives one empty
  // item.
  for (const std::string_view item : control::Cut(Data, ", ")) StrDatas.emplace_back(item);
  ParamPack = std::move(p);
}

void UdpActiveStackPack1::Clear() {
  ClearPrefix(false);
  ClearText(Stack);
}

void UdpActiveStackPack1::Fields(FieldVisitor& v) {
  v.Text("Stack", Stack);
}

void UdpActiveStackPack::Clear() {
  ClearPrefix(false);
  ClearText(Data);
  TxId = 0;
  ClearText(Stack);
}

void UdpActiveStackPack::Fields(FieldVisitor& v) {
  v.Text("Data", Data);
}

void UdpActiveStackPack::Process() {
  const std::optional<control::StackItems> items = control::ActiveStack(Data);
  // Thrown before TxId or Stack is touched, so both keep their values on failure.
  if (!items) throw io::ReadError("active stack: fewer than three items");
  // A second item that is no number leaves TxId as it was, while Stack is still replaced.
  if (items->txid_ok) TxId = items->txid;
  Stack.assign(items->stack);
}

void UdpActiveStatsPack::Clear() {
  ClearPrefix(false);
  ClearText(Data);
  ActiveStats.clear();
}

void UdpActiveStatsPack::Fields(FieldVisitor& v) {
  v.Text("Data", Data);
}

void UdpActiveStatsPack::Process() {
  // Emptied first, so that a text without exactly five items leaves no counts of an earlier one.
  ActiveStats.clear();
  if (const auto counts = control::ActiveStats(Data)) {
    ActiveStats.assign(counts->begin(), counts->end());
  }
}

void UdpActiveStatsPack::PrepareWrite() {
  // Data is rebuilt from ActiveStats alone, whatever it held: counts 1, 0 and 3 give "1,0,3", and
  // no counts give an empty text.
  Data.clear();
  for (size_t i = 0; i < ActiveStats.size(); ++i) {
    if (i > 0) Data += ',';
    Data += std::to_string(ActiveStats[i]);
  }
}

void UdpDBConPoolPack::Clear() {
  ClearPrefix(false);
  ClearText(Data);
  PoolPid = 0;
  ClearText(Url);
  ActCnt = 0;
  InactCnt = 0;
}

void UdpDBConPoolPack::Fields(FieldVisitor& v) {
  v.Text("Data", Data);
}

void UdpDBConPoolPack::Process() {
  const std::vector<control::Pool> pools = control::DbPools(Data);
  // Without an accepted item the fields keep what they held; they are not reset to 0.
  if (pools.empty()) return;
  const control::Pool& last = pools.back();
  PoolPid = last.pid;
  Url = last.url;
  ActCnt = last.active;
  InactCnt = last.idle;
}

void UdpConfigPack::Clear() {
  ClearPrefix(false);
  ClearText(Data);
  MapData.clear();
}

void UdpConfigPack::Fields(FieldVisitor& v) {
  v.Text("Data", Data);
}

void UdpConfigPack::Process() {
  MapData = control::ConfigLines(Data);
}

void UdpConfigPack::Set(const std::map<std::string, std::string>& map) {
  // Replaces the text only; MapData changes when Process parses it.
  Data.clear();
  for (const auto& [key, value] : map) {
    Data += key;
    Data += '=';
    Data += value;
    Data += '\n';
  }
}

void UdpRelayPack::Clear() {
  ClearPrefix(false);
  RelayType = 0;
  Len = 0;
  Data.clear();
  // clear() alone keeps the capacity; this asks for the room of a large relayed body to be
  // released.
  Data.shrink_to_fit();
}

void UdpRelayPack::Fields(FieldVisitor& v) {
  // Len matters only when reading, where it must be set beforehand because the body carries no
  // length. Writing ignores it and goes by Data.
  v.Bytes("Data", Data, Len);
}

}  // namespace tessel::udp
