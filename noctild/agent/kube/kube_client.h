// noctild::kube, container registration: inside a pod (POD_NAME, else PODNAME) the agent
// registers every 3 seconds with the cluster's master agent and with the node agent the master
// names, over plain TCP frames (magic 0xCAFE, a 4-byte length, one map value), and keeps the node
// agent's latest figures for the counters. The container id comes from container.conf, the
// process's cgroup or its mount table.
//
// A peer that answers with another magic, a bad length, nothing within the read deadline, or a
// broken stream loses its connection (logged "KubeClient"); the next pass connects again, and
// registration goes on.
//
// Threads: one client thread owns the connections; the figures are atomics read by the counters.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "tessel/lang/value/map_value.h"

namespace noctild::kube {

inline constexpr uint16_t kMagic = 0xCAFE;
inline constexpr int32_t kReadMax = 8 * 1024 * 1024;

// The container id and its CRC-32 (0 while unknown). Process-wide.
std::string ContainerId();
int32_t ContainerKey();
// Forgets the id (for tests).
void ResetContainerId();

// Accepts an id longer than 5 characters without "-": sets both and answers true.
bool AcceptContainerId(std::string_view id);

// The loaders; each returns whether it found an id. `proc` is the /proc directory.
bool LoadContainerConf();
bool LoadFromCGroup(const std::string& proc = "/proc");
bool LoadFromMountinfo(const std::string& proc = "/proc");
// container.conf, then the cgroup, then the mount table, while the id is unknown.
void LoadContainerId(const std::string& proc = "/proc");

// The node agent's latest figures.
struct NodeFigures {
  std::atomic<float> Cpu{0}, CpuSys{0}, CpuUser{0}, ThrottledPeriods{0}, ThrottledTime{0};
  std::atomic<int64_t> Memory{0}, Failcnt{0}, Limit{0}, MaxUsage{0};
  std::atomic<float> Metering{0};
  std::atomic<int64_t> NodeRecvTime{0};  // server time (ms) of the last reply; 0 before one
};
NodeFigures& Figures();

// What the client reads outside itself; the running agent's by default.
struct KubeEnv {
  std::function<std::string()> master_host;
  std::function<uint16_t()> master_port;
  std::function<bool()> shutdown;
  // The registration map's identity entries.
  std::function<std::shared_ptr<tessel::value::MapValue>(const std::string& pod)> registration;
  std::chrono::milliseconds interval{3000};
  std::chrono::milliseconds io_deadline{3000};  // connect, write and read
  std::string proc = "/proc";
  static KubeEnv Running();
};

// The registration map, keys in order: cmd, pcode, oid, oname, ip, hostname, kube.micro,
// pod_name, then okind/okind_name and onode/onode_name when set, container_id when known.
std::shared_ptr<tessel::value::MapValue> RegistrationMap(
    const std::string& pod, int64_t pcode, int64_t oid, const std::string& oname, int32_t ip,
    const std::string& hostname, int32_t okind, const std::string& okind_name, int32_t onode,
    const std::string& onode_name);

class KubeClient {
 public:
  explicit KubeClient(KubeEnv env);
  ~KubeClient();
  KubeClient(const KubeClient&) = delete;
  KubeClient& operator=(const KubeClient&) = delete;

  // Loads the container id and starts the client thread once.
  void Start(const std::string& pod);
  void Stop();

  // One registration pass: the master, then the node agent when known.
  void Process(const std::string& pod);

  std::string NodeAgentHost() const;
  uint16_t NodeAgentPort() const { return node_port_.load(); }

 private:
  struct Peer {
    int fd = -1;
  };
  // Sends the map to the peer and hands the reply's map to `on_reply`; false on a failure (the
  // connection is then closed and forgotten).
  bool SendTo(const std::string& name, const std::string& host, uint16_t port,
              const tessel::value::MapValue& map,
              void (KubeClient::*on_reply)(const tessel::value::MapValue&));
  void OnMasterReply(const tessel::value::MapValue& m);
  void OnNodeReply(const tessel::value::MapValue& m);
  void Close(const std::string& name);
  void Loop(std::stop_token stop, std::string pod);

  const KubeEnv env_;
  std::map<std::string, Peer> peers_;  // owned by the client thread (or a test calling Process)
  mutable std::mutex mu_;
  std::string node_host_;  // guarded by mu_
  std::atomic<uint16_t> node_port_{0};
  std::condition_variable_any wake_;
  std::jthread thread_;  // guarded by mu_
};

// Starts the process's client when a pod name is set, once (never destroyed); the counter start
// calls it.
void StartClient();
// Stops the process's client and joins its thread; a later StartClient starts it again (tests).
void StopClient();

}  // namespace noctild::kube
