/*
 * Runs TaskActiveStatShm against real named shared-memory objects and checks what one side leaves
 * for the other. A test calls processShm by hand for a single cycle, reads or changes the block
 * through Peer as a worker would, and calls process to turn what the cycles took into a
 * CounterPack1 and, with metrics sending on, a TagCountPack kept by FakeHost. A ScopedKey must
 * exist before the configuration that names it, and a Peer opens only after a cycle has run. The
 * host's clock stands still until a test moves it, so elapsed times are exact.
 */
#include "noctild/agent/counter/task_active_stat_shm.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/config/registry.h"
#include "platform/shm/named_mutex.h"
#include "platform/shm/named_object.h"
#include "platform/shm/test_block.h"
#include "platform/shm/test_golden.h"
#include "tessel/lang/pack/tag_count_pack.h"

namespace noctild::counter {
namespace {

namespace shm = platform::shm;
using config::testing::ScopedConfig;
using shm::testing::kDefaultConfig;
using shm::testing::kDefaultConfig1;
using shm::testing::ScopedKey;

// The identity and the clock are atomic and the sent list is locked, because in the loop test the
// task's own thread may call the host while the test thread runs.
class FakeHost final : public ShmTaskHost {
 public:
  int32_t ObjectId() override { return oid; }
  void Send(tessel::pack::PackPtr pack) override {
    std::lock_guard<std::mutex> g(mu);
    sent.push_back(std::move(pack));
  }
  int64_t NowMs() override { return now.load(); }

  // Returns plain pointers to packs that `sent` owns; they stay valid while the host lives, since
  // nothing here removes a pack. A pack of another type shows up as null, so the size counts
  // whatever was sent.
  std::vector<tessel::pack::TagCountPack*> TagPacks() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<tessel::pack::TagCountPack*> out;
    for (auto& p : sent) out.push_back(dynamic_cast<tessel::pack::TagCountPack*>(p.get()));
    return out;
  }

