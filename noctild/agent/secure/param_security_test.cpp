/*
 * Runs the parameter key store against real files. Most tests give ParamSecurity a temporary home
 * directory, put paramkey.txt or security.conf there, call Reload and check the current key and
 * often its hash or the file left behind. Since Reload notices a changed security.conf by its
 * modification time, tests that rewrite the file set that time by hand. The last two tests cover
 * mixing, key checks and random keys without Reload.
 */
#include "noctild/agent/secure/param_security.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "noctild/util/logutil/log_testing.h"
#include "tessel/testutil/temp_dir.h"
#include "tessel/util/hash/hash.h"

namespace noctild::secure {
namespace {

using tessel::testutil::ReadTextFile;
using tessel::testutil::TempDir;
using tessel::testutil::WriteTextFile;

// A failed ASSERT_EQ leaves only this helper, so the calling test runs on with the wrong file
// time.
void SetMtime(const std::string& path, time_t seconds) {
  const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// The lambda holds its own copy of the path, so it outlives this function; the directory must
// still exist whenever Reload runs.
ParamSecurity Make(const TempDir& dir) {
  const std::string home = dir.path();
  return ParamSecurity(ParamSecurity::Options{[home] { return home; }, "DEFKEY"});
}

TEST(ParamSecurityTest, StartsWithDefaultKey) {
  EXPECT_EQ(DefaultParamKey().size(), 6u);
  for (char c : DefaultParamKey()) EXPECT_TRUE(c >= 'A' && c <= 'Z') << DefaultParamKey();
  TempDir dir;
  const ParamSecurity ps = Make(dir);
  EXPECT_EQ(ps.Current()->Key(), "DEFKEY");
  EXPECT_EQ(ps.KeyHash(), tessel::hash::HashStr("DEFKEY"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("security.conf")));
}

// Without security.conf the key comes from paramkey.txt, and security.conf is created for the
// agent alone with the one line of that key.
TEST(ParamSecurityTest, CreatesConfFromKeyFile) {
  struct Case {
    const char* name;
    std::optional<std::string> key_file;  // nullopt: no paramkey.txt
    std::string key;
  };
  // Text that is too short or blank gives way to the default. The blank case is six bytes long, so
  // what rules it out is that trimming leaves nothing. The last case writes 600 bytes and expects
  // 512 of them: the 500 k and the first 12 m.
  const std::vector<Case> cases = {
      {"no key file", std::nullopt, "DEFKEY"},
      {"four bytes", "abcd", "abcd"},
      {"three bytes", "ab\n", "DEFKEY"},
      {"two bytes", "ab", "DEFKEY"},
      {"trimmed", "  wxyz \r\n", "wxyz"},
      {"blank", "     \n", "DEFKEY"},
      {"first 512 bytes", std::string(500, 'k') + std::string(100, 'm'),
       std::string(500, 'k') + std::string(12, 'm')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.key_file) WriteTextFile(dir.File("paramkey.txt"), *c.key_file);
    ParamSecurity ps = Make(dir);
    ps.Reload();
    EXPECT_EQ(ps.Current()->Key(), c.key);
    EXPECT_EQ(ps.KeyHash(), tessel::hash::HashStr(c.key));
    EXPECT_EQ(ReadTextFile(dir.File("security.conf")), "paramkey = " + c.key + "\n");
    struct stat st;
    ASSERT_EQ(stat(dir.File("security.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(ParamSecurityTest, UnreadableKeyFileGivesDefault) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("paramkey.txt"));  // opens, but cannot be read
  ParamSecurity ps = Make(dir);
  logutil::testing::ScopedLogger log(dir.path());
  ps.Reload();
  EXPECT_TRUE(log.Has("NC1003"));
  EXPECT_EQ(ps.Current()->Key(), "DEFKEY");
  EXPECT_EQ(ReadTextFile(dir.File("security.conf")), "paramkey = DEFKEY\n");
}

TEST(ParamSecurityTest, ConfReadOnlyWhenModified) {
  TempDir dir;
  const std::string conf = dir.File("security.conf");
  WriteTextFile(conf, "# site key\nparamkey = FIRST1\n");
  SetMtime(conf, 1700000000);
  ParamSecurity ps = Make(dir);
  ps.Reload();
  EXPECT_EQ(ps.Current()->Key(), "FIRST1");

  // Same modification time: not read again.
  WriteTextFile(conf, "paramkey = SECOND\n");
  // Puts back the time of the first text, so that only the contents differ and the old key must
  // stay.
  SetMtime(conf, 1700000000);
  ps.Reload();
  EXPECT_EQ(ps.Current()->Key(), "FIRST1");

  struct Step {
    std::string text;
    std::string key;
  };
  // One object takes the steps in order, so each starts from the key of the step before: after
  // "third", an empty value must bring back the default. Of two paramkey lines the later one gives
  // the key.
  const std::vector<Step> steps = {
      {"paramkey = SECOND\n", "SECOND"},
      {"paramkey:  third  \n", "third"},
      {"paramkey =\n", "DEFKEY"},
      {"other = x\n", "DEFKEY"},
      {"paramkey=ab\nparamkey=cdef\n", "cdef"},
  };
  time_t t = 1700000000;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    WriteTextFile(conf, s.text);
    // The time must differ from the last one read, or the step would be skipped; the first step
    // gets 1700000010.
    SetMtime(conf, t += 10);
    ps.Reload();
    EXPECT_EQ(ps.Current()->Key(), s.key);
    EXPECT_EQ(ps.KeyHash(), tessel::hash::HashStr(s.key));
  }
}

TEST(ParamSecurityTest, DeletedConfIsCreatedAgain) {
  TempDir dir;
  ParamSecurity ps = Make(dir);
  ps.Reload();
  EXPECT_EQ(ps.Current()->Key(), "DEFKEY");
  std::filesystem::remove(dir.File("security.conf"));
  WriteTextFile(dir.File("paramkey.txt"), "newkey");
  ps.Reload();
  EXPECT_EQ(ps.Current()->Key(), "newkey");
  EXPECT_EQ(ReadTextFile(dir.File("security.conf")), "paramkey = newkey\n");
}

TEST(ParamSecurityTest, ConfThatCannotBeCreatedKeepsKey) {
  TempDir dir;
  const std::string missing = dir.File("no/such/home");
  ParamSecurity ps(ParamSecurity::Options{[missing] { return missing; }, "DEFKEY"});
  logutil::testing::ScopedLogger log(dir.path());
  ps.Reload();
  EXPECT_TRUE(log.Has("NC1004"));
  EXPECT_EQ(ps.Current()->Key(), "DEFKEY");
}

TEST(ParamSecurityTest, Mixing) {
  struct Case {
    std::string key;
    std::vector<uint8_t> mixed;
  };
  // The key repeats over the data: with XY the third byte meets X again, and with XYZW the W goes
  // unused. The sum is the XOR of the plain bytes, 0x61 ^ 0x62 ^ 0x63 = 0x60, in both directions.
  const std::vector<Case> cases = {
      {"XYZ", {'a' ^ 'X', 'b' ^ 'Y', 'c' ^ 'Z'}},
      {"XY", {'a' ^ 'X', 'b' ^ 'Y', 'c' ^ 'X'}},
      {"XYZW", {'a' ^ 'X', 'b' ^ 'Y', 'c' ^ 'Z'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<uint8_t> data = {'a', 'b', 'c'};
    uint8_t sum = 0;
    ParamKey(c.key).Encrypt(data, sum);
    EXPECT_EQ(data, c.mixed);
    EXPECT_EQ(sum, 'a' ^ 'b' ^ 'c');
    uint8_t back = 0;
    ParamSecurity::Decrypt(data, back,
                           std::span(reinterpret_cast<const uint8_t*>(c.key.data()), c.key.size()));
    EXPECT_EQ(data, (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(back, sum);
  }
  // The checksum runs on over several parameters of one transaction.
  std::vector<uint8_t> one = {1, 2}, two = {4};
  // A start other than zero shows that Encrypt folds into the sum it is given: 0x80 ^ 1 ^ 2 ^ 4 =
  // 0x87.
  uint8_t sum = 0x80;
  const ParamKey key("K");
  key.Encrypt(one, sum);
  key.Encrypt(two, sum);
  EXPECT_EQ(sum, 0x80 ^ 1 ^ 2 ^ 4);
  uint8_t folded = 0;
  // An empty key unmixes nothing, so the stored byte 4 ^ 'K' = 0x4F goes into the sum as it is.
  ParamSecurity::Decrypt(two, folded, {});
  EXPECT_EQ(folded, 4 ^ 'K');
}

TEST(ParamSecurityTest, IsSafeAndRandomKeys) {
  TempDir dir;
  const ParamSecurity ps = Make(dir);
  EXPECT_TRUE(ps.IsSafe("DEFKEY"));
  EXPECT_FALSE(ps.IsSafe(""));
  EXPECT_FALSE(ps.IsSafe("defkey"));

  std::set<std::string> keys;
  for (int i = 0; i < 20; ++i) {
    const std::string k = ParamSecurity::getKey();
    ASSERT_EQ(k.size(), 6u);
    for (char ch : k) EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) << k;
    keys.insert(k);
  }
  // Asks only for two different keys among twenty, so a chance repeat does not fail the test.
  EXPECT_GT(keys.size(), 1u);
}

}  // namespace
}  // namespace noctild::secure
