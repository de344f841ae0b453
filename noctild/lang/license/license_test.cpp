#include "noctild/lang/license/license.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/io/data_output.h"
#include "tessel/io/io_error.h"
#include "tessel/util/hexa32/hexa32.h"

namespace noctild::license {
namespace {

using tessel::io::Bytes;

// The access key whose pieces carry these bytes, zero-padded to whole 8-byte pieces.
std::string KeyOf(Bytes bytes) {
  bytes.resize((bytes.size() + 7) / 8 * 8);
  std::string key;
  for (size_t i = 0; i < bytes.size(); i += 8) {
    uint64_t v = 0;
    for (size_t j = 0; j < 8; ++j) v = v << 8 | bytes[i + j];
    if (!key.empty()) key += "-";
    key += tessel::hexa32::ToString32(static_cast<int64_t>(v));
  }
  return key;
}

TEST(LicenseTest, Parse) {
  Bytes sixteen;
  for (uint8_t i = 0; i < 16; ++i) sixteen.push_back(i);
  struct Case {
    std::string key;
    int64_t pcode;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"x218g000g40o4-xa1g7104gk2oc-xq3gf00000000", 5, sixteen},
      {"abc", 0, {}},
      {"", 0, {}},
      {"-", 0, {}},
      // A project code of 8 value bytes and an empty Blob; the bytes after it are ignored.
      {KeyOf({8, 0, 0, 0, 0, 0, 0, 0x30, 0x39, 0, 0xff}), 12345, {}},
      {KeyOf({4, 0xff, 0xff, 0xff, 0xfe, 2, 0xaa, 0xbb}), -2, {0xaa, 0xbb}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const License lic = Parse(c.key);
    EXPECT_EQ(lic.pcode, c.pcode);
    EXPECT_EQ(lic.key, c.bytes);
  }
}

// A key whose Blob or project code runs past its pieces fails instead of yielding zero bytes.
TEST(LicenseTest, ShortKeyFails) {
  for (const std::string& key : {
           KeyOf({1, 5, 32, 1, 2, 3, 4, 5}),  // Blob of 32 bytes, 5 supplied
           KeyOf({1, 5, 7, 1, 2, 3, 4, 5}),   // Blob of 7 bytes, 5 supplied
           KeyOf({8, 1, 2, 3, 4, 5, 6, 7}),   // project code of 8 bytes, 7 supplied
       }) {
    EXPECT_THROW(Parse(key), tessel::io::ReadError) << key;
  }
}

}  // namespace
}  // namespace noctild::license