  std::atomic<int32_t> oid{1234};
  std::atomic<int64_t> now{1767776102000};
  std::mutex mu;
  std::vector<tessel::pack::PackPtr> sent;
};

// A configuration for the key, with the log's cool-down off so that every line is seen.
std::string Conf(const ScopedKey& key, const std::string& more = "") {
  return "noctil.shm_key=" + std::to_string(key.key()) + "\nnoctil._log_interval=0\n" + more;
}

// The agent's objects, mapped by the test as a PHP worker would see them.
struct Peer {
  // Uses the plain open calls, not the OpenOrCreate pair of MakeObjects, so a Peer finds what the
  // agent made and makes nothing itself.
  explicit Peer(const ScopedKey& key) {
    shm::ObjectStatus status;
    fd = shm::OpenObject(key.block_name(), shm::kRecordSize, status);
    view = shm::MapObject(fd, shm::kRecordSize);
    mutex = shm::OpenMutex(key.mutex_name(), status);
  }
  ~Peer() {
    shm::UnmapObject(view, shm::kRecordSize);
    shm::CloseMutex(mutex);
    shm::CloseObject(fd);
  }
  // Returns a copy. To change the block, a test edits the copy and writes the whole record back
  // with StoreRecord.
  NoctilShmData Record() const { return shm::LoadRecord(view); }
  int fd = -1;
  void* view = nullptr;
  shm::SharedMutex* mutex = nullptr;
};

// Makes the block and mutex as a previous agent run left them, holding `record`.
void MakeObjects(const ScopedKey& key, const NoctilShmData& record) {
  bool created = false;
  shm::ObjectStatus status;
  int fd = shm::OpenOrCreateObject(key.block_name(), shm::kRecordSize, nullptr, created, status);
  ASSERT_GE(fd, 0);
  void* view = shm::MapObject(fd, shm::kRecordSize);
  shm::StoreRecord(view, record);
  // Unmapping and closing leave the object under its name, which is how the task's first cycle can
  // find it.
  shm::UnmapObject(view, shm::kRecordSize);
  shm::CloseObject(fd);
  shm::CloseMutex(shm::OpenOrCreateMutex(key.mutex_name(), nullptr, created, status));
}

TEST(ShmSwitchWords, AgentDefaultsAndTheSqlNormaliseRule) {
  {
    ScopedConfig cfg;
    const SwitchWords words = ComputeSwitchWords();
    EXPECT_EQ(kDefaultConfig, words.config);
    EXPECT_EQ(kDefaultConfig1, words.config1);
  }
  // The default second word is 0xF83E03, seen as the bytes 03 3e f8 in the first-cycle test.
  // 0xF87E03 differs from it by 0x4000 only, so this key moves one bit there and none in the first
  // word.
  ScopedConfig cfg("noctil.trace_sql_normalize_enabled=false\n");
  EXPECT_EQ(kDefaultConfig, ComputeSwitchWords().config);
  EXPECT_EQ(0xF87E03u, ComputeSwitchWords().config1) << "profile_sql_param_enabled turns on";
}

// Every row of the switch table: its key exists, its default is the table's, and turning the key
// the other way flips exactly its bit.
TEST(ShmSwitchWords, EachKeyFlipsExactlyItsBit) {
  for (const shm::ShmSwitch& s : shm::kShmSwitches) {
    SCOPED_TRACE(s.agent_key);
    const config::KeyRow* row = config::FindKey(s.agent_key);
    ASSERT_NE(row, nullptr);
    ASSERT_NE(row->switch_value, nullptr) << "a flag";
    ScopedConfig cfg(std::string("noctil.") + s.agent_key + "=" +
                     (s.agent_default ? "false" : "true") + "\n");
    const SwitchWords words = ComputeSwitchWords();
    // The one is 64 bits wide so that bits from 32 up can be shifted to; a plain int could not
    // hold them.
    const uint64_t mask = uint64_t{1} << s.bit;
    // XOR with 0 leaves the default as it is, so the word that the row does not name must stay
    // unchanged too.
    EXPECT_EQ(kDefaultConfig ^ (s.word == shm::CONFIG ? mask : 0), words.config);
    EXPECT_EQ(kDefaultConfig1 ^ (s.word == shm::CONFIG1 ? mask : 0), words.config1);
  }
}

TEST(TaskActiveStatShm, FirstCycleCreatesBothObjectsAndWritesTheAgentsWords) {
  ScopedKey key;
  ScopedConfig cfg(Conf(key, "noctil.active_stat_log_enabled=true\n"));
  FakeHost host;
  TaskActiveStatShm task(host);
  task.processShm();

  for (const std::string& path : {key.block_path(), key.mutex_path()}) {
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
    // The mask drops the file-type bits, leaving the permissions: owner and group may read and
    // write, others have no access.
    EXPECT_EQ(0660u, st.st_mode & 0777) << path;
  }
  Peer peer(key);
  ASSERT_NE(peer.view, nullptr);
  ASSERT_NE(peer.mutex, nullptr);
  // What `xxd -s 72 -l 16` shows of the block: 9fc0 feff fff7 7c10 033e f800 0000 0000.
  const std::array<uint8_t, 16> words = {0x9f, 0xc0, 0xfe, 0xff, 0xff, 0xf7, 0x7c, 0x10,
                                         0x03, 0x3e, 0xf8, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(0, std::memcmp(static_cast<const uint8_t*>(peer.view) + 72, words.data(), 16));
  NoctilShmData d = peer.Record();
  EXPECT_EQ(static_cast<uint64_t>(host.now.load()), d.CurrentTime);
  EXPECT_EQ(1234, d.Oid);
  EXPECT_EQ(1u, cfg.log().Count("NC392-09")) << "the mutex was created";
  EXPECT_EQ(0u, cfg.log().Count("NC392-04"));
  EXPECT_EQ(1u, cfg.log().Count("NC394")) << "the words changed from nothing";

  // The time and the Oid are written in every cycle, while NC394 appears only when the words
  // differ from the last ones.
  host.now += 200;
  host.oid = 99;
  task.processShm();
  d = peer.Record();
  EXPECT_EQ(static_cast<uint64_t>(host.now.load()), d.CurrentTime);
  EXPECT_EQ(99, d.Oid);
  EXPECT_EQ(1u, cfg.log().Count("NC392-09")) << "created once";
  EXPECT_EQ(1u, cfg.log().Count("NC394")) << "words unchanged";

  cfg.Set("noctil.trace_user_using_ip", "true");
  task.processShm();
  // The lowest byte of the default word is 0x9f, where bit 5 is clear; setting it gives 0xbf. The
  // same task picks the new value up, so the configuration is read again at each cycle.
  EXPECT_EQ(kDefaultConfig | (uint64_t{1} << 5), peer.Record().Config);
  EXPECT_EQ(2u, cfg.log().Count("NC394"));
}

// A block that a previous agent left: the cycle reads the levels and the counters, keeps the
// levels, clears the counters, and the counter task reports both.
TEST(TaskActiveStatShm, CycleTakesTheCountersAndKeepsTheLevels) {
  ScopedKey key;
  // The objects must be in place before the first cycle, so that it takes over an existing record
  // and does not start from an empty one.
  MakeObjects(key, shm::testing::GoldenRecord());
  ScopedConfig cfg(
      Conf(key, "noctil.active_stat_log_enabled=true\nnoctil.shm_send_metrics_enabled=true\n"));
  FakeHost host;
  TaskActiveStatShm task(host);
  task.processShm();
  EXPECT_EQ(1u, cfg.log().Count("NC392-05"));
  EXPECT_EQ(1u, cfg.log().Count("NC392-07"));
  EXPECT_TRUE(
      cfg.log().Contains("tps_count=7, satisfied=5, tolerated=1, req_count=9, "
                         "resp_sum=12345, basetime_count=2, ignoretime_count=3, "
                         "ignore_resp_sum=99"));

  Peer peer(key);
  const NoctilShmData d = peer.Record();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(i + 1, d.ActiveStat[i]);
  EXPECT_EQ(15u, d.CurrentCount);
  // The golden counters add up to 7 + 5 + 1 + 9 + 2 + 3 = 27, so any one of them left uncleared
  // makes this sum nonzero.
  EXPECT_EQ(0u, d.TpsCount + d.SatisfiedCount + d.ToleratedCount + d.ReqCount + d.BasetimeCount +
                    d.IgnoreCount);
  EXPECT_EQ(0u, d.RespSum + d.IgnoreRespSum);
  EXPECT_EQ(1234, d.Oid);

  auto pack = tessel::pack::NewCounterPack1();
  pack->header.Pcode = 77;
  pack->header.Oid = 1234;
  pack->header.Okind = 5;
  pack->header.Onode = 6;
  pack->header.Time = 1767776100000;
  task.process(*pack);
  // The block holds 1, 2, 3, 4, 5; the pack swaps the second and third slots, so block slot 1
  // lands in pack slot 2 and the reverse.
  EXPECT_EQ((std::vector<int16_t>{1, 3, 2, 4, 5}), pack->ActiveStat) << "SQL before HTTP client";

  const auto tags = host.TagPacks();
  ASSERT_EQ(1u, tags.size());
  const tessel::pack::TagCountPack& tag = *tags[0];
  EXPECT_EQ("php_shm", tag.Category);
  EXPECT_EQ(77, tag.header.Pcode);
  EXPECT_EQ(1234, tag.header.Oid);
  EXPECT_EQ(5, tag.header.Okind);
  EXPECT_EQ(6, tag.header.Onode);
  // The tag pack takes its time from the counter pack's header, not from the host's clock, which
  // stands 2000 ms later.
  EXPECT_EQ(1767776100000, tag.header.Time);
  const std::pair<const char*, int64_t> fields[] = {
      {"tps_count", 7},    {"satisfied_count", 5}, {"tolerated_count", 1},  {"req_count", 9},
      {"resp_sum", 12345}, {"basetime_count", 2},  {"ignoretime_count", 3}, {"ignore_resp_sum", 99},
  };
  // The loop below finds missing or wrong fields only; the size check is what catches an extra
  // one.
  EXPECT_EQ(std::size(fields), tag.Size());
  for (const auto& [name, value] : fields) EXPECT_EQ(value, tag.GetLong(name)) << name;

  // No cycle runs between the two calls, so there is nothing new to report. A pack is still sent,
  // with zero totals.
  task.process(*pack);
  ASSERT_EQ(2u, host.TagPacks().size());
  EXPECT_EQ(0, host.TagPacks()[1]->GetLong("tps_count")) << "the period's totals were taken";
}

TEST(TaskActiveStatShm, ResetCycleZeroesTheRecordButTheAgentsFields) {
  ScopedKey key;
  MakeObjects(key, shm::testing::GoldenRecord());
  // A zero here turns off the reset that compares the levels with the live transactions, leaving
  // the hourly one as the only cause.
  ScopedConfig cfg(Conf(key, "noctil.active_stat_reset_interval_atc=0\n"));
  FakeHost host;
  TaskActiveStatShm task(host);
  task.processShm();
  auto pack = tessel::pack::NewCounterPack1();
  task.process(*pack);  // the first decision only starts the clock
  host.now += 3600 * 1000;
  task.process(*pack);  // an hour later: reset
  // This cycle writes the agent's own fields again, which is why the expected record holds the
  // moved clock, both words and the Oid.
  task.processShm();
  Peer peer(key);
  NoctilShmData expected{};
  expected.CurrentTime = static_cast<uint64_t>(host.now.load());
  expected.Config = kDefaultConfig;
  expected.Config1 = kDefaultConfig1;
  expected.Oid = 1234;
  const NoctilShmData d = peer.Record();
  // Comparing raw bytes covers the whole record, including parts that no named check would reach.
  EXPECT_EQ(0, std::memcmp(&expected, &d, sizeof(d)));
  // With the clock still counting from the first decision, an hour would have passed and the
  // answer would be true; false shows that the interval began anew.
  EXPECT_FALSE(task.isReset(0, 0)) << "the reset time was taken at the reset";
}

TEST(TaskActiveStatShm, WithActiveStatsOffEveryCycleClearsTheWholeRecord) {
  ScopedKey key;
  MakeObjects(key, shm::testing::GoldenRecord());
  ScopedConfig cfg(Conf(key, "noctil.active_stat_enabled=false\n"));
  FakeHost host;
  TaskActiveStatShm task(host);
  task.processShm();
  Peer peer(key);
  NoctilShmData d = peer.Record();
  EXPECT_EQ(0, d.ActiveStat[0]);
  EXPECT_EQ(0u, d.CurrentCount);
  EXPECT_EQ(0u, d.TpsCount);
  // Clearing bit 15 turns the low bytes 0xC09F into 0x409F. The words are still written although
  // the rest of the record is wiped.
  EXPECT_EQ(kDefaultConfig & ~(uint64_t{1} << 15), d.Config) << "active_stat_enabled is bit 15";

  auto pack = tessel::pack::NewCounterPack1();
  task.process(*pack);
  EXPECT_EQ((std::vector<int16_t>{0, 0, 0, 0, 0}), pack->ActiveStat) << "as the pack was built";
}

TEST(TaskActiveStatShm, SwitchedOffCyclesTouchNothing) {
  struct Case {
    const char* conf;
    const char* code;
  } cases[] = {
      {"noctil.shm_enabled=false\n", "NC392-02"},
      {"noctil._counter_enabled_act_stat=false\n", "NC392-01"},
      {"noctil.enabled=false\n", "NC392-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    ScopedKey key;
    ScopedConfig cfg(Conf(key, std::string(c.conf) + "noctil._counter_log_enabled=true\n"));
    FakeHost host;
    TaskActiveStatShm task(host);
    task.processShm();
    auto pack = tessel::pack::NewCounterPack1();
    // A new pack already holds five zeros, so it is emptied first; otherwise a task that filled in
    // zeros would go unnoticed.
    pack->ActiveStat.clear();
    task.process(*pack);
    EXPECT_TRUE(pack->ActiveStat.empty());
    // One cycle and one process call give two lines, so both entry points check the switch.
    EXPECT_EQ(2u, cfg.log().Count(c.code));
    struct stat st;
    EXPECT_NE(0, stat(key.block_path().c_str(), &st));
  }
}

// Objects that someone else put under the names are refused, left alone and tried again at the
// next cycle; once they are gone the agent makes its own.
TEST(TaskActiveStatShm, RefusesForeignObjectsAndRetries) {
  struct Case {
    const char* what;
    bool mutex;  // the mutex object is the bad one, else the block
    off_t size;
    mode_t mode;
    bool foreign;
    const char* reason;
  };
  // Each row spoils one property and keeps the others acceptable, so the logged reason can only
  // come from that property.
  const Case cases[] = {
      {"short block", false, 100, 0660, false, "object too short"},
      {"world-writable block", false, 136, 0666, false, "writable by others"},
      {"foreign block", false, 136, 0660, true, "owned by another user"},
      {"foreign mutex", true, 136, 0660, true, "owned by another user"},
      {"short mutex", true, 8, 0660, false, "object too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedKey key;
    const std::string path = c.mutex ? key.mutex_path() : key.block_path();
    // O_EXCL fails if the name is already taken, so the test cannot mistake a leftover object for
    // the one it prepares.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, c.size));
    // The mode given to open is cut by the umask, but fchmod's is not. With a umask of 022, 0666
    // would become 0644 and the world-writable row would test nothing.
    ASSERT_EQ(0, fchmod(fd, c.mode));
    if (c.foreign) {
      // Giving a file to another user needs root rights, so the foreign rows pass only when the
      // test has them. The group id of -1 leaves the group unchanged.
      ASSERT_EQ(0, fchown(fd, getpwnam("nobody")->pw_uid, static_cast<gid_t>(-1)));
    }
    close(fd);
    ScopedConfig cfg(Conf(key));
    FakeHost host;
    TaskActiveStatShm task(host);
    task.processShm();
    // The second cycle must log the refusal again, which shows that a failed start is tried anew.
    // Conf has turned the log's cool-down off, so both lines are seen.
    task.processShm();
    const auto lines = cfg.log().WithCode("NC392-04");
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(std::string("SHM init failed:/NOCTIL_")))
        << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(c.reason)) << lines[0];
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(c.size, st.st_size) << "left as it was";

    // Unlinking frees the name. The same task then succeeds without being rebuilt, and the failure
    // count stays at 2.
    unlink(path.c_str());
    task.processShm();
    EXPECT_EQ(2u, cfg.log().Count("NC392-04"));
    Peer peer(key);
    ASSERT_NE(peer.view, nullptr);
    EXPECT_EQ(kDefaultConfig, peer.Record().Config);
  }
}

TEST(TaskActiveStatShm, UnknownAccessAccountCreatesNothing) {
  ScopedKey key;
  ScopedConfig cfg(Conf(key, "noctil.shm_access_account=no-such-account-noctil\n"));
  FakeHost host;
  TaskActiveStatShm task(host);
  // An account that cannot be resolved fails the whole start; the task does not go on with default
  // access.
  task.processShm();
  EXPECT_TRUE(cfg.log().Contains(
      "SHM init failed:Failed to create security attributes: unknown access account"));
  struct stat st;
  EXPECT_NE(0, stat(key.block_path().c_str(), &st));
}

// A cycle that finds the mutex held changes nothing; the counters wait in the record and arrive
// whole with the next cycle.
TEST(TaskActiveStatShm, HeldMutexSkipsTheCycleAndTheCountersArriveWholeLater) {
  ScopedKey key;
  ScopedConfig cfg(
      Conf(key, "noctil.active_stat_log_enabled=true\nnoctil.shm_send_metrics_enabled=true\n"));
  FakeHost host;
  TaskActiveStatShm task(host);
  task.processShm();
  Peer peer(key);
  int error_number = 0;
  // The lock is taken in the same thread that runs the cycle, so the test relies on the mutex
  // refusing its holder a second time.
  ASSERT_EQ(shm::LockResult::kObtained, shm::TryLock(peer.mutex, error_number));
  NoctilShmData d = peer.Record();
  d.TpsCount = 3;
  d.ReqCount = 4;
  d.RespSum = 300;
  shm::StoreRecord(peer.view, d);
  // With the clock moved, even a cycle that wrote nothing but the current time would make the byte
  // comparison below fail.
  host.now += 200;
  task.processShm();
  EXPECT_EQ(1u, cfg.log().Count("NC398-02"));
  const NoctilShmData during = peer.Record();
  EXPECT_EQ(0, std::memcmp(&d, &during, sizeof(d)));
  shm::Unlock(peer.mutex);

  task.processShm();
  auto pack = tessel::pack::NewCounterPack1();
  task.process(*pack);
  ASSERT_EQ(1u, host.TagPacks().size());
  EXPECT_EQ(3, host.TagPacks()[0]->GetLong("tps_count"));
  EXPECT_EQ(4, host.TagPacks()[0]->GetLong("req_count"));
  EXPECT_EQ(300, host.TagPacks()[0]->GetLong("resp_sum"));
}

TEST(TaskActiveStatShm, HolderKilledInsideTheMutexIsRecoveredByTheNextCycle) {
  ScopedKey key;
  ScopedConfig cfg(Conf(key, "noctil.active_stat_log_enabled=true\n"));
  FakeHost host;
  TaskActiveStatShm task(host);
  task.processShm();
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  // The child locks and then reports through the pipe, so the parent kills it only once the mutex
  // is surely held. Killing it earlier would test an ordinary free mutex.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    shm::ObjectStatus status;
    shm::SharedMutex* m = shm::OpenMutex(key.mutex_name(), status);
    int e = 0;
    const char held = m != nullptr && shm::Held(shm::TryLock(m, e)) ? 'y' : 'n';
    (void)!write(ready[1], &held, 1);
    // Keeps the child alive with the lock until SIGKILL, which cannot be caught, so no unlocking
    // code runs. Should pause return, _exit skips the exit handlers copied from the parent.
    pause();
    _exit(0);
  }
  char held = 0;
  ASSERT_EQ(1, read(ready[0], &held, 1));
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ('y', held);
  kill(child, SIGKILL);
  // Waits until the child is really gone; before that, the cycle could still find a living holder
  // and skip.
  waitpid(child, nullptr, 0);
  host.now += 200;
  task.processShm();
  EXPECT_EQ(1u, cfg.log().Count("NC398-04"));
  Peer peer(key);
  // The new time shows that the cycle did its work after recovering the mutex and did not merely
  // note the dead holder.
  EXPECT_EQ(static_cast<uint64_t>(host.now.load()), peer.Record().CurrentTime);
  int error_number = 0;
  // Expects kObtained exactly, not just a result that Held accepts, so the recovery must have left
  // the mutex in its normal state.
  EXPECT_EQ(shm::LockResult::kObtained, shm::TryLock(peer.mutex, error_number)) << "released";
  shm::Unlock(peer.mutex);
}

TEST(TaskActiveStatShm, IsResetDecisions) {
  struct Case {
    const char* conf;
    int64_t after_s;  // time since the first call
    int32_t active;
    int64_t stat;
    bool reset;
  };
  // From 100 active transactions on, the max is the limit plus the limit times rate / 100 in whole
  // numbers. A rate of 250 with 200 active gives 200 + 200 * 2 = 600, so 599 stays and 601 resets.
  // A rate of 0 turns this comparison off.
  const Case cases[] = {
      {"", 1800, 60, 130, true},    // max 50 below 100 active transactions
      {"", 1800, 60, 50, false},    // at the max
      {"", 1800, 99, 51, true},     // still below 100: max 50
      {"", 1800, 100, 151, false},  // from 100 on: limit 100, max 200
      {"", 1800, 200, 390, false},  // limit 200, max 400
      {"", 1800, 200, 401, true},   // above it
      {"", 1800, 0, 0, true},       // no live transaction at all
      {"", 1799, 0, 500, false},    // before the interval
      {"", 3600, 200, 390, true},   // the hourly reset
      {"noctil.active_stat_reset_interval_atc=0\n", 3600, 5, 0, true},
      {"noctil.active_stat_reset_interval_atc=0\n", 3599, 0, 900, false},
      {"noctil.active_stat_reset_rate_atc=0\n", 1800, 60, 130, false},
      {"noctil.active_stat_reset_rate_atc=250\n", 1800, 200, 599, false},  // 250 / 100 = 2
      {"noctil.active_stat_reset_rate_atc=250\n", 1800, 200, 601, true},
      {"noctil.active_stat_reset_interval=0\nnoctil.active_stat_reset_interval_atc=0\n", 86400, 0,
       1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.conf) + " after " + std::to_string(c.after_s) + " s, " +
                 std::to_string(c.active) + "/" + std::to_string(c.stat));
    // No key is set up because isReset is called directly and no cycle runs.
    ScopedConfig cfg(std::string(c.conf) + "noctil.active_stat_log_enabled=true\n");
    FakeHost host;
    TaskActiveStatShm task(host);
    EXPECT_FALSE(task.isReset(c.active, c.stat)) << "the first call starts the clock";
    EXPECT_TRUE(cfg.log().Has("NC393-11"));
    host.now += c.after_s * 1000;
    EXPECT_EQ(c.reset, task.isReset(c.active, c.stat));
  }
}

