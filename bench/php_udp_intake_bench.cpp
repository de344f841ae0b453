// The intake's datagram rate on loopback against the machine's own limit, with datagrams of the
// extension's writer (noctil_wire) of about 200 B, 1 KiB and 48 KiB fed by sendmmsg threads:
//   BM_BareRecvmmsgLoop     one thread calling recvmmsg (32 at a time) and nothing else
//   BM_IntakeCountingSplit  the intake (readers, channel, processing thread) up to a dispatcher
//                           that counts the split messages
//   BM_IntakeToPack         the same with the real dispatch: every message decoded into its pack
//                           and handed to a tracing stand-in that counts
// Two long runs, registered only when their variables are set (bench/udp_intake_soak.sh):
//   BM_IntakePacedNoLoss    senders paced at NOCTIL_INTAKE_PACE_<size> datagrams/s for
//                           NOCTIL_INTAKE_PACE_SECONDS (10): sent, counted, RcvbufErrors
//   BM_IntakeFloodRss       65,507-byte datagrams flat out for NOCTIL_INTAKE_FLOOD_SECONDS: the
//                           peak resident memory above the start, against its bound
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/writer_datagram.h"
#include "noctild/agent/config/config_testing.h"
#include "noctild/extension/intake.h"
#include "noctild/extension/intake_testing.h"
#include "php_noctil/core/udp_writer.h"
#include "tessel/lang/pack/udp/message_format.h"
#include "tessel/testutil/udp_message.h"

namespace {

namespace ext = noctild::extension;
namespace udp = tessel::udp;
using Clock = std::chrono::steady_clock;

constexpr int kSenderThreads = 3;
constexpr int kBatch = 32;

struct Sized {
  std::string bytes;
  size_t messages = 0;  // framed
  size_t applied = 0;   // of those, decoded and handed to tracing
};

// The datagram of a size class: 200 (one start message), 1024 (start, connection, one SQL of
// 600 bytes), 49152 (the writer's full buffer, about fifty messages), 65507 (a full buffer
// filled up to the largest UDP payload with a message of a type the intake ignores).
Sized Datagram(int64_t size) {
  Sized d;
  if (size == 65507) {
    d.bytes = tessel::bench::WriterDatagram(65507 - udp::UDP_MESSAGE_MIN_SIZE, &d.messages);
    const std::vector<uint8_t> filler = tessel::testutil::UdpMessage(
        udp::TX_DB_FETCH, 10110,
        std::vector<uint8_t>(65507 - d.bytes.size() - udp::UDP_PACKET_HEADER_SIZE, 0));
    d.bytes.append(filler.begin(), filler.end());
    d.applied = d.messages++;
    return d;
  }
  d.bytes = tessel::bench::WriterDatagram(static_cast<size_t>(size), &d.messages,
                                          size == 1024 ? 520 : 1500);
  d.applied = d.messages;
  return d;
}

// Threads sending one datagram to 127.0.0.1:port with sendmmsg, flat out or paced at a total
// rate of datagrams per second, until destroyed.
class Senders {
 public:
  Senders(uint16_t port, const std::string& datagram, int threads, int64_t rate = 0) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, port, &datagram, threads, rate](std::stop_token stop) {
        Run(stop, port, datagram, rate / threads);
      });
    }
  }
  int64_t Sent() const { return sent_.load(); }
  void Stop() {
    for (std::jthread& t : threads_) t.request_stop();
    threads_.clear();
  }

 private:
  void Run(std::stop_token stop, uint16_t port, const std::string& datagram, int64_t rate) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int sndbuf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof(sndbuf));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    iovec iov{const_cast<char*>(datagram.data()), datagram.size()};
    mmsghdr msgs[kBatch] = {};
    for (mmsghdr& m : msgs) {
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
    }
    const auto start = Clock::now();
    int64_t sent = 0;
    while (!stop.stop_requested()) {
      int n = kBatch;
      if (rate > 0) {
        // The datagrams due by now on the schedule, at most one batch; wait for the next one.
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const int64_t due = static_cast<int64_t>(elapsed * static_cast<double>(rate)) - sent;
        if (due <= 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        n = static_cast<int>(std::min<int64_t>(due, kBatch));
      }
      const int done = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
      if (done > 0) {
        sent += done;
        sent_.fetch_add(done);
      }
    }
    ::close(fd);
  }

  std::atomic<int64_t> sent_{0};
  std::vector<std::jthread> threads_;
};

