#include "tessel/util/hash/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::hash {
namespace {

struct HashCase {
  std::string text;
  int32_t h32;
  int64_t h64;
};

TEST(HashTest, KnownVectors) {
  // The 64-bit values of texts whose bytes hit table entries of 0x80000000 and above catch a
  // missing sign extension; the NUL texts catch hashing that stops at a terminator.
  const std::vector<HashCase> cases = {
      {"", 0, 0},
      {"abc", 891568578, 1098620059330LL},
      {"123456789", -873187034, -281474751785175LL},
      {"a", -390611389, -72057593640010173LL},
      {"hello", 907060870, 72057593583744756LL},
      {std::string(2, '\0'), 1104745215, 281473871909631LL},
      {std::string(4, '\xff'), -1, -4294967296LL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HashStr(c.text), c.h32) << c.text;
    EXPECT_EQ(Hash64Str(c.text), c.h64) << c.text;
  }
  EXPECT_EQ(static_cast<uint32_t>(HashStr("123456789")), 0xCBF43926u);
}

TEST(HashTest, BytesAndTextAgree) {
  const std::string text = "noctil \xc3\xa9t\xc3\xa9";
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(Hash(bytes), HashStr(text));
  EXPECT_EQ(Hash64(bytes), Hash64Str(text));
}

TEST(HashTest, TableHashSignExtends) {
  EXPECT_EQ(TableHash(-1), ~uint64_t{0});
  EXPECT_EQ(TableHash(HashStr("123456789")), 0xFFFFFFFFCBF43926ull);
  EXPECT_EQ(TableHash(5), 5u);
}

TEST(HashTest, Hash64MatchesSignExtendedReference) {
  // A bit-by-bit reference of the 64-bit variant, independent of the table code.
  auto entry = [](uint32_t i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(c)));
  };
  std::string text;
  for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>(i * 37 + 11));
  uint64_t a = ~uint64_t{0};
  for (unsigned char b : text) a = entry(static_cast<uint32_t>((a ^ b) & 0xFF)) ^ (a >> 8);
  EXPECT_EQ(Hash64Str(text), static_cast<int64_t>(~a));
}

}  // namespace
}  // namespace tessel::hash
