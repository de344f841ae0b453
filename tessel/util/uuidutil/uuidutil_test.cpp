#include "tessel/util/uuidutil/uuidutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::uuidutil {
namespace {

// The text form of a version-4 UUID: 8-4-4-4-12 lower-case hex digits, the third group starting
// with 4 and the fourth with 8, 9, a or b.
bool IsV4Text(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (c == '-')) return false;
    if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(UuidUtilTest, VersionFourText) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = Generate();
    ASSERT_EQ(id.size(), 36u);
    for (size_t pos : {8, 13, 18, 23}) ASSERT_EQ(id[pos], '-') << id;
    ASSERT_TRUE(IsV4Text(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// The version and variant bits are forced whatever the source gives; the rest is the source's.
TEST(UuidUtilTest, FixedSources) {
  struct Case {
    internal::RandomFill fill;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](void* p, size_t n) { return std::memset(p, 0x00, n), true; },
       "00000000-0000-4000-8000-000000000000"},
      {[](void* p, size_t n) { return std::memset(p, 0xFF, n), true; },
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {[](void* p, size_t n) {
         auto* b = static_cast<uint8_t*>(p);
         for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 0x11);
         return true;
       },
       "00112233-4455-4677-8899-aabbccddeeff"},
      {[](void*, size_t) { return false; }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::GenerateWith(c.fill), c.want);
}

}  // namespace
}  // namespace tessel::uuidutil
