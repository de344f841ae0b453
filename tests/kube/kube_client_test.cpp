// Container registration against a stub master and node agent, the container-id loaders, and
// the container values as the counters read them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/counter/counter_host.h"
#include "noctild/agent/counter/task_agent_info.h"
#include "noctild/agent/counter/task_services.h"
#include "noctild/agent/counter/task_system_perf.h"
#include "noctild/agent/kube/kube_client.h"
#include "tessel/lang/pack/counter_pack.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/util/dateutil/clock.h"
#include "tests/kube/kube_stub.h"

namespace noctil::kube_test {
namespace {

using namespace std::chrono_literals;
using noctild::config::testing::ScopedConfig;
using noctild::config::testing::TempDir;
using noctild::config::testing::WriteTextFile;
namespace kube = noctild::kube;
namespace counter = noctild::counter;

std::vector<std::string> Keys(const val::MapValue& m) {
  std::vector<std::string> out;
  for (auto e = m.Keys(); e.HasMoreElements();) out.push_back(e.NextString());
  return out;
}

// A client against the stub master; registration maps from fixed identity values.
kube::KubeEnv StubEnv(uint16_t master_port) {
  kube::KubeEnv env;
  env.master_host = [] { return std::string("127.0.0.1"); };
  env.master_port = [master_port] { return master_port; };
  env.shutdown = [] { return false; };
  env.registration = [](const std::string& pod) {
    return kube::RegistrationMap(pod, 5, -77, "php-1", 0x0A000001, "web1", 0, "", 0, "");
  };
  env.io_deadline = 300ms;
  return env;
}

std::shared_ptr<val::MapValue> MasterReply(uint16_t node_port) {
  auto m = val::NewMapValue();
  m->PutString("node.agent.ip", "127.0.0.1");
  m->PutLong("node.agent.port", node_port);
  return m;
}

TEST(KubeRegistration, MapKeysInOrder) {
  kube::ResetContainerId();
  auto bare = kube::RegistrationMap("pod-a", 5, -77, "php-1", 0x0A000001, "web1", 0, "", 0, "");
  EXPECT_EQ(Keys(*bare), (std::vector<std::string>{"cmd", "pcode", "oid", "oname", "ip", "hostname",
                                                   "kube.micro", "pod_name"}));
  EXPECT_EQ(bare->GetString("cmd"), "regist");
  EXPECT_EQ(bare->GetString("ip"), "10.0.0.1");
  EXPECT_TRUE(bare->GetBool("kube.micro"));
  ASSERT_TRUE(kube::AcceptContainerId("abcdef123456"));
  auto full = kube::RegistrationMap("pod-a", 5, -77, "php-1", 1, "web1", 11, "kind", 12, "node");
  EXPECT_EQ(Keys(*full), (std::vector<std::string>{"cmd", "pcode", "oid", "oname", "ip", "hostname",
                                                   "kube.micro", "pod_name", "okind", "okind_name",
                                                   "onode", "onode_name", "container_id"}));
  EXPECT_EQ(full->GetString("container_id"), "abcdef123456");
  kube::ResetContainerId();
}

TEST(KubeRegistration, MasterFirstThenTheNodeItNames) {
  ScopedConfig cfg("");
  KubeStub master, node;
  kube::KubeClient client(StubEnv(master.port()));
  master.SetFault(Fault::kSilence);  // no reply yet: the node stays unknown
  client.Process("pod-a");
  client.Process("pod-a");
  EXPECT_TRUE(node.received().empty());
  EXPECT_EQ(client.NodeAgentPort(), 0);
  master.SetReply(MasterReply(node.port()));
  client.Process("pod-a");
  EXPECT_EQ(client.NodeAgentPort(), node.port());
  ASSERT_TRUE(node.WaitForCount(1, 5s));
  EXPECT_EQ(node.received()[0].map->GetString("pod_name"), "pod-a");
  // A master reply with port 0 keeps the node port.
  master.SetReply(MasterReply(0));
  client.Process("pod-a");
  EXPECT_EQ(client.NodeAgentPort(), node.port());
  // The node's figures are kept.
  auto figures = val::NewMapValue();
  figures->Put("metering", val::NewFloatValue(2.5f));
  figures->PutLong("memory", 1 << 20);
  node.SetReply(figures);
  client.Process("pod-a");
  EXPECT_FLOAT_EQ(kube::Figures().Metering.load(), 2.5f);
  EXPECT_EQ(kube::Figures().Memory.load(), 1 << 20);
  EXPECT_GT(kube::Figures().NodeRecvTime.load(), 0);
}

TEST(KubeRegistration, ABadReplyCostsTheConnectionOnly) {
  for (Fault fault : {Fault::kOtherMagic, Fault::kOversize, Fault::kSilence}) {
    SCOPED_TRACE(static_cast<int>(fault));
    ScopedConfig cfg("");
    KubeStub master;
    master.SetReply(MasterReply(0));
    kube::KubeClient client(StubEnv(master.port()));
    master.SetFault(fault);
    client.Process("pod-a");
    EXPECT_TRUE(cfg.log().Has("KubeClient"));
    client.Process("pod-a");  // registration goes on, on a new connection
    ASSERT_TRUE(master.WaitForCount(2, 5s));
    const auto got = master.received();
    EXPECT_NE(got[0].conn, got[1].conn);
    client.Process("pod-a");  // a good reply keeps the connection
    ASSERT_TRUE(master.WaitForCount(3, 5s));
    EXPECT_EQ(master.received()[2].conn, got[1].conn);
  }
}

TEST(KubeRegistration, TheClientThreadRegistersUntilStopped) {
  ScopedConfig cfg("");
  TempDir proc;  // no cgroup, no mount table
  KubeStub master;
  kube::KubeEnv env = StubEnv(master.port());
  env.interval = 20ms;
  env.proc = proc.path();
  kube::KubeClient client(env);
  client.Start("pod-a");
  ASSERT_TRUE(master.WaitForCount(3, 10s));
  client.Stop();
}

TEST(ContainerId, LoadersAndTheirVectors) {
  const std::string id64(64, 'a');
  struct Case {
    const char* name;
    std::string conf;  // container.conf text ("" for none)
    std::string cgroup;
    std::string mountinfo;
    std::string want;
  };
  const Case cases[] = {
      {"conf key with blanks", "# c\ncontainerId = abcdef123456\n", "", "", "abcdef123456"},
      {"conf short and dashed values skipped", "container_id=abcde\ncontainerid=a-bcdefgh\n", "",
       "", ""},
      {"conf second line", "container_id=abcde\ncontainer_id=0123456789ab\n", "", "",
       "0123456789ab"},
      {"cgroup scope", "", "0::/system.slice/docker-" + id64 + ".scope\n", "", id64},
      {"cgroup plain unit", "", "0::/init.scope\n", "", ""},
      {"mountinfo pod", "", "", "1 2 0:1 /var/lib/kubelet/pods/0123456789abcdef/volumes /x rw\n",
       "0123456789abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kube::ResetContainerId();
    TempDir proc;
    std::filesystem::create_directories(proc.path() + "/self");
    if (!c.cgroup.empty()) WriteTextFile(proc.path() + "/self/cgroup", c.cgroup);
    if (!c.mountinfo.empty()) WriteTextFile(proc.path() + "/self/mountinfo", c.mountinfo);
    ScopedConfig cfg("");
    if (!c.conf.empty()) WriteTextFile(cfg.home() + "/container.conf", c.conf);
    kube::LoadContainerId(proc.path());
    EXPECT_EQ(kube::ContainerId(), c.want);
    EXPECT_EQ(kube::ContainerKey() != 0, !c.want.empty());
  }
  kube::ResetContainerId();
}

// The node agent's figures and the container id reach the container counters through the
// running agent's task services. The reply's time is kept on the server clock the counters age
// it by, so a server running a minute ahead of this host still sees a fresh reply.
TEST(KubeCounters, TheNodesMeteringAndTheContainerIdReachTheCounterTasks) {
  ScopedConfig cfg("");
  struct ServerAhead {
    ServerAhead() { tessel::dateutil::SetServerTime(tessel::dateutil::SystemNow() + 60000, 1.0); }
    ~ServerAhead() { tessel::dateutil::SetServerTime(tessel::dateutil::SystemNow(), 1.0); }
  } ahead;
  KubeStub master, node;
  master.SetReply(MasterReply(node.port()));
  auto figures = val::NewMapValue();
  figures->Put("metering", val::NewFloatValue(3.5f));
  node.SetReply(figures);
  kube::KubeClient client(StubEnv(master.port()));
  client.Process("pod-a");  // the master names the node, which answers in the same pass
  ASSERT_FLOAT_EQ(kube::Figures().Metering.load(), 3.5f);
  kube::ResetContainerId();
  ASSERT_TRUE(kube::AcceptContainerId("abcdef123456"));

  counter::TaskServices& services = counter::ProcessTaskServices();
  counter::CounterClock& clock = counter::SystemCounterClock();
  counter::TaskSystemPerfKube perf(services, clock, 4);
  auto pack = tessel::pack::NewCounterPack1();
  pack->header.Time = clock.Now();
  perf.process(*pack);
  EXPECT_FLOAT_EQ(pack->Metering, 3.5f);
  counter::TaskAgentInfo info(services, clock);
  info.process(*pack);
  EXPECT_EQ(pack->ContainerKey, kube::ContainerKey());
  EXPECT_NE(pack->ContainerKey, 0);
  kube::ResetContainerId();
}

// Inside a pod the counter start's container client is the registration itself.
TEST(KubeCounters, TheCounterHostStartsTheRegistrationInAPod) {
  KubeStub master;
  noctild::config::testing::ConfigOptions options;
  options.text = "noctil.master_agent_host=127.0.0.1\nnoctil.master_agent_port=" +
                 std::to_string(master.port()) + "\n";
  options.env = {{"POD_NAME", "pod-w"}};
  ScopedConfig cfg(options);
  counter::ProcessCounterHost().StartContainerClient();
  ASSERT_TRUE(master.WaitForCount(1, 10s));
  EXPECT_EQ(master.received()[0].map->GetString("pod_name"), "pod-w");
  kube::StopClient();
  kube::ResetContainerId();  // the start read this host's own cgroup and mount table
}

}  // namespace
}  // namespace noctil::kube_test
