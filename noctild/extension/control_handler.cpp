/*
 * Turns control messages into calls on the agent. Handle picks a branch by message type; most
 * branches read length-prefixed texts with ReadText, cut them into items and pass the result to a
 * target in targets_ or to the data send functions. Nothing is kept between messages except those
 * targets. A body with too few texts or items raises out of Handle, whereas a number that does not
 * parse is logged in ParseParam and ParseActiveStack and handling goes on.
 */
#include "noctild/extension/control_handler.h"

#include <memory>
#include <string_view>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/agent/data/send_modes.h"
#include "noctild/dotnet/dotnet.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/io/data_input.h"
#include "tessel/io/io_error.h"
#include "tessel/lang/pack/tag_count_pack.h"
#include "tessel/lang/pack/udp/control_packs.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"
#include "tessel/lang/value/map_value.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/util/dateutil/clock.h"

namespace noctild::extension {
namespace {

namespace udp = tessel::udp;
namespace control = tessel::udp::control;

// Bounds for the request kind, so that the narrowing cast in ParseParam cannot lose bits.
constexpr int64_t kInt32Min = INT32_MIN;
constexpr int64_t kInt32Max = INT32_MAX;

// A text of a control body: a signed 16-bit length, then its bytes. A negative length (32,768
// and more as the extension writes it) fails the message.
std::string ReadText(tessel::io::DataInputX& in) {
  const int16_t n = in.ReadShort();
  if (n < 0) throw tessel::io::ReadError("text length " + std::to_string(n) + " out of range");
  const tessel::io::Bytes bytes = in.ReadBytes(n);
  return std::string(bytes.begin(), bytes.end());
}

// Builds the log text for a failed number: 7x gives parsing "7x": invalid syntax.
std::string NotANumber(std::string_view text) {
  return "parsing \"" + std::string(text) + "\": invalid syntax";
}

}  // namespace

ControlMessages::ControlMessages(ControlTargets targets) : targets_(std::move(targets)) {}

void ControlMessages::Handle(const udp::UdpData& message) {
  switch (message.Type) {
    case udp::TX_PARAM:
      return ParseParam(message);
    case udp::ACTIVE_STACK_1: {
      udp::UdpPackPtr pack = udp::ToPack(message.Type, message.Ver, message.Data);
      targets_.stacks->SendActiveStack1(*pack);
      // SendActiveStack1 gets the pack by reference, so it is still ours here and has to be closed
      // by hand.
      udp::ClosePack(std::move(pack));
      return;
    }
    case udp::ACTIVE_STACK:
      return ParseActiveStack(message);
    case udp::ACTIVE_STATS:
      return ParseActiveStats(message);
    case udp::DBCONN_POOL:
      return ParseDBConnPool(message);
    case udp::RELAY_PACK:
      return Relay(message);
    default:
      return;
  }
}

void ControlMessages::ParseParam(const udp::UdpData& message) {
  tessel::io::DataInputX in(message.Data);
  auto pack = std::make_unique<tessel::pack::ParamPack>();
  pack->header.Time = tessel::dateutil::Now();
  const std::string kind = ReadText(in);
  // The reads must follow the body's order: kind, request number, then the list. A kind that is no
  // number becomes 0, which ParseMapValue leaves without a map, and the answer is still sent.
  const std::optional<int64_t> id = control::ParseNumber(kind, kInt32Min, kInt32Max);
  if (!id) logutil::Println("NC617", NotANumber(kind));
  pack->Id = static_cast<int32_t>(id.value_or(0));
  const std::string number = ReadText(in);
  const std::optional<int64_t> response = control::ParseNumber(number, INT64_MIN, INT64_MAX);
  if (!response) logutil::Println("NC618", NotANumber(number));
  pack->Response = response.value_or(0);
  const std::string data = ReadText(in);
  // Copies each item into its own string, the form both ParseMapValue and the module target take.
  // "a 1, b 2" becomes "a 1" and "b 2".
  std::vector<std::string> items;
  for (const std::string_view item : control::Cut(data, ", ")) items.emplace_back(item);
  const int app_type = config::GetConfig().AppType;
  // This has to come before ParseMapValue: the target wants the uncut items, and returning here
  // drops the pack unsent.
  if (pack->Id == 101 && (app_type == 7 || app_type == 22)) {
    targets_.module_dependency(items);
    return;
  }
  // May raise; the pack is then freed by its unique_ptr and no half-filled answer goes out.
  ParseMapValue(*pack, items);
  data::Send(std::move(pack));
}

void ControlMessages::ParseMapValue(tessel::pack::ParamPack& pack,
                                    const std::vector<std::string>& items) {
  // The first item counts towards the three but is not read. An id that is no number becomes 0
  // here without a log line.
  if (pack.Id == 26) {
    if (items.size() < 3) {
      throw std::invalid_argument("detail of " + std::to_string(items.size()) + " items");
    }
    const int64_t txid = control::ParseNumber(items[1], INT64_MIN, INT64_MAX).value_or(0);
    pack.Put("detail", targets_.stacks->GetCurrentStackDetail(txid, items[2]));
  } else if (pack.Id == 101) {
    auto modules = std::make_shared<tessel::value::MapValue>();
    for (const std::string& item : items) {
      // "b 2 extra" is stored as b = 2, the rest being ignored; "b" alone raises and discards the
      // modules already collected.
      const std::vector<std::string_view> parts = control::Cut(item, " ");
      if (parts.size() < 2) throw std::invalid_argument("module item \"" + item + "\"");
      modules->PutString(std::string(parts[0]), parts[1]);
    }
    pack.Put("module", modules);
  }
}

void ControlMessages::ParseActiveStack(const udp::UdpData& message) {
  tessel::io::DataInputX in(message.Data);
  const std::string data = ReadText(in);
  const std::optional<control::StackItems> items = control::ActiveStack(data);
  if (!items) throw std::invalid_argument("active stack of fewer than three items");
  if (!items->txid_ok) {
    // Cuts the text again just to quote the bad item. Index 1 exists because a list of fewer than
    // three items has already raised.
    logutil::Println("NC665", NotANumber(control::Cut(data, ", ")[1]));
  }
  targets_.stacks->SendActiveStack(items->txid, items->stack);
}

void ControlMessages::ParseActiveStats(const udp::UdpData& message) {
  tessel::io::DataInputX in(message.Data);
  const std::optional<ActiveStatsCounts> counts = control::ActiveStats(ReadText(in));
  if (!counts) return;
  // When the channel is full these counts are dropped, so a slow consumer cannot hold up the
  // processing thread.
  if (!targets_.stats->TryPut(*counts)) logutil::Println("NC640 active stats channel full");
}

void ControlMessages::ParseDBConnPool(const udp::UdpData& message) {
  tessel::io::DataInputX in(message.Data);
  for (const control::Pool& pool : control::DbPools(ReadText(in))) {
    targets_.pools->AddDBConnPool(pool.pid, pool.url, pool.active, pool.idle);
  }
}

void ControlMessages::Relay(const udp::UdpData& message) {
  tessel::pack::PackPtr pack = tessel::pack::ToPack(message.Data);
  if (auto* tags = dynamic_cast<tessel::pack::TagCountPack*>(pack.get())) {
    // Ownership is released only after the cast has succeeded; otherwise the pack stays in `pack`
    // for the ordinary send below.
    pack.release();
    data::SendTagCount(std::unique_ptr<tessel::pack::TagCountPack>(tags), false);
    return;
  }
  data::Send(std::move(pack));
}

ControlHandler* DefaultControlHandler() {
  // The language runs this initialization once even if several threads arrive together. Since the
  // object is not destroyed at exit, a thread still running then can keep using the pointer.
  static ControlMessages* handler = new ControlMessages(ControlTargets{
      &active::GetActiveStacks(), &GetActiveStatsChan(), &trace::GetConnPoolReports(),
      [](const std::vector<std::string>& items) { return dotnet::SendModuleDependency(items); }});
  return handler;
}

}  // namespace noctild::extension
