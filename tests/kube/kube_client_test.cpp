// Container registration against a stub master and node agent, and the container-id loaders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/kube/kube_client.h"
#include "tessel/lang/value/scalar_value.h"
#include "tests/kube/kube_stub.h"

namespace noctil::kube_test {
namespace {

using namespace std::chrono_literals;
using noctild::config::testing::ScopedConfig;
using noctild::config::testing::TempDir;
using noctild::config::testing::WriteTextFile;
namespace kube = noctild::kube;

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

}  // namespace
}  // namespace noctil::kube_test
