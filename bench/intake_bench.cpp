// Decoding extension messages into intake packs: ToPack (read in place, Process) and ClosePack
// per message, and the pool against plain allocation.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "tessel/lang/pack/udp/step_packs.h"
#include "tessel/lang/pack/udp/tx_packs.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"
#include "tessel/testutil/udp_message.h"

namespace {

namespace udp = tessel::udp;
using tessel::io::Bytes;
using tessel::testutil::UdpBody;

void Decode(benchmark::State& state, uint8_t type, const Bytes& body, int32_t ver = 10110) {
  for (auto _ : state) {
    udp::UdpPackPtr pack = udp::ToPack(type, ver, body);
    benchmark::DoNotOptimize(pack.get());
    udp::ClosePack(std::move(pack));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (body.size() + 9)));
}

// A start as a browser request makes it: about 300 bytes, service and referer URLs split.
void BM_ToPack_Start10110(benchmark::State& state) {
  Decode(
      state, udp::TX_START,
      UdpBody(10110, {"shop.example.com", "/catalog/item.php?id=42&c=7", "192.168.10.20",
                      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36"
                      " (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
                      "https://shop.example.com/catalog/list.php?page=2", "192.168.10.20", "GET"}));
}
BENCHMARK(BM_ToPack_Start10110);

// A statement with a 200-byte connection text (masked) and 1 KiB of SQL; at version 30001 the same
// message is neither masked nor marked, which shows what masking costs.
Bytes SqlMessageBody(int32_t ver) {
  std::string dbc = "host=db01.internal port=3306 dbname=shop user=app_user password=s3cret";
  dbc += " sslmode=require connect_timeout=10 application_name=checkout-service";
  dbc += " options=-csearch_path=public target_session_attrs=read-write";
  dbc.resize(200, 'x');
  std::string sql = "SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.cid ";
  while (sql.size() < 1024) sql += "AND o.status IN (1, 2, 3) ";
  sql.resize(1024);
  return UdpBody(ver, {dbc, sql, "", "", "a.php:10\nb.php:20"});
}

void BM_ToPack_Sql10110(benchmark::State& state) {
  Decode(state, udp::TX_SQL, SqlMessageBody(10110));
}
BENCHMARK(BM_ToPack_Sql10110);

void BM_ToPack_Sql30001(benchmark::State& state) {
  Decode(state, udp::TX_SQL, SqlMessageBody(30001), 30001);
}
BENCHMARK(BM_ToPack_Sql30001);

void BM_ToPack_Httpc10110(benchmark::State& state) {
  Decode(state, udp::TX_HTTPC,
         UdpBody(10110, {"https://api.example.com:8443/v2/orders/search?q=shoes&page=3&size=50",
                         "5551234567", "", "", ""}));
}
BENCHMARK(BM_ToPack_Httpc10110);

// Taking a pack from its pool and closing it, against making and deleting one.
void BM_PoolTakeAndClose(benchmark::State& state) {
  for (auto _ : state) {
    udp::UdpPackPtr pack = udp::CreatePack(udp::TX_SQL, 10110);
    benchmark::DoNotOptimize(pack.get());
    udp::ClosePack(std::move(pack));
  }
}
BENCHMARK(BM_PoolTakeAndClose);

void BM_NewAndDelete(benchmark::State& state) {
  for (auto _ : state) {
    auto pack = std::make_unique<udp::UdpTxSqlPack>();
    pack->SetVersion(10110);
    benchmark::DoNotOptimize(pack.get());
  }
}
BENCHMARK(BM_NewAndDelete);

// The same SQL message decoded into a pooled pack (its texts' room reused) and into a new one.
Bytes SqlBody() {
  return UdpBody(10110, {"host=db01 user=app password=p dbname=shop", std::string(600, 's'), "", "",
                         "a.php:10\nb.php:20"});
}

void BM_DecodeIntoPooledPack(benchmark::State& state) {
  Decode(state, udp::TX_SQL, SqlBody());
}
BENCHMARK(BM_DecodeIntoPooledPack);

void BM_DecodeIntoNewPack(benchmark::State& state) {
  const Bytes body = SqlBody();
  for (auto _ : state) {
    auto pack = std::make_unique<udp::UdpTxSqlPack>();
    pack->SetVersion(10110);
    tessel::io::DataInputX in(body);
    pack->Read(in);
    pack->Process();
    benchmark::DoNotOptimize(pack.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (body.size() + 9)));
}
BENCHMARK(BM_DecodeIntoNewPack);

}  // namespace
