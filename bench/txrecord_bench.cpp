// TxRecord write and read of a record with the distributed-trace and caller groups filled, as the
// profile workers build one per finished transaction.
#include <benchmark/benchmark.h>

#include "tessel/lang/service/tx_record.h"

namespace {

using namespace tessel;

// Times the encoding and decoding of one fixed transaction record. The write loop encodes it into
// a single reused buffer, while the read loop decodes bytes prepared before timing starts, so
// neither figure includes filling in the fields below.
service::TxRecord TracedRecord() {
  service::TxRecord r;
  r.Txid = 0x1234567890ABCDEFLL;
  r.EndTime = 1766334000123LL;
  r.Service = -1582649817;
  r.Elapsed = 1250;
  r.CpuTime = 310;
  r.Malloc = 4 * 1024 * 1024;
  r.SqlCount = 12;
  r.SqlTime = 420;
  r.SqlFetchCount = 300;
  r.SqlFetchTime = 35;
  r.HttpcCount = 2;
  r.HttpcTime = 180;
  r.IpAddr = 0x0A000001;
  r.WClientId = 0x0FEDCBA987654321LL;
  r.UserAgent = 123456789;
  r.Referer = -987654321;
  r.Status = 200;
  r.setUuid("0af7651916cd43dd8448eb211c80319c");
  r.Mdepth = 2;
  r.Mcaller = 0x0123456789ABCDEFLL;
  r.McallerPcode = 1001;
  r.McallerOkind = 7;
  r.McallerOid = 123456;
  r.McallerSpec = 55555;
  r.McallerUrl = -66666;
  r.MthisSpec = 77777;
  r.HttpMethod = 2;
  r.Domain = 424242;
  r.Login = 31337;
  r.Apdex = 2;
  r.McallerStepId = 99;
  r.OriginUrl = "/api/orders/123?expand=items";
  r.TxName = "/api/orders/{id}";
  return r;
}

void BM_TxRecordWrite(benchmark::State& state) {
  const service::TxRecord r = TracedRecord();
  io::DataOutputX out(512);
  for (auto _ : state) {
    // Empties the buffer so that each pass encodes one record; otherwise the output would grow
    // with every iteration.
    out.Clear();
    r.Write(out);
    benchmark::DoNotOptimize(out.View().data());
  }
  // Size after the last pass, hence the bytes of one record and not a total.
  state.counters["bytes"] = static_cast<double>(out.Size());
}
BENCHMARK(BM_TxRecordWrite);

void BM_TxRecordRead(benchmark::State& state) {
  const io::Bytes bytes = TracedRecord().ToBytes();
  for (auto _ : state) {
    io::DataInputX in(bytes);
    // Reader and record are made anew in each pass, so their construction counts towards the read
    // figure.
    service::TxRecord r;
    r.Read(in);
    benchmark::DoNotOptimize(r.Mtid);
  }
}
BENCHMARK(BM_TxRecordRead);

}  // namespace