int64_t EnvInt(const std::string& name, int64_t fallback) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr || *v == '\0' ? fallback : std::stoll(v);
}

int64_t UdpRcvbufErrors() {
  std::ifstream in("/proc/net/snmp");
  std::string header, values;
  while (std::getline(in, header) && std::getline(in, values)) {
    if (!header.starts_with("Udp:")) continue;
    std::istringstream h(header), v(values);
    std::string name, value;
    while (h >> name && v >> value) {
      if (name == "RcvbufErrors") return std::stoll(value);
    }
  }
  return -1;
}

int64_t ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// Counts the framed messages and decodes nothing.
class CountingDispatcher final : public ext::Dispatcher {
 public:
  void Dispatch(const udp::UdpData&) override { messages.fetch_add(1, std::memory_order_relaxed); }
  void DispatchEnd(const udp::UdpData&) override {
    messages.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<int64_t> messages{0};
};

// Every transaction is live; counts what is applied.
class CountingTracing final : public ext::Tracing {
 public:
  void TxPut(const udp::UdpPack&) override { messages.fetch_add(1, std::memory_order_relaxed); }
  bool ContainsTxid(int64_t) override { return true; }
  std::atomic<int64_t> messages{0};
};

class EmptyMissing final : public ext::MissingBuffer {
 public:
  bool ContainsTxid(int64_t) override { return false; }
  void Add(int64_t, udp::UdpPackPtr) override {}
  udp::UdpPackPtr AddIfHeld(int64_t, udp::UdpPackPtr m) override { return m; }
  void Hold(int64_t) override {}
  void AddTxid(int64_t) override {}
};

// An intake on a free port of its own configuration, counting messages one way or the other.
struct CountingIntake {
  explicit CountingIntake(bool decode, const std::string& conf = "")
      : port(ext::testing::FreePort()),
        cfg("noctil.net_udp_port=" + std::to_string(port) + "\n" + conf),
        session(ext::testing::FastOpener()),
        intake(decode ? std::make_unique<ext::Intake>(
                            ext::IntakeServices{&tracing, &missing, nullptr}, session)
                      : std::make_unique<ext::Intake>(splitter, session)) {
    intake->Start();
    ext::testing::WaitOpen(session);
  }
  ~CountingIntake() { intake->Stop(); }
  int64_t Messages() const { return splitter.messages.load() + tracing.messages.load(); }

  const uint16_t port;
  noctild::config::testing::ScopedConfig cfg;
  CountingDispatcher splitter;
  CountingTracing tracing;
  EmptyMissing missing;
  ext::UdpSession session;
  std::unique_ptr<ext::Intake> intake;
};

void ReportDatagrams(benchmark::State& state, const Sized& d, int64_t datagrams) {
  state.SetItemsProcessed(datagrams);
  state.SetBytesProcessed(datagrams * static_cast<int64_t>(d.bytes.size()));
  state.counters["bytes"] = static_cast<double>(d.bytes.size());
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(datagrams * static_cast<int64_t>(d.messages)),
                         benchmark::Counter::kIsRate);
}

void BM_BareRecvmmsgLoop(benchmark::State& state) {
  const Sized d = Datagram(state.range(0));
  int rcvbuf = 2 << 20;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<uint8_t> buffers(static_cast<size_t>(kBatch) * ext::READ_MAX);
  mmsghdr msgs[kBatch] = {};
  iovec iov[kBatch];
  sockaddr_storage from[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {buffers.data() + static_cast<size_t>(i) * ext::READ_MAX, ext::READ_MAX};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
  }
  Senders senders(ntohs(a.sin_port), d.bytes, kSenderThreads);
  int64_t received = 0;
  for (auto _ : state) {
    for (mmsghdr& m : msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    const int n = ::recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (n > 0) received += n;
  }
  senders.Stop();
  ::close(fd);
  ReportDatagrams(state, d, received);
}
BENCHMARK(BM_BareRecvmmsgLoop)->Arg(200)->Arg(1024)->Arg(49152)->UseRealTime();

void RunIntake(benchmark::State& state, bool decode) {
  const Sized d = Datagram(state.range(0));
  CountingIntake in(decode);
  Senders senders(in.port, d.bytes, kSenderThreads);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the first fill
  const int64_t before = in.Messages();
  int64_t queued = 0, looks = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queued += in.intake->manager().Size();
    ++looks;
  }
  state.counters["queued"] = static_cast<double>(queued) / static_cast<double>(looks);
  const int64_t counted = in.Messages() - before;
  senders.Stop();
  ReportDatagrams(state, d, counted / static_cast<int64_t>(decode ? d.applied : d.messages));
}

