// The agent's shared-block loop on its own thread, and PHP requests in the real interpreter with
// the extension loaded: the switch words reach the workers, the workers' counts reach the counter
// pack and the "php_shm" pack.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/counter/task_active_stat_shm.h"
#include "php_noctil/tests/child_process.h"
#include "php_noctil/tests/temp_script.h"
#include "platform/shm/test_block.h"
#include "tessel/lang/pack/tag_count_pack.h"
#include "tessel/util/dateutil/clock.h"

namespace {

using noctild::config::testing::ScopedConfig;
using noctild::counter::ShmTaskHost;
using noctild::counter::TaskActiveStatShm;
using php_noctil::testing::ChildProcess;
using platform::shm::testing::ScopedKey;

// Stands in for the agent around the task: it supplies the object id and the clock and keeps the
// tag count packs it is sent. The mutex lets Send and LastMetrics run on different threads.
class Host final : public ShmTaskHost {
 public:
  // The tests look for this id in PHP's output to tell that a worker has read the agent's block.
  int32_t ObjectId() override { return 4242; }
  void Send(tessel::pack::PackPtr pack) override {
    std::lock_guard<std::mutex> g(mu_);
    if (auto* tag = dynamic_cast<tessel::pack::TagCountPack*>(pack.get())) {
      // Ownership moves from `pack` to `tags_`; a pack of another type is not kept.
      pack.release();
      tags_.emplace_back(tag);
    }
  }
  int64_t NowMs() override { return tessel::dateutil::SystemNow(); }

