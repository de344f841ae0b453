// One input is one datagram as the intake receives it: split into messages, each decoded into
// its pooled pack (Read and Process) and closed again; a relayed body (type 244) is also read as
// the collector pack the agent passes on. A decode may fail only with the stream's
// ReadError, which costs that message alone; any other exception, a sanitizer report, an
// allocation above -malloc_limit_mb or a pack left out of its pool after the input is a finding.
#include <cstdio>
#include <cstdlib>

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/pack.h"
#include "tessel/lang/pack/udp/datagram.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace udp = tessel::udp;
  udp::DatagramSplitter split(std::span<const uint8_t>(data, size));
  udp::UdpData message;
  for (;;) {
    const size_t at = split.Offset();
    const udp::DatagramSplitter::Step step = split.Next(message);
    if (step == udp::DatagramSplitter::Step::kEnd ||
        step == udp::DatagramSplitter::Step::kShortTail) {
      break;
    }
    if (split.Offset() <= at) {
      std::fprintf(stderr, "split made no progress at %zu\n", at);
      std::abort();
    }
    if (step == udp::DatagramSplitter::Step::kBadLength) continue;
    try {
      udp::UdpPackPtr pack = udp::ToPack(message.Type, message.Ver, message.Data);
      udp::ClosePack(std::move(pack));
    } catch (const tessel::io::ReadError&) {
      // A short or unknown message: dropped, the next one is read.
    }
    if (message.Type == udp::RELAY_PACK) {
      // The agent reads a relayed body as one collector pack with the bounded readers.
      try {
        tessel::pack::ToPack(message.Data);
      } catch (const tessel::io::ReadError&) {
      }
    }
  }
  if (udp::LivePacks() != 0) {
    std::fprintf(stderr, "%lld packs not back in their pools\n",
                 static_cast<long long>(udp::LivePacks()));
    std::abort();
  }
  return 0;
}
