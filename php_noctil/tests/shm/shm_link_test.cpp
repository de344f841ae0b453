// The extension inside the real interpreter against a block that the test creates as the agent
// would: the switch words it applies, the counts it keeps, and the blocks it refuses.
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "php_noctil/tests/child_process.h"
#include "php_noctil/tests/fpm_pool.h"
#include "php_noctil/tests/temp_script.h"
#include "platform/shm/named_mutex.h"
#include "platform/shm/named_object.h"
#include "platform/shm/shm_data.h"
#include "platform/shm/test_block.h"
#include "platform/shm/test_golden.h"

namespace {

namespace shm = platform::shm;
using php_noctil::testing::ChildProcess;
using shm::testing::kDefaultConfig;
using shm::testing::kDefaultConfig1;
using shm::testing::ScopedKey;
using Settings = std::map<std::string, std::string>;

// The agent's side, as far as these tests need it: both objects created, the record mapped.
class TestBlock {
 public:
  explicit TestBlock(const ScopedKey& key, bool with_mutex = true) {
    bool created = false;
    shm::ObjectStatus status;
    fd_ = shm::OpenOrCreateObject(key.block_name(), shm::kRecordSize, nullptr, created, status);
    view_ = shm::MapObject(fd_, shm::kRecordSize);
    if (with_mutex) mutex_ = shm::OpenOrCreateMutex(key.mutex_name(), nullptr, created, status);
  }
  ~TestBlock() {
    shm::UnmapObject(view_, shm::kRecordSize);
    shm::CloseMutex(mutex_);
    shm::CloseObject(fd_);
  }
  bool ok() const { return view_ != nullptr; }

  void SetWords(uint64_t config, uint64_t config1, int32_t oid = 0) {
    NoctilShmData d = Record();
    d.Config = config;
    d.Config1 = config1;
    d.Oid = oid;
    shm::StoreRecord(view_, d);
  }
  NoctilShmData Record() const { return shm::LoadRecord(view_); }
  void* view() const { return view_; }
  shm::SharedMutex* mutex() const { return mutex_; }

