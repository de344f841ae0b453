// A datagram as the extension's writer fills it (about 48 KiB, some fifty messages of one
// request), split and every message decoded into its pack and closed: the intake's decode rate.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/writer_datagram.h"
#include "php_noctil/core/udp_writer.h"
#include "tessel/io/io_error.h"
#include "tessel/lang/pack/udp/datagram.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"

namespace {

namespace core = php_noctil::core;
namespace udp = tessel::udp;

void BM_SplitAndDecodeWriterDatagram(benchmark::State& state) {
  size_t messages = 0;
  const std::string datagram = tessel::bench::WriterDatagram(core::kPreSendLimit, &messages);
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