// Service figures from the extension's counters: the first period after start reports none; a
// later five-second period with 40 ended and 50 started requests reports them whatever the number
// of cycles in between.
TEST(TaskActiveStatShm, TxCounterReportsTheServiceFiguresFromTheSecondPeriod) {
  ScopedKey key;
  ScopedConfig cfg(Conf(key, "noctil.shm_tx_counter_enabled=true\n"));
  FakeHost host;
  TaskActiveStatShm task(host);
  task.processShm();
  Peer peer(key);
  // Plays a worker that finishes and starts requests, then runs one cycle. `satisfied` must not
  // exceed `ended`, as the unsigned difference would wrap. No lock is taken because the cycles run
  // in this same thread.
  auto add = [&](uint32_t ended, uint32_t started, uint64_t resp_sum, uint32_t satisfied) {
    NoctilShmData d = peer.Record();
    d.TpsCount += ended;
    d.ReqCount += started;
    d.RespSum += resp_sum;
    d.SatisfiedCount += satisfied;
    d.ToleratedCount += ended - satisfied;
    shm::StoreRecord(peer.view, d);
    task.processShm();
  };
  NoctilShmData levels = peer.Record();
  for (int i = 0; i < 5; ++i) levels.ActiveStat[i] = i + 1;
  shm::StoreRecord(peer.view, levels);

  add(7, 7, 700, 7);
  auto first = tessel::pack::NewCounterPack1();
  first->Duration = 5;
  first->header.Time = 1767776100000;
  task.process(*first);
  EXPECT_EQ((std::vector<int16_t>{1, 3, 2, 4, 5}), first->ActiveStat);
  EXPECT_EQ(0, first->ServiceCount);
  EXPECT_EQ(0.0f, first->ArrivalRate);

  // Twenty rounds of 2 ended and 2 started, then five of 2 started only, give 40 ended, 50
  // started, 20 satisfied, 20 tolerated and a response sum of 20 * 246 = 4920.
  for (int cycle = 0; cycle < 25; ++cycle) {
    if (cycle < 20) {
      add(2, 2, 2 * 123, 1);
    } else {
      add(0, 2, 0, 0);
    }
  }
  auto second = tessel::pack::NewCounterPack1();
  second->Duration = 5;
  second->header.Time = 1767776105000;
  task.process(*second);
  EXPECT_EQ(40, second->ServiceCount);
  EXPECT_EQ(40 * 123, second->ServiceTime);
  EXPECT_EQ(20, second->ApdexSatisfied);
  EXPECT_EQ(20, second->ApdexTolerated);
  EXPECT_EQ(40, second->ApdexTotal);
  // Over 5 s, 50 started requests make 10 per second and 40 ended ones make 8; the mean response
  // time is 4920 / 40 = 123.
  EXPECT_FLOAT_EQ(10.0f, second->ArrivalRate);
  EXPECT_FLOAT_EQ(8.0f, second->Tps);
  EXPECT_EQ(123, second->RespTime);

  // A quiet period: no service figures beyond the count, and the 30-s means take it in.
  auto third = tessel::pack::NewCounterPack1();
  third->Duration = 5;
  third->header.Time = 1767776110000;
  // A marker value that no measurement yields, so that a task writing 0 for the quiet period would
  // be noticed.
  third->ServiceTime = -1;
  task.process(*third);
  EXPECT_EQ(0, third->ServiceCount);
  EXPECT_EQ(-1, third->ServiceTime) << "left to the transaction task";
  // The mean covers the two reporting periods: (8 + 0) / 2 = 4, and (123 + 0) / 2 gives 61 in
  // whole numbers. The first period is left out; with it, the rate would be 8 / 3.
  EXPECT_FLOAT_EQ(4.0f, third->Tps);
  EXPECT_EQ(61, third->RespTime);
}