 private:
  int fd_ = -1;
  void* view_ = nullptr;
  shm::SharedMutex* mutex_ = nullptr;
};

std::string WriteScript(const std::string& name, const std::string& body) {
  return php_noctil::testing::WriteTempScript("shm_" + name, body);
}

std::vector<std::string> PhpArgs(const std::string& program, const ScopedKey& key,
                                 const std::vector<std::string>& ini, const std::string& script) {
  std::vector<std::string> argv{program, "-n",
                                "-d",    std::string("extension=") + NOCTIL_PROBE_EXTENSION,
                                "-d",    "noctil.net_udp_port=9",
                                "-d",    "noctil.shm_key=" + std::to_string(key.key())};
  if (program.find("cgi") != std::string::npos) argv.push_back("-q");
  for (const std::string& setting : ini) {
    argv.push_back("-d");
    argv.push_back(setting);
  }
  argv.push_back(script);
  return argv;
}

// Prints every setting and the block state as key=value lines.
const std::string& SettingsScript() {
  static const std::string path = WriteScript("settings", R"(
foreach (noctil_probe_settings() as $k => $v) echo $k, '=', var_export($v, true), "\n";
foreach (noctil_probe_shm() as $k => $v) echo 'shm.', $k, '=', var_export($v, true), "\n";
)");
  return path;
}

Settings Parse(const std::string& output) {
  Settings out;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

Settings RunSettings(const ScopedKey& key, const std::vector<std::string>& ini = {}) {
  ChildProcess php(PhpArgs(NOCTIL_PHP, key, ini, SettingsScript()));
  php.Finish();
  EXPECT_TRUE(php.ExitedCleanly()) << php.output();
  return Parse(php.output());
}

std::string Flag(bool on) {
  return on ? "true" : "false";
}

// The settings as the switch words would set them, for comparing with a run.
Settings FromWords(uint64_t config, uint64_t config1) {
  Settings out;
  for (const shm::ShmSwitch& s : shm::kShmSwitches) {
    if (s.setting == nullptr) continue;
    const uint64_t word = s.word == shm::CONFIG ? config : config1;
    out[std::string("noctil.") + s.setting] = Flag(((word >> s.bit) & 1) != 0);
  }
  return out;
}

void ExpectSwitchSettings(const Settings& expected, const Settings& run) {
  for (const auto& [name, value] : expected) EXPECT_EQ(value, run.at(name)) << name;
}

TEST(ShmLink, WithoutABlockRequestsRunOnTheirIniValues) {
  ScopedKey key;
  const Settings run = RunSettings(key);
  EXPECT_EQ("true", run.at("noctil.trace_user_using_ip"));
  EXPECT_EQ("true", run.at("noctil.profile_file_return_enabled"));
  EXPECT_EQ("false", run.at("noctil.ext.active_stack_clock_enabled"));
  EXPECT_EQ("false", run.at("shm.mapping"));
  EXPECT_EQ("false", run.at("shm.view"));
  EXPECT_EQ("0", run.at("shm.oid"));
  struct stat st;
  EXPECT_NE(0, stat(key.block_path().c_str(), &st)) << "the extension creates nothing";
  EXPECT_NE(0, stat(key.mutex_path().c_str(), &st));
}

TEST(ShmLink, AgentDefaultWordsOverrideTheIniValuesAndGiveTheObjectId) {
  ScopedKey key;
  TestBlock block(key);
  ASSERT_TRUE(block.ok());
  block.SetWords(kDefaultConfig, kDefaultConfig1, 4711);
  const Settings run = RunSettings(key, {"noctil.trace_user_using_ip=1"});
  ExpectSwitchSettings(FromWords(kDefaultConfig, kDefaultConfig1), run);
  EXPECT_EQ("false", run.at("noctil.trace_user_using_ip"));
  EXPECT_EQ("true", run.at("noctil.ext.active_stack_clock_enabled"));
  EXPECT_EQ("4711", run.at("shm.oid"));
  EXPECT_EQ("true", run.at("shm.view"));
  EXPECT_EQ("true", run.at("shm.mutex"));
  EXPECT_EQ("0", run.at("shm.active_state")) << "counted in slot 0 from the start";

  ScopedKey other;
  EXPECT_EQ("false", RunSettings(other).at("shm.mapping")) << "another key meets no block";
}

// A block holding the fixture record: the interpreter reads its object id and words at their
// offsets, and its request changes exactly the bytes of the fields it counts.
TEST(ShmLink, ReadsAndWritesTheRecordAtItsByteOffsets) {
  ScopedKey key;
  TestBlock block(key);
  ASSERT_TRUE(block.ok());
  shm::StoreRecord(block.view(), shm::testing::GoldenRecord());
  const Settings run = RunSettings(key);
  EXPECT_EQ("-2", run.at("shm.oid"));
  ExpectSwitchSettings(FromWords(kDefaultConfig, kDefaultConfig1), run);

  const NoctilShmData after = block.Record();
  std::array<uint8_t, 136> bytes;
  std::memcpy(bytes.data(), &after, bytes.size());
  std::array<uint8_t, 136> expected = shm::testing::kGoldenBytes;
  expected[96] = 8;    // TpsCount 7 + 1
  expected[100] = 6;   // SatisfiedCount 5 + 1
  expected[108] = 10;  // ReqCount 9 + 1
  const uint64_t resp_sum = after.RespSum;
  EXPECT_GE(resp_sum, 12345u);
  EXPECT_LT(resp_sum, 12345u + 1000u);
  std::memcpy(expected.data() + 112, &resp_sum, 8);
  EXPECT_EQ(expected, bytes) << "levels back where they were, nothing else touched";
}

// Each of the 79 bits, flipped alone from the agent's defaults, flips exactly its own setting.
TEST(ShmLink, EachSwitchBitSetsExactlyItsSetting) {
  ScopedKey key;
  TestBlock block(key);
  ASSERT_TRUE(block.ok());
  block.SetWords(kDefaultConfig, kDefaultConfig1);
  const Settings base = RunSettings(key);
  int flipped = 0;
  for (const shm::ShmSwitch& s : shm::kShmSwitches) {
    if (s.setting == nullptr) continue;
    const uint64_t mask = uint64_t{1} << s.bit;
    block.SetWords(kDefaultConfig ^ (s.word == shm::CONFIG ? mask : 0),
                   kDefaultConfig1 ^ (s.word == shm::CONFIG1 ? mask : 0));
    const Settings run = RunSettings(key);
    const std::string name = std::string("noctil.") + s.setting;
    for (const auto& [setting, value] : base) {
      if (setting.rfind("noctil.", 0) != 0) continue;
      if (setting == name) {
        EXPECT_NE(value, run.at(setting)) << "bit " << int(s.bit) << " leaves " << setting;
      } else {
        EXPECT_EQ(value, run.at(setting)) << "bit " << int(s.bit) << " changes " << setting;
      }
    }
    ++flipped;
  }
  EXPECT_EQ(79, flipped);
}

TEST(ShmLink, OnlyAWordWithItsValidBitIsApplied) {
  ScopedKey key;
  TestBlock block(key);
  ASSERT_TRUE(block.ok());
  const Settings ini = RunSettings(key);  // a zero-filled block: both words invalid
  block.SetWords(~uint64_t{1} & ~uint64_t{2}, shm::kValidMark);
  const Settings run = RunSettings(key);
  for (const shm::ShmSwitch& s : shm::kShmSwitches) {
    if (s.setting == nullptr) continue;
    const std::string name = std::string("noctil.") + s.setting;
    if (s.word == shm::CONFIG) {
      EXPECT_EQ(ini.at(name), run.at(name)) << name << " kept its INI value";
    } else {
      EXPECT_EQ("false", run.at(name)) << name << " set from Config1";
    }
  }
}

// While a request sleeps it is counted as running in PHP code; its end counts it as finished.
TEST(ShmLink, RunningRequestIsCountedThenFinishedWithItsTime) {
  ScopedKey key;
  TestBlock block(key);
  ASSERT_TRUE(block.ok());
  block.SetWords(kDefaultConfig, kDefaultConfig1);
  const std::string script = WriteScript("sleep", "usleep(500000); echo 'done';");
  ChildProcess php(PhpArgs(NOCTIL_PHP, key, {}, script));
  ASSERT_TRUE(php.started());
  NoctilShmData running{};
  for (int i = 0; i < 400 && running.CurrentCount == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    running = block.Record();
  }
  php.Finish();
  ASSERT_TRUE(php.ExitedCleanly()) << php.output();
  EXPECT_EQ("done", php.output());
  EXPECT_EQ(1, running.ActiveStat[0]);
  EXPECT_EQ(1u, running.CurrentCount);
  EXPECT_EQ(1u, running.ReqCount);
  EXPECT_EQ(0u, running.TpsCount);

  const NoctilShmData done = block.Record();
  for (int64_t level : done.ActiveStat) EXPECT_EQ(0, level);
  EXPECT_EQ(0u, done.CurrentCount);
  EXPECT_EQ(1u, done.ReqCount);
  EXPECT_EQ(1u, done.TpsCount);
  EXPECT_EQ(1u, done.SatisfiedCount);
  EXPECT_GE(done.RespSum, 500u);
  EXPECT_LT(done.RespSum, 1500u);
  EXPECT_EQ(kDefaultConfig, done.Config) << "the agent's words are written back unchanged";
}

// The block turns the extension off at a request's start, after that start was counted: the
// request's end still takes it out of its slot, so no level is left behind.
TEST(ShmLink, RequestDisabledByTheBlockAtItsStartLeavesNoLevelBehind) {
  ScopedKey key;
  TestBlock block(key);
  ASSERT_TRUE(block.ok());
  block.SetWords(kDefaultConfig & ~uint64_t{2}, kDefaultConfig1);
  ChildProcess php(PhpArgs(NOCTIL_PHP, key, {}, WriteScript("disabled", "echo 'ran';")));
  php.Finish();
  ASSERT_TRUE(php.ExitedCleanly()) << php.output();
  EXPECT_EQ("ran", php.output());
  const NoctilShmData d = block.Record();
  EXPECT_EQ(1u, d.ReqCount);
  EXPECT_EQ(0u, d.CurrentCount);
  EXPECT_EQ(0, d.ActiveStat[0]);
  EXPECT_EQ(1u, d.TpsCount);
}

// The response-time classes follow noctil.apdex_time; the writer's decisions add their counts.
TEST(ShmLink, EndCountsFollowTheApdexTimeAndTheWritersDecision) {
  struct Case {
    const char* what;
    std::vector<std::string> ini;
    uint64_t config;  // the agent's word; its flush and short-request bits drive the writer
    const char* body;
    uint32_t satisfied, tolerated, ignore, basetime;
  };
  const uint64_t quiet = (kDefaultConfig & ~(uint64_t{1} << 53));
  const Case cases[] = {
      {"tolerated", {"noctil.apdex_time=100"}, kDefaultConfig, "usleep(250000);", 0, 1, 0, 0},
      {"frustrated", {"noctil.apdex_time=50"}, kDefaultConfig, "usleep(250000);", 0, 0, 0, 0},
      {"ignored", {}, quiet | (uint64_t{1} << 59), "", 1, 0, 1, 0},
      {"below base time", {}, quiet | (uint64_t{1} << 58), "", 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedKey key;
    TestBlock block(key);
    ASSERT_TRUE(block.ok());
    block.SetWords(c.config, kDefaultConfig1);
    ChildProcess php(PhpArgs(NOCTIL_PHP, key, c.ini, WriteScript("end", c.body)));
    php.Finish();
    ASSERT_TRUE(php.ExitedCleanly()) << php.output();
    const NoctilShmData d = block.Record();
    EXPECT_EQ(1u, d.TpsCount);
    EXPECT_EQ(c.satisfied, d.SatisfiedCount);
    EXPECT_EQ(c.tolerated, d.ToleratedCount);
    EXPECT_EQ(c.ignore, d.IgnoreCount);
    EXPECT_EQ(c.basetime, d.BasetimeCount);
    EXPECT_EQ(c.ignore == 1 ? d.RespSum : 0u, d.IgnoreRespSum);
  }
}

// A recorded HTTP call moves the request into slot 1, a socket connection into slot 4, where it
// stays until it begins other work; while a multi transfer is open, beginnings move nothing.
TEST(ShmLink, HttpAndSocketCallsMoveTheRequestToTheirSlots) {
  const std::string script = WriteScript("slots", R"(
$slots = [];
$note = function () use (&$slots) { $slots[] = noctil_probe_shm()['active_state']; };
$h = curl_init('http://127.0.0.1:1/');
curl_exec($h);
$note();
$server = stream_socket_server('tcp://127.0.0.1:0');
[$host, $port] = explode(':', stream_socket_get_name($server, false));
fclose(fsockopen($host, (int) $port));
$note();
$m = curl_multi_init();
curl_multi_exec($m, $running);
curl_exec($h);
$note();
curl_multi_close($m);
curl_exec($h);
$note();
$s = socket_create(AF_INET, SOCK_STREAM, SOL_TCP);
socket_connect($s, $host, (int) $port);
$note();
echo implode(',', $slots);
)");
  ScopedKey key;
  TestBlock block(key);
  ASSERT_TRUE(block.ok());
  block.SetWords(kDefaultConfig, kDefaultConfig1);
  ChildProcess php(PhpArgs(NOCTIL_PHP, key, {"extension=curl", "extension=sockets"}, script));
  php.Finish();
  ASSERT_TRUE(php.ExitedCleanly()) << php.output();
  EXPECT_EQ("1,4,4,1,4", php.output());
  for (int64_t level : block.Record().ActiveStat) EXPECT_EQ(0, level);
}

// A held mutex: the request runs through without waiting, its switches still apply (they are read
// without the mutex), and none of its count changes reach the record.
TEST(ShmLink, HeldMutexSkipsEveryCountWithoutWaiting) {
  ScopedKey key;
  TestBlock block(key);
  ASSERT_TRUE(block.ok());
  block.SetWords(kDefaultConfig, kDefaultConfig1, 5);
  int error_number = 0;
  ASSERT_EQ(shm::LockResult::kObtained, shm::TryLock(block.mutex(), error_number));
  const NoctilShmData before = block.Record();
  const auto start = std::chrono::steady_clock::now();
  const Settings run = RunSettings(key);
  const auto took = std::chrono::steady_clock::now() - start;
  shm::Unlock(block.mutex());
  EXPECT_EQ("5", run.at("shm.oid"));
  EXPECT_EQ("false", run.at("noctil.trace_user_using_ip"));
  EXPECT_EQ("-1", run.at("shm.active_state")) << "the start was not counted";
  const NoctilShmData after = block.Record();
  EXPECT_EQ(0, std::memcmp(&before, &after, sizeof(before)));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(ShmLink, BlockWithoutMutexGivesSwitchesButNoCounts) {
  ScopedKey key;
  TestBlock block(key, /*with_mutex=*/false);
  ASSERT_TRUE(block.ok());
  block.SetWords(kDefaultConfig, kDefaultConfig1, 8);
  const Settings run = RunSettings(key);
  EXPECT_EQ("8", run.at("shm.oid"));
  EXPECT_EQ("false", run.at("shm.mutex"));
  EXPECT_EQ(0u, block.Record().ReqCount);
}

// Objects that someone else put under the block's name are never mapped: the request runs on its
// INI values, the object is left as it was, and a short one raises no SIGBUS.
TEST(ShmLink, RefusedBlocksAreIgnored) {
  struct Case {
    const char* what;
    off_t size;
    mode_t mode;
    bool foreign;
  };
  const Case cases[] = {
      {"short", 100, 0660, false},
      {"world-writable", 136, 0666, false},
      {"foreign owner", 136, 0660, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedKey key;
    {
      TestBlock block(key);  // a good mutex, so only the block's own state decides
      ASSERT_TRUE(block.ok());
    }
    ASSERT_EQ(0, unlink(key.block_path().c_str()));
    const int fd = open(key.block_path().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, c.size));
    uint64_t words[2] = {kDefaultConfig, kDefaultConfig1};
    ASSERT_EQ(16, pwrite(fd, words, 16, 72));
    ASSERT_EQ(0, fchmod(fd, c.mode));
    if (c.foreign) {
      ASSERT_EQ(0, fchown(fd, getpwnam("nobody")->pw_uid, static_cast<gid_t>(-1)));
    }
    const Settings run = RunSettings(key);
    EXPECT_EQ("false", run.at("shm.mapping"));
    EXPECT_EQ("true", run.at("noctil.trace_user_using_ip")) << "the INI value";
    uint8_t bytes[136] = {};
    EXPECT_EQ(c.size, pread(fd, bytes, sizeof(bytes), 0));
    EXPECT_EQ(0u, bytes[108]) << "no request counted";
    close(fd);
  }
}

// The agent created the block while the PHP process was running: the next request finds it.
TEST(ShmLink, BlockCreatedAfterThePhpProcessStartedIsFoundByTheNextRequest) {
  ScopedKey key;
  const std::string started = ::testing::TempDir() + "/shm_started_" + std::to_string(key.key());
  // Touched once the block holds its switch words: its file appears before they are written, and
  // a request that attached in between would run unswitched.
  const std::string ready = ::testing::TempDir() + "/shm_ready_" + std::to_string(key.key());
  unlink(started.c_str());
  unlink(ready.c_str());
  const std::string script = WriteScript("late", R"(
$s = noctil_probe_shm();
echo $s['view'] ? 'view' : 'none', "\n";
if (!$s['view']) {
  touch(')" + started + R"(');
  for ($i = 0; $i < 500 && !file_exists(')" + ready +
                                                     R"('); $i++) usleep(10000);
}
)");
  ChildProcess cgi([&] {
    std::vector<std::string> argv = PhpArgs(NOCTIL_PHP_CGI, key, {}, script);
    argv.insert(argv.end() - 1, {"-T", "2"});
    return argv;
  }());
  ASSERT_TRUE(cgi.started());
  struct stat st;
  for (int i = 0; i < 500 && stat(started.c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  TestBlock block(key);
  ASSERT_TRUE(block.ok());
  block.SetWords(kDefaultConfig, kDefaultConfig1);
  { std::ofstream(ready) << "ready"; }
  cgi.Finish();
  EXPECT_TRUE(cgi.ExitedCleanly()) << cgi.output();
  EXPECT_EQ(0u, cgi.output().find("none\nview\n")) << cgi.output();
  EXPECT_EQ(1u, block.Record().TpsCount) << "the second request was counted";
  unlink(started.c_str());
  unlink(ready.c_str());
}

// A php-fpm master with four worker processes, forked after the master opened the block at module
// start.
class FpmPool : public php_noctil::testing::FpmPool {
 public:
  FpmPool(const ScopedKey& key, const std::string& name)
      : php_noctil::testing::FpmPool(
            ::testing::TempDir() + "/fpm_" + name + "_" + std::to_string(key.key()),
            {"-d", std::string("extension=") + NOCTIL_EXTENSION, "-d", "noctil.net_udp_port=9",
             "-d", "noctil.shm_key=" + std::to_string(key.key())}) {}
};

TEST(ShmLink, FpmWorkersCountEveryRequestAndLeaveNoneRunning) {
  const std::string script =
      WriteScript("fpm",
                  "$a = [3, 1, 2]; sort($a); echo implode(',', $a), ' ', $_GET['a'] ?? '-', ' ', "
                  "intdiv(7, 2), ' ', ini_get('noctil.enabled');");
  std::string without_block;
  {
    ScopedKey key;
    FpmPool pool(key, "plain");
    ASSERT_TRUE(pool.ready());
    without_block = pool.Get(script);
  }
  ScopedKey key;
  TestBlock block(key);
  ASSERT_TRUE(block.ok());
  block.SetWords(kDefaultConfig, kDefaultConfig1, 3);
  FpmPool pool(key, "block");
  ASSERT_TRUE(pool.ready());
  constexpr uint32_t kRequests = 200;
  for (uint32_t i = 0; i < kRequests; ++i) {
    const std::string response = pool.Get(script);
    if (i == 0) {
      EXPECT_NE(std::string::npos, response.find("1,2,3 1 3 1")) << response;
      EXPECT_EQ(without_block, response) << "the block changes nothing a script sees";
    }
  }
  const NoctilShmData d = block.Record();
  EXPECT_EQ(kRequests, d.ReqCount);
  EXPECT_EQ(kRequests, d.TpsCount);
  EXPECT_EQ(0u, d.CurrentCount);
  for (int64_t level : d.ActiveStat) EXPECT_EQ(0, level);
}

}  // namespace
