// The running agent's bindings of the commands, answered by the modules they are bound to: the
// live transactions, the self meter, and the relay to the peers of a UDP session (the test's own
// session and fake extension, or the process's modules).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "noctild/agent/active/active_stack.h"
#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/control/control.h"
#include "noctild/agent/counter/meter/meter_self.h"
#include "noctild/agent/trace/trace_testing.h"
#include "noctild/dotnet/dotnet.h"
#include "noctild/extension/intake_testing.h"
#include "noctild/extension/requests.h"
#include "tessel/lang/pack/pack.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/util/dateutil/clock.h"

namespace noctild::control {
namespace {

namespace pk = tessel::pack;
namespace val = tessel::value;
using trace::testing::TraceHarness;

// Replies are checked against the default request number: a reply to this command must carry 55 in
// its Response.
std::unique_ptr<pk::ParamPack> Command(int32_t id, int64_t request = 55) {
  auto p = std::make_unique<pk::ParamPack>();
  p->Id = id;
  p->Request = request;
  return p;
}

// Runs one command through the handler over the bindings; the reply as the server reads it
// (written and read back), or null when none was sent.
std::unique_ptr<pk::ParamPack> Answer(ControlServices s, std::unique_ptr<pk::ParamPack> cmd,
                                      std::stop_token stop = {}) {
  std::unique_ptr<pk::ParamPack> reply;
  // Replaces the link's binding before the services move into the handler, so the reply lands in
  // this local and nothing goes out. The lambda holds a reference to `reply`, which is declared
  // before the handler and so outlives it.
  s.send_response = [&](std::unique_ptr<pk::ParamPack> p) { reply = std::move(p); };
  ControlHandler h(std::move(s));
  h.Handle(std::move(cmd), stop);
  if (reply == nullptr) return nullptr;
  // The trip through bytes makes the tests see only what survives serialisation, not the object
  // the handler built.
  pk::PackPtr back = pk::ToPack(pk::ToBytesPack(*reply));
  if (back == nullptr || back->GetPackType() != pk::PACK_PARAMETER) return nullptr;
  // The pack type was checked above, so the downcast holds; release() hands the one ownership over
  // to the returned pointer.
  return std::unique_ptr<pk::ParamPack>(static_cast<pk::ParamPack*>(back.release()));
}

// Keeps the order of the enumeration, so a comparison with the key lists below checks the order of
// the keys as well as their names.
std::vector<std::string> Keys(const val::MapValue& m) {
  std::vector<std::string> out;
  for (auto e = m.Keys(); e.HasMoreElements();) out.push_back(e.NextString());
  return out;
}

// The list under key; every element must be of type V.
template <class V>
auto Column(const val::MapValue& m, const std::string& key) {
  // The element type follows V's own Val, which is why Longs compares with int64_t vectors and the
  // FloatValue columns with float ones.
  std::vector<decltype(V::Val)> out;
  const auto list = std::dynamic_pointer_cast<val::ListValue>(m.Get(key));
  EXPECT_NE(list, nullptr) << key;
  // EXPECT_NE records the failure but does not stop the test, so the null list must be left here
  // before it is read.
  if (list == nullptr) return out;
  for (size_t i = 0; i < list->Size(); ++i) {
    const auto v = std::dynamic_pointer_cast<V>(list->Get(i));
    EXPECT_NE(v, nullptr) << key << "[" << i << "] is " << list->Get(i)->ToString();
    // An element of another type is reported and left out, so the returned column is then shorter
    // than the list.
    if (v != nullptr) out.push_back(v->Val);
  }
  return out;
}
auto Longs(const val::MapValue& m, const std::string& key) {
  return Column<val::DecimalValue>(m, key);
}

const std::vector<std::string> kActiveKeys = {
    "time",       "tx_hash",   "tx_name",  "profile", "ip",       "userid",
    "wclientId",  "elapsed",   "cputime",  "malloc",  "sqlCount", "sqlTime",
    "httpcCount", "httpcTime", "threadId", "act_dbc", "act_sql",  "act_httpc"};
const std::vector<std::string> kStatKeys = {"packetTime", "packet",  "packetMax", "cpuTime", "cpu",
                                            "cpuMax",     "memTime", "mem",       "memMax"};

// Two transactions are put in a table of the test's own at clock 5000, and 77 ends before the
// command runs. Only 78 may be listed: thread 8, started at 2000, so 5000 - 2000 = 3000 ms
// elapsed.
TEST(ProcessBindings, ActiveListIsTheLiveTable) {
  TraceHarness h;
  h.clock = 5000;
  active::ActiveStacks stacks(*h.manager);
  for (const auto& [txid, thread, start] : {std::tuple{77, 7, 1000}, std::tuple{78, 8, 2000}}) {
    auto s = TraceHarness::Start(txid, "shop", "/cart", start);
    s.ThreadId = thread;
    h.Put(s);
  }
  h.Put(TraceHarness::End(77));
  std::unique_ptr<pk::ParamPack> r =
      Answer(ProcessServices({.stacks = &stacks}), Command(GET_ACTIVE_TRANSACTION_LIST));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Response, 55);
  const std::shared_ptr<val::MapValue> active = r->GetMap("active");
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(Keys(*active), kActiveKeys);
  EXPECT_EQ(Longs(*active, "profile"), std::vector<int64_t>{78}) << "the ended one is gone";
  EXPECT_EQ(Longs(*active, "threadId"), std::vector<int64_t>{8});
  EXPECT_EQ(Longs(*active, "elapsed"), std::vector<int64_t>{3000});
}

// Slots are 1000 ms long here. The samples taken at 1000 fill one slot, and the ones at 2500 close
// it, reported with time 2000. Packets: 2048 + 3072 = 5120 bytes, or 5 KiB, with a maximum of 3.
// CPU: mean (10 + 20) / 2 = 15, maximum 20. Memory: mean (100 + 300) / 2 = 200, maximum 300. The
// samples of 1 belong to the slot still open and must not show up in any column.
TEST(ProcessBindings, AgentStatIsTheSelfMetersFinishedSlots) {
  config::testing::ScopedConfig cfg("noctil.meter_self_interval=1000\n");
  std::atomic<int64_t> now{1000};
  meter::MeterSelf self([&] { return now.load(); });
  self.AddMeterSelfPacket(2048);
  self.AddMeterSelfPacket(3072);
  self.AddMeterSelfCpu(10);
  self.AddMeterSelfCpu(20);
  self.AddMeterSelfMem(100);
  self.AddMeterSelfMem(300);
  now = 2500;  // the next slot: its first samples file the one before under its start
  self.AddMeterSelfPacket(1);
  self.AddMeterSelfCpu(1);
  self.AddMeterSelfMem(1);

  std::unique_ptr<pk::ParamPack> r = Answer(ProcessServices({.self = &self}), Command(AGENT_STAT));
  ASSERT_NE(r, nullptr);
  const std::shared_ptr<val::MapValue> stat = r->GetMap("stat");
  ASSERT_NE(stat, nullptr);
  EXPECT_EQ(Keys(*stat), kStatKeys);
  const std::vector<int64_t> slot{2000};
  EXPECT_EQ(Longs(*stat, "packetTime"), slot);
  EXPECT_EQ(Longs(*stat, "packet"), std::vector<int64_t>{5}) << "KiB summed";
  EXPECT_EQ(Longs(*stat, "packetMax"), std::vector<int64_t>{3});
  EXPECT_EQ(Longs(*stat, "cpuTime"), slot);
  EXPECT_EQ(Column<val::FloatValue>(*stat, "cpu"), std::vector<float>{15});
  EXPECT_EQ(Column<val::FloatValue>(*stat, "cpuMax"), std::vector<float>{20});
  EXPECT_EQ(Longs(*stat, "memTime"), slot);
  EXPECT_EQ(Longs(*stat, "mem"), std::vector<int64_t>{200});
  EXPECT_EQ(Longs(*stat, "memMax"), std::vector<int64_t>{300});
}

// Moves the server-time offset for the test's length (the process meter's clock is the server's).
class ScopedOffset {
 public:
  // exchange() reads the old offset and sets the new one in a single step; the destructor puts the
  // old one back even when an ASSERT leaves the test early.
  explicit ScopedOffset(int64_t offset)
      : saved_(tessel::dateutil::internal::delta.exchange(offset)) {}
  ~ScopedOffset() { tessel::dateutil::internal::delta.store(saved_); }
  // A copy would restore the offset a second time, at the end of its own life.
  ScopedOffset(const ScopedOffset&) = delete;
  ScopedOffset& operator=(const ScopedOffset&) = delete;
  // Leaves saved_ alone, so however often the offset moves, the destructor returns to the value
  // from before the test.
  void Set(int64_t offset) { tessel::dateutil::internal::delta.store(offset); }