TEST(TaskActiveStatShm, LevelsEnterThePackSaturated) {
  ScopedKey key;
  ScopedConfig cfg(Conf(key, "noctil.active_stat_log_enabled=true\n"));
  FakeHost host;
  TaskActiveStatShm task(host);
  task.processShm();
  Peer peer(key);
  NoctilShmData d = peer.Record();
  // The values lie outside int16_t on both sides. Plain truncation would turn 40000 into -25536
  // and 2^40 into 0; instead large values stop at 32767 and negative ones become 0.
  d.ActiveStat[0] = 40000;
  d.ActiveStat[1] = -3;
  d.ActiveStat[2] = int64_t{1} << 40;
  d.ActiveStat[3] = 32767;
  d.ActiveStat[4] = 0;
  shm::StoreRecord(peer.view, d);
  // A cycle has to read the levels from the block before process can put them into the pack.
  task.processShm();
  auto pack = tessel::pack::NewCounterPack1();
  pack->ActSvcCount = 1000000;
  task.process(*pack);
  EXPECT_EQ((std::vector<int16_t>{32767, 32767, 0, 32767, 0}), pack->ActiveStat);
}

TEST(TaskActiveStatShm, LoopIntervalBelowOneMeansTheDefault) {
  // Zero and negative values fall back to 200, while 50 is used as given, so small positive
  // intervals are not raised.
  const std::pair<const char*, int32_t> cases[] = {
      {"", 200},
      {"noctil.ext.active_stack_shm_time_interval=0\n", 200},
      {"noctil.ext.active_stack_shm_time_interval=-5\n", 200},
      {"noctil.ext.active_stack_shm_time_interval=50\n", 50}};
  for (const auto& [conf, interval] : cases) {
    ScopedConfig cfg(conf);
    EXPECT_EQ(interval, TaskActiveStatShm::LoopIntervalMs()) << conf;
  }
}

