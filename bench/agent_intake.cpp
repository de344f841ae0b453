// agent_intake: how fast the running agent takes in real WordPress traffic.
//
// A sender replays recorded datagrams (the WordPress test writes them with
// NOCTIL_WORDPRESS_RECORD=FILE: each a 4-byte big-endian length and its bytes) on loopback, every
// replay with transaction ids of its own (each message's id is XORed with the round's salt,
// bench/intake_tally.h), so every replay is new traffic.
//
// 1. The limit: the same sender at full speed against a bare recvmmsg loop (one thread, 32
//    datagrams a call, nothing else done); datagrams received per second.
// 2. noctild (started here in the foreground, connected to the test collection server running
//    in-process, profile_basetime 0 so that every transaction's profile is sent) at stepped
//    rates, each step for STEP seconds: the transactions sent against those whose profile reached
//    the server, told apart by transaction id, so a late profile counts for its own step and a
//    repeated one once; and the kernel's UDP receive-buffer drops (RcvbufErrors of
//    /proc/net/snmp). A step's wait for its profiles outlasts the agent's longest hold of an idle
//    batch (intake_tally.h). The loss-free rate is the highest step at which every transaction
//    arrived; printed as a ratio of the bare loop's rate (target >= 50%). The steps end after two
//    lossy ones in a row. The counter packs' transaction counts are printed beside, as a
//    cross-check of what the agent ended.
// 3. A flood at full speed for FLOOD seconds: the agent's peak resident memory (VmRSS sampled
//    every 100 ms) and its resident memory 5 s after the flood.
//
// Usage: agent_intake NOCTILD RECORD [--short] [--steps S,S,...] [--conf KEY=VALUE]...
//                     [--keep DIR]
//   --short: steps of 1 s at two modest rates and a 2 s flood; fails only when nothing arrives
//   (used by CI). --steps: the rates as shares of the bare loop's. --conf: a further line of the
//   agent's noctil.conf (e.g. queue_log_enabled=true). --keep: the agent's home (its logs) is
//   copied there at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/intake_tally.h"
#include "tessel/lang/pack/counter_pack.h"
#include "tessel/lang/pack/pack.h"
#include "tessel/lang/pack/profile_pack.h"
#include "tessel/lang/pack/udp/message_format.h"
#include "tessel/testutil/temp_dir.h"
#include "tests/collector/access_key.h"
#include "tests/collector/collector.h"
#include "tests/entry/agent_process.h"