  // The fields of the last "php_shm" pack.
  std::map<std::string, int64_t> LastMetrics() {
    // The pack stays in `tags_`, so a second call without a new pack gives the same values again.
    // ProcessUntil therefore relies on process() sending a pack each time. Before the first pack
    // the map is empty and adds nothing to the sums.
    std::lock_guard<std::mutex> g(mu_);
    std::map<std::string, int64_t> out;
    if (tags_.empty()) return out;
    for (const char* field :
         {"tps_count", "satisfied_count", "tolerated_count", "req_count", "resp_sum",
          "basetime_count", "ignoretime_count", "ignore_resp_sum"}) {
      out[field] = tags_.back()->GetLong(field);
    }
    // The category check is stored as 0 or 1 to fit the map. ProcessUntil adds it up like a count,
    // so a test that wants the flag must read it here and not from the sums.
    out["category_is_php_shm"] = tags_.back()->Category == "php_shm";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<tessel::pack::TagCountPack>> tags_;
};

std::string Script(const std::string& name, const std::string& body) {
  return php_noctil::testing::WriteTempScript("shm_agent_" + name, body);
}

ChildProcess StartPhp(int32_t key, const std::string& script,
                      const std::vector<std::string>& ini = {}) {
  // With -n no php.ini is read, so the settings come from the -d options alone, whatever the
  // machine has configured.
  std::vector<std::string> argv{NOCTIL_PHP, "-n",
                                "-d",       std::string("extension=") + NOCTIL_PROBE_EXTENSION,
                                "-d",       "noctil.net_udp_port=9",
                                "-d",       "noctil.shm_key=" + std::to_string(key)};
  for (const std::string& setting : ini) {
    argv.push_back("-d");
    argv.push_back(setting);
  }
  // The script comes last because php hands whatever follows it to the script as arguments.
  argv.push_back(script);
  return ChildProcess(argv);
}

// The value of one setting as the request saw it, and the object id it took from the block.
std::string SeenByPhp(int32_t key, const std::string& setting) {
  // var_export prints a boolean as "true" or "false", where a plain echo of false would print
  // nothing. The output is then, for example, "false 4242". Each call runs a new process, so it
  // shows what a new request finds.
  ChildProcess php =
      StartPhp(key, Script("seen", "echo var_export(noctil_probe_settings()['" + setting +
                                       "'], true), ' ', noctil_probe_shm()['oid'];"));
  php.Finish();
  EXPECT_TRUE(php.ExitedCleanly()) << php.output();
  return php.output();
}

// Runs the counter task, adding the fields of each period's "php_shm" pack into `sums`, until
// `done` holds for the counter pack and the sums, at most ~5 s.
template <class Pred>
std::unique_ptr<tessel::pack::CounterPack1> ProcessUntil(TaskActiveStatShm& task, Host& host,
                                                         std::map<std::string, int64_t>& sums,
                                                         Pred done) {
  auto pack = tessel::pack::NewCounterPack1();
  // A deadline rather than a count: on a loaded machine php's start alone can take seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // A new pack for each pass keeps ActiveStat to the current period, while `sums` grows across
    // passes because a request may be counted in an earlier period than the one that satisfies
    // `done`.
    pack = tessel::pack::NewCounterPack1();
    task.process(*pack);
    for (const auto& [field, value] : host.LastMetrics()) sums[field] += value;
    // When the deadline passes first, the last pack is returned although `done` never held, so
    // callers have to check the values themselves.
    if (done(*pack)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pack;
}

// Tests call StartAgent themselves instead of having it in SetUp, so that one can look at PHP
// before the agent runs.
class ShmAgentPhp : public ::testing::Test {
 protected:
  void StartAgent(const std::string& more = "") {
    // The agent gets the same key that StartPhp passes to the extension, which is how both meet in
    // one block. The 20 ms interval keeps the waits in the tests short.
    cfg_ = std::make_unique<ScopedConfig>(
        "noctil.shm_key=" + std::to_string(key_.key()) +
        "\nnoctil.ext.active_stack_shm_time_interval=20\nnoctil.shm_send_metrics_enabled=true\n" +
        more);
    task_ = std::make_unique<TaskActiveStatShm>(host_);
    task_->Start();
    struct stat st;
    // Waits up to 500 times 10 ms for the mutex file to appear, since Start() returns while the
    // loop works on its own thread. Without this a PHP process started at once could still find
    // nothing to read.
    for (int i = 0; i < 500 && stat(key_.mutex_path().c_str(), &st) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void TearDown() override {
    // The task is closed and destroyed while its configuration is still in place.
    if (task_) task_->Close();
    task_.reset();
    cfg_.reset();
  }

  // `key_` and `host_` are declared before `task_` and so outlive it; the task works with this
  // very host.
  ScopedKey key_;
  Host host_;
  std::unique_ptr<ScopedConfig> cfg_;
  std::unique_ptr<TaskActiveStatShm> task_;
};

TEST_F(ShmAgentPhp, SwitchWordsReachTheWorkersOnceTheAgentRuns) {
  EXPECT_EQ("true 0", SeenByPhp(key_.key(), "noctil.trace_user_using_ip")) << "INI value";
  StartAgent();
  EXPECT_EQ("false 4242", SeenByPhp(key_.key(), "noctil.trace_user_using_ip"));
  cfg_->Set("noctil.trace_user_using_ip", "true");
  cfg_->Set("noctil.profile_method_stack_enabled", "true");
  std::string seen;
  // Each pass starts a new PHP process, because the change shows only after the agent's loop has
  // written the words again.
  for (int i = 0; i < 100 && seen != "true 4242"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = SeenByPhp(key_.key(), "noctil.profile_method_stack_enabled");
  }
  EXPECT_EQ("true 4242", seen) << "the next cycle writes the changed words";
  // The switch is true in the agent's configuration by now as well, so it is the id 0 that shows
  // no block was met.
  EXPECT_EQ("true 0", SeenByPhp(key_.key() + 1, "noctil.trace_user_using_ip"))
      << "another key meets nothing";
}

TEST_F(ShmAgentPhp, SleepingRequestIsSeenRunningThenCounted) {
  StartAgent();
  ChildProcess php = StartPhp(key_.key(), Script("sleep", "usleep(500000);"));
  ASSERT_TRUE(php.started());
  std::map<std::string, int64_t> sums;
  // The same `sums` goes into both ProcessUntil calls, so a count that arrives during this first
  // wait is not lost to the checks below.
  const auto running = ProcessUntil(*task_, host_, sums, [](const tessel::pack::CounterPack1& p) {
    return p.ActiveStat.size() == 5 && p.ActiveStat[0] == 1;
  });
  EXPECT_EQ((std::vector<int16_t>{1, 0, 0, 0, 0}), running->ActiveStat);
  php.Finish();
  ASSERT_TRUE(php.ExitedCleanly()) << php.output();

  const auto idle = ProcessUntil(*task_, host_, sums, [&](const tessel::pack::CounterPack1& p) {
    return sums["tps_count"] >= 1 && p.ActiveStat[0] == 0;
  });
  EXPECT_EQ((std::vector<int16_t>{0, 0, 0, 0, 0}), idle->ActiveStat);
  EXPECT_EQ(1, sums["req_count"]);
  EXPECT_EQ(1, sums["tps_count"]);
  EXPECT_EQ(1, sums["satisfied_count"]);
  EXPECT_EQ(0, sums["tolerated_count"]);
  // The script sleeps 500 ms, so the sum cannot be less; the upper bound leaves one second for a
  // slow machine.
  EXPECT_GE(sums["resp_sum"], 500);
  EXPECT_LT(sums["resp_sum"], 1500);
  EXPECT_EQ(1, host_.LastMetrics()["category_is_php_shm"]);
}

TEST_F(ShmAgentPhp, ApdexClassesFollowTheExtensionsApdexTime) {
  StartAgent();
  struct Case {
    int sleep_ms;
    // With an Apdex time of 100 ms, 20 ms is satisfied, 250 ms lies between 100 and four times
    // that and is tolerated, and 450 ms is beyond 400 and belongs to neither.
    const char* field;  // the class the request lands in; "" for none
  } cases[] = {{20, "satisfied_count"}, {250, "tolerated_count"}, {450, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sleep_ms);
    ChildProcess php =
        StartPhp(key_.key(), Script("apdex", "usleep(" + std::to_string(c.sleep_ms * 1000) + ");"),
                 {"noctil.apdex_time=100"});
    php.Finish();
    ASSERT_TRUE(php.ExitedCleanly()) << php.output();
    // The sums start empty for each case, and the wait ends only once this request is counted, so
    // it cannot spill into the next case.
    std::map<std::string, int64_t> sums;
    ProcessUntil(*task_, host_, sums,
                 [&](const tessel::pack::CounterPack1&) { return sums["tps_count"] >= 1; });
    EXPECT_EQ(1, sums["tps_count"]);
    // For the 450 ms case the name is empty, so both classes must be 0 although the request itself
    // is counted.
    const std::string field = c.field;
    EXPECT_EQ(field == "satisfied_count" ? 1 : 0, sums["satisfied_count"]);
    EXPECT_EQ(field == "tolerated_count" ? 1 : 0, sums["tolerated_count"]);
  }
}

}  // namespace
