/*
 * Checks the content and key order of the boot pack, and the order in which the boot takes its
 * steps. The BootInfo fixture supplies a fake host, a fixed clock and a switchable cloud check
 * through Source, so the expected texts are exact. RecordingSteps stands in for the real workers:
 * it notes each step under a mutex and holds the boot at StartNet until the test connects or stops
 * it. Tests that run the boot on its own thread wait for a number of steps, act, and join before
 * they compare the final list.
 */
#include "noctild/agent/boot/boot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/counter/boot_info.h"
#include "platform/env/env.h"
#include "platform/host/host_testing.h"

namespace noctild::boot {
namespace {

using tessel::pack::ParamPack;

// Keeps the pack's own enumeration order, so a test can compare the sequence of keys and not just
// their presence.
std::vector<std::string> Keys(const ParamPack& p) {
  std::vector<std::string> keys;
  for (auto e = p.Keys(); e.HasMoreElements();) keys.push_back(e.NextString());
  return keys;
}

class BootInfo : public ::testing::Test {
 protected:
  // The callables capture the fixture and host points into it, so a source must not be used after
  // its test ends. Reading now_ and kic_ at call time lets a test change them after the source is
  // made.
  AgentInfoSource Source(int16_t app_type) {
    AgentInfoSource s;
    s.app_type = app_type;
    s.home = "/srv/noctil";
    s.pcode = 5;
    s.oid = -77;
    s.okind = 11;
    s.onode = 12;
    s.oname = "php-host-1";
    s.pid = 4242;
    s.now = [this] { return now_; };
    s.host = &host_;
    s.runtime_version = [] { return "8.0.100"; };
    s.is_kic = [this] { return kic_; };
    return s;
  }

  config::testing::ScopedConfig cfg_{"", 4};
  platform::host::testing::FakeHostInfo host_;
  // The clock stands still, so the header time and noctil.starttime, which BuildAgentInfo reads
  // with two separate calls, come out equal.
  int64_t now_ = 1767776102000;
  bool kic_ = false;
};

TEST_F(BootInfo, PhpMapInOrder) {
  // The map hands these out sorted by key, hostname first, while the pack must list name first;
  // the expected order can therefore come only from BuildAgentInfo.
  for (const auto& [k, v] : std::map<std::string, std::string>{{"noctil.name", "{type}-{ip}"},
                                                               {"noctil.ip", "10.1.2.3"},
                                                               {"noctil.port", ""},
                                                               {"noctil.hostname", "web1"},
                                                               {"noctil.type", "php"},
                                                               {"noctil.process", "fpm"}}) {
    platform::env::Set(k, v);
  }
  std::unique_ptr<ParamPack> p = BuildAgentInfo(Source(4));
  EXPECT_EQ(p->Id, 2);
  EXPECT_EQ(p->header.Pcode, 5);
  EXPECT_EQ(p->header.Oid, -77);
  EXPECT_EQ(p->header.Okind, 11);
  EXPECT_EQ(p->header.Onode, 12);
  EXPECT_EQ(p->header.Time, now_);
  // The full list of 20 keys also proves that type 4 gets no framework or runtime entry and that
  // CLOUD_PLATFORM is not added at this stage.
  EXPECT_EQ(Keys(*p), (std::vector<std::string>{"noctil.version",
                                                "noctil.agent_version",
                                                "noctil.agent_buildno",
                                                "noctil.home",
                                                "noctil.starttime",
                                                "noctil.oname",
                                                "noctil.name",
                                                "noctil.ip",
                                                "noctil.port",
                                                "noctil.hostname",
                                                "noctil.type",
                                                "noctil.process",
                                                "noctil.pid",
                                                "os.arch",
                                                "os.name",
                                                "os.productname",
                                                "os.buildnumber",
                                                "os.cpucore",
                                                "os.cpuvendor",
                                                "os.memory"}));
  const std::map<std::string, std::string> want{
      {"noctil.version", "1.0.0"},
      {"noctil.agent_version", "1.0.0"},
      {"noctil.agent_buildno", "1575015397"},
      {"noctil.home", "/srv/noctil"},
      {"noctil.starttime", "1767776102000"},
      {"noctil.oname", "php-host-1"},
      {"noctil.name", "{type}-{ip}"},
      {"noctil.ip", "10.1.2.3"},
      {"noctil.port", ""},
      {"noctil.hostname", "web1"},
      {"noctil.type", "php"},
      {"noctil.process", "fpm"},
      {"noctil.pid", "4242"},
      {"os.arch", "amd64"},
      {"os.name", "linux"},
      {"os.productname", "Test Linux 1"},
      {"os.buildnumber", "6.1.0-test"},
      {"os.cpucore", "3"},
      {"os.cpuvendor", "Test CPU @ 1.00GHz"},
      {"os.memory", std::to_string(8LL << 30)},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(p->GetString(k), v) << k;
  // The start time must be left in the environment as well, not only in the pack.
  EXPECT_EQ(platform::env::Get("noctil.starttime"), "1767776102000");
}

TEST_F(BootInfo, DotnetAndOtherTypesNameTheirVersionsApart) {
  std::unique_ptr<ParamPack> dotnet = BuildAgentInfo(Source(7));
  const std::vector<std::string> keys = Keys(*dotnet);
  // For type 7 the framework and runtime versions take the place of the agent version and build
  // number, so noctil.home moves up to fourth place.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"noctil.version", "framework.version", "runtime.version",
                                      "noctil.home"}));
  EXPECT_EQ(dotnet->GetString("noctil.version"), "0.0.0.0");  // no tracer installed
  EXPECT_EQ(dotnet->GetString("framework.version"), "No 4.5 or later version");
  EXPECT_EQ(dotnet->GetString("runtime.version"), "8.0.100");
  EXPECT_TRUE(cfg_.log().Has("NC7200-07"));