 private:
  const int64_t saved_;
};

// With no modules given, the bindings fall back to the process-wide ones. Those are shared with
// whatever else ran in this process, so the test looks for its own transaction among the listed
// ones and reads only the last slot instead of comparing whole columns.
TEST(ProcessBindings, ByDefaultTheProcessModulesAnswer) {
  config::testing::ScopedConfig cfg("noctil.meter_self_interval=60000\n");
  const ControlServices process = ProcessServices();

  SCOPED_TRACE("the process's live table");
  trace::TraceContextManager& live = trace::GetTraceContextManager();
  constexpr int64_t kTxid = 0x5eed0c7125;
  {
    // The guard's scope closes before the command is run, because the binding takes the context
    // lock itself to read the table.
    trace::CtxGuard g(live);
    trace::ContextPtr c = live.NewContext(g.held());
    c->Txid = c->ProfileSeq = kTxid;
    c->ThreadId = 31;
    live.PutContext(g.held(), std::move(c));
  }
  std::unique_ptr<pk::ParamPack> list = Answer(process, Command(GET_ACTIVE_TRANSACTION_LIST));
  {
    // Removed before the first ASSERT on the answer, so that a failure cannot leave this context
    // behind in the process's table.
    trace::CtxGuard g(live);
    live.RemoveContext(g.held(), kTxid);
  }
  ASSERT_NE(list, nullptr);
  const std::shared_ptr<val::MapValue> active = list->GetMap("active");
  ASSERT_NE(active, nullptr);
  const std::vector<int64_t> profiles = Longs(*active, "profile");
  EXPECT_NE(std::find(profiles.begin(), profiles.end(), kTxid), profiles.end());

  SCOPED_TRACE("the process's self meter");
  // A slot far ahead of any filled so far; memory samples come from the counter task only, which
  // does not run here.
  const int64_t local = tessel::dateutil::SystemNow();
  // The integer division rounds down to a whole minute, the slot length configured above; 100000
  // minutes on top is about 69 days ahead.
  const int64_t slot = (local / 60000 + 100000) * 60000;
  // Server time is the local clock plus this offset, so it now reads about slot + 30000. The
  // middle of the slot leaves some 30 seconds on either side before a slow run could cross a
  // boundary.
  ScopedOffset offset(slot + 30000 - local);
  meter::MeterSelf& self = meter::GetInstanceMeterSelf();
  self.AddMeterSelfMem(100);
  self.AddMeterSelfMem(300);
  // Moves to the middle of the following slot. The sample of 1 then closes the slot holding 100
  // and 300, which is reported with time slot + 60000, mean 200 and maximum 300.
  offset.Set(slot + 90000 - local);
  self.AddMeterSelfMem(1);
  std::unique_ptr<pk::ParamPack> r = Answer(process, Command(AGENT_STAT));
  ASSERT_NE(r, nullptr);
  const std::shared_ptr<val::MapValue> stat = r->GetMap("stat");
  ASSERT_NE(stat, nullptr);
  EXPECT_EQ(Keys(*stat), kStatKeys);
  const std::vector<int64_t> times = Longs(*stat, "memTime");
  const std::vector<int64_t> means = Longs(*stat, "mem");
  const std::vector<int64_t> maxima = Longs(*stat, "memMax");
  // back() on an empty vector is undefined, and the three columns are read in parallel, so their
  // sizes are asserted first.
  ASSERT_FALSE(times.empty());
  ASSERT_EQ(means.size(), times.size());
  ASSERT_EQ(maxima.size(), times.size());
  EXPECT_EQ(times.back(), slot + 60000);
  EXPECT_EQ(means.back(), 200);
  EXPECT_EQ(maxima.back(), 300);
}

// Each row sends one command through the handler with a session whose only peer is a fake
// extension, then checks both the datagram relayed and whether a reply was made. A datagram reads
// as code, argument and numbers, each number followed by a space: "26,55,3 1 " is code 26, request
// 55, thread 3 and profile 1.
TEST(ProcessBindings, RequestsReachTheSessionsPeersAsTheExtensionsReadThem) {
  struct Row {
    const char* name;
    int16_t app_type;
    const char* settings;
    int32_t id;
    std::optional<std::string> sent;  // the datagram the extension gets, if any
    bool reply;
  };
  const Row rows[] = {
      {"one transaction's detail", 4, "", GET_ACTIVE_TRANSACTION_DETAIL, "26,55,3 1 ", false},
      {"modules of another type", 3, "", MODULE_DEPENDENCY, "101,55,", false},
      {"modules of .NET", 7, "", MODULE_DEPENDENCY, "101,55,", true},
      {"modules of PHP", 4, "", MODULE_DEPENDENCY, std::nullopt, true},
      {"modules of Go", 8, "", MODULE_DEPENDENCY, std::nullopt, true},
      {"local transport on: still by UDP", 3, "noctil.unix_socket_enabled=true\n",
       MODULE_DEPENDENCY, "101,55,", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The configuration is set anew for each row, with a free port of its own, and is in place
    // before the session opens.
    config::testing::ScopedConfig cfg(std::string(row.settings) +
                                          "noctil._log_interval=0\nnoctil.net_udp_port=" +
                                          std::to_string(extension::testing::FreePort()) + "\n",
                                      row.app_type);
    extension::UdpSession session{extension::testing::FastOpener()};
    ASSERT_TRUE(session.open());
    extension::testing::LoopbackSocket fake;
    // Registers the fake directly, in place of the first datagram by which a real peer would
    // become known.
    session.clients().Add(fake.Address());
    if (row.app_type == 7) {
      // Must be queued before the command: the collection runs with a stopped token and takes only
      // what is already there. The text is split at the space into the module's name and version,
      // checked at the end of the row.
      ASSERT_TRUE(dotnet::SendModuleDependency({"Newtonsoft.Json 13.0.1"}));
    }

    auto cmd = Command(row.id);
    // Both numbers go into every row's command, but only the transaction detail relays them;
    // "101,55," shows that the module request carries none.
    cmd->PutLong("thread_id", 3);
    cmd->PutLong("profile", 1);
    // Stopped: the .NET module collection takes what is queued without waiting for more.
    std::stop_source stopped;
    stopped.request_stop();
    std::unique_ptr<pk::ParamPack> r =
        Answer(ProcessServices({.session = &session}), std::move(cmd), stopped.get_token());
    // A marker after the command: what arrives before it is what the command sent.
    ASSERT_EQ(extension::SendUdpSession(session, 0, 0), 1);
    std::optional<std::string> first = fake.Recv();
    ASSERT_TRUE(first.has_value());
    if (row.sent) {
      EXPECT_EQ(*first, *row.sent);
      // Finding the marker straight after the expected datagram shows that the command sent it
      // once and nothing more.
      EXPECT_EQ(fake.Recv(), "0,0,");
    } else {
      EXPECT_EQ(*first, "0,0,") << "nothing relayed";
    }

    ASSERT_EQ(r != nullptr, row.reply);
    // For rows without a reply the check above has already passed, and there is nothing further to
    // read.
    if (r == nullptr) continue;
    EXPECT_EQ(r->Response, 55);
    if (row.app_type == 7) {
      const std::shared_ptr<val::MapValue> modules = r->GetMap("module");
      ASSERT_NE(modules, nullptr);
      EXPECT_EQ(modules->GetString("Newtonsoft.Json"), "13.0.1");
    }
  }
}

}  // namespace
}  // namespace noctild::control