// The loop writes the block on its own thread and ends at once when closed, even in a long wait.
TEST(TaskActiveStatShm, LoopRunsUntilClosed) {
  ScopedKey key;
  // An interval of 600000 ms is ten minutes, so Close must interrupt the wait; sleeping it out
  // would break the 5 s limit below.
  ScopedConfig cfg(Conf(key,
                        "noctil.active_stat_log_enabled=true\n"
                        "noctil.ext.active_stack_shm_time_interval=600000\n"));
  FakeHost host;
  auto task = NewTaskActiveStatShm(host);
  struct stat st;
  // Polls for at most 500 * 10 ms = 5 s until the loop's thread has made the mutex, so that Close
  // does not come before the first cycle.
  for (int i = 0; i < 500 && stat(key.mutex_path().c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto start = std::chrono::steady_clock::now();
  task->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(1u, cfg.log().Count("NC392-11"));
  Peer peer(key);
  ASSERT_NE(peer.view, nullptr);
  EXPECT_EQ(kDefaultConfig, peer.Record().Config);
  // Destroying a task that is already closed must not log the closing again.
  task.reset();
  EXPECT_EQ(1u, cfg.log().Count("NC392-11")) << "closed once";
  EXPECT_EQ(0, stat(key.block_path().c_str(), &st)) << "the objects stay for the workers";
}

}  // namespace
}  // namespace noctild::counter