  // Type 3 is neither PHP nor .NET, so its version is read from this variable, while
  // noctil.agent_version still shows the default "1.0.0".
  platform::env::Set("NOCTIL_VERSION", "3.9.1");
  std::unique_ptr<ParamPack> python = BuildAgentInfo(Source(3));
  EXPECT_EQ(python->GetString("noctil.version"), "3.9.1");
  EXPECT_EQ(python->GetString("noctil.agent_version"), "1.0.0");
  // Looks in the table itself, which tells a missing entry from one with an empty text.
  EXPECT_EQ(python->table.Get("framework.version"), nullptr);
}

// Memory, CPU model and product name are all unavailable here; each must fall back to a text of
// its own and the pack must still be built.
TEST_F(BootInfo, UnreadableHardwareStillSends) {
  host_.memory = 0;
  host_.cpu_model.reset();
  host_.product = {platform::host::Found::kNoKey, ""};
  std::unique_ptr<ParamPack> p = BuildAgentInfo(Source(4));
  EXPECT_EQ(p->GetString("os.memory"), "0");
  EXPECT_EQ(p->GetString("os.cpuvendor"), "");
  EXPECT_EQ(p->GetString("os.productname"), "CurrentVersion Not Found.");
  EXPECT_TRUE(cfg_.log().Has("NC846"));
}

// Records the steps in order; StartNet blocks until stop unless connected is set.
class RecordingSteps final : public BootSteps {
 public:
  explicit RecordingSteps(AgentInfoSource info) : info_(std::move(info)) {}

  void StartProfileSender() override { Add("profile"); }
  // Add takes and releases mu_ itself, so it has to be called before the lock below; std::mutex
  // cannot be locked twice by one thread.
  bool StartNet() override {
    Add("net");
    std::unique_lock<std::mutex> g(mu_);
    // Returns when connected_ is true or stop_ is requested. If Connect(true) came earlier, the
    // predicate holds at once and there is no wait.
    cv_.wait(g, stop_.get_token(), [this] { return connected_; });
    return connected_;
  }
  void StartUdp() override { Add("udp"); }
  // The step is noted before the pack is stored, so seeing "send" in the list does not yet mean
  // the pack is there; join the boot thread before calling TakeSent.
  void SendSecureFlush(tessel::pack::PackPtr pack) override {
    Add("send");
    std::lock_guard<std::mutex> g(mu_);
    sent_.push_back(std::move(pack));
  }
  void StartControlHandler() override {
    // Noted before the throw, so the failing step itself appears in the list.
    Add("control");
    if (fail_control_) throw std::runtime_error("control broke");
  }
  void StartCounter() override { Add("counter"); }
  void StopCounter() override { Add("stop counter"); }
  void StartTagCounter() override { Add("tagcounter"); }
  void StartPprof() override { Add("pprof"); }
  // Replaces the default, which would collect the real process's configuration, identity and host.
  AgentInfoSource AgentInfo() override { return info_; }