void BM_IntakeCountingSplit(benchmark::State& state) {
  RunIntake(state, /*decode=*/false);
}
BENCHMARK(BM_IntakeCountingSplit)->Arg(200)->Arg(1024)->Arg(49152)->UseRealTime();

void BM_IntakeToPack(benchmark::State& state) {
  RunIntake(state, /*decode=*/true);
}
BENCHMARK(BM_IntakeToPack)->Arg(200)->Arg(1024)->Arg(49152)->UseRealTime();

void BM_IntakePacedNoLoss(benchmark::State& state) {
  const int64_t size = state.range(0);
  const int64_t rate = EnvInt("NOCTIL_INTAKE_PACE_" + std::to_string(size), 0);
  const int64_t seconds = EnvInt("NOCTIL_INTAKE_PACE_SECONDS", 10);
  const Sized d = Datagram(size);
  for (auto _ : state) {
    CountingIntake in(/*decode=*/true);
    const int64_t drops_before = UdpRcvbufErrors();
    Senders senders(in.port, d.bytes, kSenderThreads, rate);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    senders.Stop();
    const int64_t want = senders.Sent() * static_cast<int64_t>(d.applied);
    // The queue drains within a moment at this rate; give it up to five seconds.
    for (int i = 0; i < 500 && in.Messages() < want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    state.counters["sent"] = static_cast<double>(senders.Sent());
    state.counters["rate"] = static_cast<double>(rate);
    state.counters["lost_msgs"] = static_cast<double>(want - in.Messages());
    state.counters["rcvbuf_errors"] = static_cast<double>(UdpRcvbufErrors() - drops_before);
  }
}
// Registered only for the sizes whose rate is set.
const bool kPacedRegistered = [] {
  for (int64_t size : {200, 1024, 49152}) {
    if (EnvInt("NOCTIL_INTAKE_PACE_" + std::to_string(size), 0) <= 0) continue;
    benchmark::RegisterBenchmark("BM_IntakePacedNoLoss", BM_IntakePacedNoLoss)
        ->Arg(size)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
  }
  return true;
}();

// Arg: 0 channel mode, 1 queue mode.
void BM_IntakeFloodRss(benchmark::State& state) {
  const int64_t seconds = EnvInt("NOCTIL_INTAKE_FLOOD_SECONDS", 0);
  const bool queue_mode = state.range(0) == 1;
  const Sized d = Datagram(65507);
  for (auto _ : state) {
    const int64_t base = ResidentKiB();
    CountingIntake in(/*decode=*/true, queue_mode ? "noctil.queue_udp_enabled=true\n" : "");
    Senders senders(in.port, d.bytes, kSenderThreads);
    int64_t peak = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      peak = std::max(peak, ResidentKiB() - base);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    senders.Stop();
    const ext::ManagerSettings& s = in.intake->manager().settings();
    const int64_t capacity = s.size + (queue_mode ? s.overflowed_size : 0);
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024;
    state.counters["bound_mib"] =
        static_cast<double>(capacity * 64 + ext::kReadBatch * 64) / 1024;  // without the few MiB
    state.counters["sent"] = static_cast<double>(senders.Sent());
    state.counters["counted_dgrams"] =
        static_cast<double>(in.Messages() / static_cast<int64_t>(d.applied));
  }
}
const bool kFloodRegistered = [] {
  if (EnvInt("NOCTIL_INTAKE_FLOOD_SECONDS", 0) > 0) {
    benchmark::RegisterBenchmark("BM_IntakeFloodRss", BM_IntakeFloodRss)
        ->Arg(0)
        ->Arg(1)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
  }
  return true;
}();

}  // namespace
