// A datagram as the extension's writer fills it (about 48 KiB, some fifty messages of one
// request), split and every message decoded into its pack and closed: the intake's decode rate.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "php_noctil/core/message.h"
#include "tessel/io/io_error.h"
#include "tessel/lang/pack/udp/datagram.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"

namespace {

namespace core = php_noctil::core;
namespace udp = tessel::udp;

// Messages of one request appended as the writer's send buffer gathers them, until the next one
// would pass the 48 KiB pre-send mark.
std::string WriterDatagram(size_t* messages) {
  auto request = std::make_unique<core::RequestRecord>();
  auto steps = std::make_unique<core::StepRecords>();
  auto out = std::make_unique<core::MessageBuffer>();
  static std::string host = "shop.example.com", uri = "/catalog/item.php?id=42",
                     ip = "192.168.10.20", ua = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0",
                     method = "GET", dbc = "host=db01 port=3306 dbname=shop user=app password=p",
                     url = "https://api.example.com/v2/stock?id=42", stack = "a.php:10\nb.php:20",
                     title = "cache", desc = "hit", fn = "Repo->find";
  static std::string sql;
  sql.clear();
  while (sql.size() < 1500) sql += "SELECT id, name FROM items WHERE id = 42 AND shop = 7 ";
  core::RequestRecord& r = *request;
  r.txid = 0x1234567890ABCDEFLL;
  r.pid = 4242;
  r.tid = 777;
  r.index = 10;
  r.parent = -1;
  r.start_tv = {1700000000, 0};
  r.end_tv = {1700000000, 300000};
  r.host = host.data();
  r.uri = uri.data();
  r.client_ip = ip.data();
  r.user_agent = ua.data();
  r.method = method.data();
  core::StepRecords& s = *steps;
  s.db_connect.connection = dbc.data();
  s.sql.connection = dbc.data();
  s.sql.sql = sql.data();
  s.sql.stack = stack.data();
  s.httpc.url = url.data();
  s.msg.title = title.data();
  s.msg.desc = desc.data();
  s.user_method.method = fn.data();
  s.user_method.stack = stack.data();

  std::string datagram;
  *messages = 0;
  auto append = [&](int32_t kind) {
    const uint32_t n = core::build_message(kind, false, r, s, *out);
    if (datagram.size() + n > core::kPreSendLimit) return false;
    datagram.append(reinterpret_cast<const char*>(out->bytes), n);
    ++*messages;
    return true;
  };
  append(core::PACKET_REQUEST);
  append(core::PACKET_DB_CONN);
  const int32_t cycle[] = {core::PACKET_DB_SQL, core::PACKET_DB_SQL, core::PACKET_DB_SQL,
                           core::PACKET_METHOD, core::PACKET_HTTPC,  core::PACKET_MESSAGE};
  for (size_t i = 0;; ++i) {
    if (!append(cycle[i % std::size(cycle)])) break;
  }
  return datagram;
}

void BM_SplitAndDecodeWriterDatagram(benchmark::State& state) {
  size_t messages = 0;
  const std::string datagram = WriterDatagram(&messages);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(datagram.data()),
                                       datagram.size());
  for (auto _ : state) {
    udp::DatagramSplitter split(bytes);
    udp::UdpData m;
    while (split.Next(m) == udp::DatagramSplitter::Step::kMessage) {
      udp::UdpPackPtr pack = udp::ToPack(m.Type, m.Ver, m.Data);
      benchmark::DoNotOptimize(pack.get());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages));
  state.counters["bytes"] = static_cast<double>(datagram.size());
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_SplitAndDecodeWriterDatagram);

}  // namespace