  // StartNet and WaitSteps sleep on the same condition variable with different predicates, so all
  // waiters have to be woken.
  void Connect(bool ok) {
    std::lock_guard<std::mutex> g(mu_);
    connected_ = ok;
    cv_.notify_all();
  }
  // Stops only the simulated link; the token given to BootWindowsService is a separate one.
  void Stop() { stop_.request_stop(); }
  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> g(mu_);
    return steps_;
  }
  std::vector<tessel::pack::PackPtr> TakeSent() {
    std::lock_guard<std::mutex> g(mu_);
    return std::move(sent_);
  }
  // Waits until n steps were taken.
  bool WaitSteps(size_t n) {
    std::unique_lock<std::mutex> g(mu_);
    // The ten seconds only bound a hanging boot: the wait ends as soon as the nth step is noted,
    // and false means that the time ran out.
    return cv_.wait_for(g, std::chrono::seconds(10), [&] { return steps_.size() >= n; });
  }
  // Read without the lock, so set it before the boot starts.
  bool fail_control_ = false;

 private:
  // Steps may come from the boot thread while the test thread reads the list, so the change is
  // made under mu_ and then announced to WaitSteps.
  void Add(std::string s) {
    std::lock_guard<std::mutex> g(mu_);
    steps_.push_back(std::move(s));
    cv_.notify_all();
  }
  const AgentInfoSource info_;
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> steps_;
  std::vector<tessel::pack::PackPtr> sent_;
  bool connected_ = false;
};

TEST_F(BootInfo, BootOrderThenWaitForTheStop) {
  kic_ = true;
  RecordingSteps steps(Source(4));
  std::stop_source stop;
  std::thread boot([&] { BootWindowsService(stop.get_token(), steps); });
  // The second step is "net", which is noted just before StartNet blocks, so the list cannot grow
  // further until Connect.
  ASSERT_TRUE(steps.WaitSteps(2));
  EXPECT_EQ(steps.Steps(), (std::vector<std::string>{"profile", "net"}));  // waiting to connect
  steps.Connect(true);
  // Eight steps reach up to "pprof"; the ninth, "stop counter", can follow only after the stop
  // request, and the join makes sure it has been noted.
  ASSERT_TRUE(steps.WaitSteps(8));
  stop.request_stop();
  boot.join();
  EXPECT_EQ(steps.Steps(),
            (std::vector<std::string>{"profile", "net", "udp", "send", "control", "counter",
                                      "tagcounter", "pprof", "stop counter"}));

  // The cloud entry comes after the logged text, in the sent pack and the kept one.
  std::vector<tessel::pack::PackPtr> sent = steps.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  auto& pack = static_cast<ParamPack&>(*sent[0]);
  EXPECT_EQ(Keys(pack).back(), "CLOUD_PLATFORM");
  EXPECT_EQ(pack.GetString("CLOUD_PLATFORM"), "kic");
  EXPECT_EQ(platform::env::Get("CLOUD_PLATFORM"), "kic");
  const std::vector<std::string> logged = cfg_.log().WithCode("NC002");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("[NC002]  Agent boot info\nParamPack"), std::string::npos) << logged[0];
  // The pack is logged before the cloud check, so the entry must be missing from the text although
  // both packs carry it.
  EXPECT_EQ(logged[0].find("CLOUD_PLATFORM"), std::string::npos);

  // Every reader of the kept pack gets a copy of its own: re-stamping one changes no other.
  std::unique_ptr<ParamPack> kept = counter::CounterStaticAgentBootInfo();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->GetString("CLOUD_PLATFORM"), "kic");
  kept->header.Time = 1;
  pack.header.Time = 2;
  EXPECT_EQ(counter::CounterStaticAgentBootInfo()->header.Time, now_);
}

TEST_F(BootInfo, AStopWhileWaitingForTheLinkRunsNoLaterStep) {
  RecordingSteps steps(Source(4));
  // An empty stop token can never be triggered, so only the link's own stop, reported as false
  // from StartNet, can end this boot.
  std::thread boot([&] { BootWindowsService({}, steps); });
  ASSERT_TRUE(steps.WaitSteps(2));
  steps.Stop();  // the link gives up
  boot.join();
  EXPECT_EQ(steps.Steps(), (std::vector<std::string>{"profile", "net"}));
}

TEST_F(BootInfo, AFailedStepEndsTheBootWithItsLine) {
  RecordingSteps steps(Source(4));
  steps.fail_control_ = true;
  // Connecting beforehand lets the boot run on the test's own thread without blocking in StartNet.
  steps.Connect(true);
  // With an empty token the final wait would never end, so returning at all shows that the
  // exception left the sequence.
  BootWindowsService({}, steps);  // returns at once: the failure ends the boot
  EXPECT_EQ(steps.Steps(), (std::vector<std::string>{"profile", "net", "udp", "send", "control"}));
  EXPECT_TRUE(cfg_.log().Contains("[NC001]  Recover"));
  EXPECT_TRUE(cfg_.log().Contains("control broke"));
}

}  // namespace
}  // namespace noctild::boot