namespace {

using namespace std::chrono_literals;

// The agent reaches the server only through its collector link; without that module nothing can
// be counted.
#if __has_include("noctild/net/link.h")
constexpr bool kLinkInTree = true;
#else
constexpr bool kLinkInTree = false;
#endif
using Clock = std::chrono::steady_clock;

std::vector<std::string> ReadRecord(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (;;) {
    unsigned char len[4];
    if (!in.read(reinterpret_cast<char*>(len), 4)) break;
    const uint32_t n = (uint32_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
    if (n > tessel::udp::UDP_DATAGRAM_MAX_SIZE) break;
    std::string d(n, '\0');
    if (!in.read(d.data(), n)) break;
    out.push_back(std::move(d));
  }
  return out;
}

int64_t RcvbufErrors() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values, line;
  while (std::getline(in, line)) {
    if (line.rfind("Udp:", 0) != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  while (n >> name && v >> value) {
    if (name == "RcvbufErrors") return std::stoll(value);
  }
  return -1;
}

int64_t RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Replays the record to port at `rate` datagrams a second (0: as fast as possible) for
// `seconds`, whole replays only; returns datagrams and transactions sent.
struct Sent {
  int64_t datagrams = 0;
  int64_t transactions = 0;
};
Sent Replay(const std::vector<std::string>& record, int64_t starts, int port, double rate,
            double seconds, uint64_t* round) {
  using agent_intake::Resalt;
  using agent_intake::SaltOf;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in to = Loopback(port);
  Sent sent;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::duration<double>(seconds);
  std::vector<std::string> copy = record;
  while (Clock::now() < end) {
    ++*round;
    for (size_t i = 0; i < record.size(); ++i) {
      copy[i] = record[i];
      Resalt(copy[i], SaltOf(*round));
    }
    for (const auto& d : copy) {
      if (rate > 0) {
        const auto due = begin + std::chrono::duration<double>(sent.datagrams / rate);
        while (Clock::now() < due) {
        }
      }
      sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ++sent.datagrams;
    }
    sent.transactions += starts;
  }
  close(fd);
  return sent;
}

// The bare loop: one thread receiving 32 datagrams a call; datagrams per second while a full-speed
// sender runs for `seconds`.
double BareRate(const std::vector<std::string>& record, int64_t starts, double seconds) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int size = 2 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> received{0};
  std::thread reader([&] {
    constexpr int kBatch = 32;
    static char bufs[kBatch][65536];
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    while (!stop.load()) {
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i], sizeof bufs[i]};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
      if (n > 0) received += n;
    }
  });
  uint64_t round = 1u << 20;
  const auto t0 = Clock::now();
  Replay(record, starts, ntohs(a.sin_port), 0, seconds, &round);
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(300ms);
  stop = true;
  reader.join();
  close(fd);
  return received.load() / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: agent_intake NOCTILD RECORD [--short] [--steps S,S,...] "
                 "[--conf KEY=VALUE]... [--keep DIR]\n");
    return 2;
  }
  const std::string agent_bin = argv[1];
  bool short_run = false;
  std::vector<double> steps;
  std::string extra_conf, keep;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--short") {
      short_run = true;
    } else if (a == "--steps" && i + 1 < argc) {
      std::istringstream in(argv[++i]);
      std::string v;
      while (std::getline(in, v, ',')) steps.push_back(std::stod(v));
    } else if (a == "--conf" && i + 1 < argc) {
      extra_conf += std::string("noctil.") + argv[++i] + "\n";
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else {
      std::fprintf(stderr, "agent_intake: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (steps.empty()) {
    steps = short_run ? std::vector<double>{0.01, 0.02}
                      : std::vector<double>{0.005, 0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07,
                                            0.08,  0.1,  0.15, 0.2,  0.3,  0.5,  0.8,  1.0};
  }
  const auto record = ReadRecord(argv[2]);
  const std::vector<int64_t> txids = agent_intake::StartTxids(record);
  const auto starts = static_cast<int64_t>(txids.size());
  if (record.empty() || starts == 0) {
    std::fprintf(stderr, "agent_intake: no transactions in %s\n", argv[2]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  size_t bytes = 0;
  for (const auto& d : record) bytes += d.size();
  std::printf(
      "record: %zu datagrams, %lld transactions, %.0f bytes a datagram on average (%u cores)\n",
      record.size(), static_cast<long long>(starts), double(bytes) / record.size(),
      std::thread::hardware_concurrency());
  if (std::ifstream load("/proc/loadavg"); load) {
    std::string l1, l5;
    load >> l1 >> l5;
    std::printf("load average at the start: %s (1 min), %s (5 min)\n", l1.c_str(), l5.c_str());
  }

  const double step_seconds = short_run ? 1 : 5;
  const double flood_seconds = short_run ? 2 : 30;
  const double bare = BareRate(record, starts, short_run ? 1 : 5);
  std::printf("bare recvmmsg loop: %.0f datagrams/s\n", bare);

  // The server and the agent.
  agent_intake::Tally tally;
  std::atomic<int64_t> counted{0};  // the counter packs' ended transactions
  std::atomic<int64_t> counter_packs{0};
  collector::Options o;
  o.on_pack = [&](const tessel::pack::Pack& p, const collector::Json&) {
    if (p.GetPackType() == tessel::pack::PACK_PROFILE) {
      const auto& profile = static_cast<const tessel::pack::ProfilePack&>(p);
      if (profile.Transaction) tally.Arrived(profile.Transaction->Txid);
    } else if (p.GetPackType() == tessel::pack::PACK_COUNTER_1) {
      counted += static_cast<const tessel::pack::CounterPack1&>(p).ServiceCount;
      ++counter_packs;
    }
  };
  collector::Collector server(o);
  std::string err;
  if (!server.Start(&err)) {
    std::fprintf(stderr, "agent_intake: collection server: %s\n", err.c_str());
    return 1;
  }
  tessel::testutil::TempDir home;
  const int udp_port = FreeUdpPort();
  const int shm_key = 50000 + static_cast<int>(getpid() % 10000);
  tessel::testutil::WriteTextFile(
      home.File("noctil.conf"),
      "noctil.accesskey=" + collector::MintAccessKey(o.pcode, o.key) +
          "\nnoctil.server.host=127.0.0.1\nnoctil.server.port=" + std::to_string(server.Port()) +
          "\nnoctil.net_udp_port=" + std::to_string(udp_port) + "\nnoctil.shm_key=" +
          std::to_string(shm_key) + "\nnoctil.profile_basetime=0\n" + extra_conf);
  noctil::entry_test::Env env = noctil::entry_test::BaseEnv();
  env["NOCTIL_HOME"] = home.path();
  env["NOCTIL_METADATA_ENDPOINT"] = "127.0.0.1:1";
  noctil::entry_test::AgentProcess agent(agent_bin, {"-t", "4", "foreground"}, env);
  auto cleanup = [&] {
    agent.Signal(SIGTERM);
    agent.Finish(10s);
    server.Stop();
    unlink(("/dev/shm/NOCTIL_SHM_" + std::to_string(shm_key)).c_str());
    unlink(("/dev/shm/NOCTIL_SEM_" + std::to_string(shm_key)).c_str());
    if (!keep.empty()) {
      std::error_code ec;
      std::filesystem::copy(home.path(), keep,
                            std::filesystem::copy_options::recursive |
                                std::filesystem::copy_options::overwrite_existing,
                            ec);
    }
  };
  const bool linked =
      server
          .WaitFor(
              [](const collector::Json& e) { return e["event"] == "key_reset" && e["ok"] == true; },
              30s)
          .has_value();
  if (!linked) {
    std::printf("the agent never exchanged keys with the server: nothing can be counted\n");
    cleanup();
    return short_run ? 0 : 1;
  }
  std::this_thread::sleep_for(1s);  // the UDP listener opens after the key exchange

  // The transactions of rounds (first, last] that have not arrived, once the wait is over.
  auto settle = [&](uint64_t first, uint64_t last) {
    return agent_intake::Settle([&] { return tally.Missing(txids, first, last); },
                                [] { return Clock::now(); },
                                [] { std::this_thread::sleep_for(50ms); });
  };

  // The counter packs' count of ended transactions once the next counter pack came (at most 7 s):
  // the agent is idle by then, so every end of what was sent is in it.
  auto ended_so_far = [&] {
    const int64_t packs = counter_packs.load();
    const auto limit = Clock::now() + 7s;
    while (counter_packs.load() == packs && Clock::now() < limit) {
      std::this_thread::sleep_for(50ms);
    }
    return counted.load();
  };

  uint64_t round = 0;
  double loss_free = 0;
  int lossy_in_a_row = 0;
  int64_t ended_before = ended_so_far();
  std::printf(
      "(ended: the counter packs' count; lost after the end: ended but no profile arrived)\n");
  std::printf("%8s %10s %10s %10s %10s %10s %10s %12s\n", "share", "datagram/s", "tx sent",
              "arrived", "lost", "ended", "after end", "kernel drops");
  for (double share : steps) {
    const uint64_t first = round;
    const int64_t drops = RcvbufErrors();
    const Sent s = Replay(record, starts, udp_port, bare * share, step_seconds, &round);
    const int64_t lost = settle(first, round);
    const int64_t dropped = RcvbufErrors() - drops;
    const int64_t ended_now = ended_so_far();
    const int64_t ended = ended_now - ended_before;
    ended_before = ended_now;
    const int64_t arrived = s.transactions - lost;
    std::printf("%7.1f%% %10.0f %10lld %10lld %10lld %10lld %10lld %12lld\n", share * 100,
                s.datagrams / step_seconds, static_cast<long long>(s.transactions),
                static_cast<long long>(arrived), static_cast<long long>(lost),
                static_cast<long long>(ended), static_cast<long long>(ended - arrived),
                static_cast<long long>(dropped));
    if (lost == 0) {
      loss_free = std::max(loss_free, s.datagrams / step_seconds);
      lossy_in_a_row = 0;
    } else if (++lossy_in_a_row == 2) {
      break;
    }
  }
  std::printf("loss-free rate: %.0f datagrams/s = %.3f of the bare loop (%.1f%%, target >= 50%%)\n",
              loss_free, loss_free / bare, 100 * loss_free / bare);

  // The flood.
  int64_t peak = 0;
  const int64_t start_rss = RssKb(agent.pid());
  std::atomic<bool> flooding{true};
  std::thread sampler([&] {
    while (flooding.load()) {
      peak = std::max(peak, RssKb(agent.pid()));
      std::this_thread::sleep_for(100ms);
    }
  });
  const uint64_t flood_first = round;
  const int64_t flood_drops = RcvbufErrors();
  const Sent flood =
      Replay(record, starts, udp_port, short_run ? bare * 0.02 : 0, flood_seconds, &round);
  flooding = false;
  sampler.join();
  const int64_t flood_lost = settle(flood_first, round);
  const int64_t flood_dropped = RcvbufErrors() - flood_drops;
  std::this_thread::sleep_for(5s);
  const int64_t after = RssKb(agent.pid());
  const int64_t arrived = flood.transactions - flood_lost;
  std::printf(
      "flood of %.0f s: %lld datagrams, %lld transactions sent, %lld arrived (%.0f a second), "
      "%lld kernel drops\n",
      flood_seconds, static_cast<long long>(flood.datagrams),
      static_cast<long long>(flood.transactions), static_cast<long long>(arrived),
      arrived / flood_seconds, static_cast<long long>(flood_dropped));
  std::printf("agent resident memory: %lld kB before, %lld kB peak, %lld kB 5 s after\n",
              static_cast<long long>(start_rss), static_cast<long long>(peak),
              static_cast<long long>(after));
  cleanup();
  if (short_run && arrived == 0) {
    std::fprintf(stderr, "agent_intake: no transaction arrived\n");
    return 1;
  }
  return 0;
}
