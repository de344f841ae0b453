#include "php_noctil/core/request_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "php_noctil/core/trace_header.h"
#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"

namespace php_noctil::core {
namespace {

TEST(TrimTextTest, TrailingBlanksAndLeadingWhiteSpace) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  const Case cases[] = {
      {"  a b  ", "a b"}, {"\t\n x", "x"}, {"x\t ", "x\t"},  // only blanks are trailing white space
      {"   ", ""},        {"", ""},
  };
  for (const Case& c : cases) {
    std::string copy = c.text;
    EXPECT_STREQ(trim_text(copy.data()), c.trimmed) << '"' << c.text << '"';
  }
  EXPECT_EQ(trim_text(nullptr), nullptr);
}

TEST(InCommaListTest, WholeEntriesOnly) {
  struct Case {
    const char* list;
    const char* value;
    int found;
  };
  const Case cases[] = {
      {"/a, /b", "/a", 1},     {"/a, /b", "/b", 1},
      {"/a, /b", "/a?x=1", 0},  // the query string is part of the URI
      {"/a, /b", "/a/", 0},    {"/a, /b", "/A", 0},
      {"/a, /b", " /b ", 1},  // the value is trimmed too
      {"/a ,\t/b", "/b", 1},   {"/ab", "/a", 0},
      {"", "/a", 0},           {"/a,,/b", "", 0},  // an empty entry matches nothing
      {nullptr, "/a", 0},      {"/a", nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_comma_list(c.list, c.value), c.found)
        << (c.list ? c.list : "(null)") << " / " << (c.value ? c.value : "(null)");
  }
}

// The bytes of an access key as the collection service issues it: a Decimal project code and the
// key bytes as a Blob, padded to whole 8-byte words, each word written as a hexa32 token.
std::string AccessKeyFor(int64_t code) {
  tessel::io::DataOutputX out;
  out.WriteDecimal(code);
  const std::vector<uint8_t> key_bytes(16, 0xA5);
  out.WriteBlob(key_bytes);
  std::vector<uint8_t> bytes(out.View().begin(), out.View().end());
  while (bytes.size() % 8 != 0) bytes.push_back(0);
  std::string key;
  for (size_t word = 0; word < bytes.size(); word += 8) {
    int64_t value = 0;
    read_be64(bytes.data(), word, &value);
    char token[kHexa32Size];
    hexa32_encode(value, token);
    if (!key.empty()) key += "-";
    key += token;
  }
  return key;
}

TEST(ProjectCodeTest, ReadsTheDecimalAsTheAgentDoes) {
  const int64_t codes[] = {0,
                           1,
                           -1,
                           127,
                           -128,
                           300,
                           -300,
                           12345,
                           70000,
                           -70000,
                           INT32_MAX,
                           INT32_MIN,
                           (int64_t{1} << 39) - 1,  // the largest 40-bit code
                           -(int64_t{1} << 39),
                           int64_t{1} << 40,  // the first 8-byte code
                           int64_t{0x0123456789ABCDEF},
                           INT64_MAX,
                           INT64_MIN};
  for (const int64_t code : codes) {
    const std::string key = AccessKeyFor(code);
    SCOPED_TRACE(key);
    EXPECT_EQ(project_code_from_key(key.c_str()), code);

    // The agent's own reader over the same tokens' bytes.
    std::vector<uint8_t> bytes;
    size_t start = 0;
    while (start <= key.size()) {
      const size_t end = std::min(key.find('-', start), key.size());
      uint8_t word[8];
      write_be64(word, 0, hexa32_decode(key.substr(start, end - start).c_str()));
      bytes.insert(bytes.end(), word, word + 8);
      start = end + 1;
    }
    tessel::io::DataInputX in(bytes);
    EXPECT_EQ(in.ReadDecimal(), code);
  }
}

TEST(ProjectCodeTest, KeyForms) {
  struct Case {
    const char* key;
    int64_t code;
  };
  const Case cases[] = {
      // First token 04 00 00 30 39 00 00 00: a 4-byte code.
      {"x800060sg0000-x1f2e3d4c5b6a7", 12345},
      {"x800060sg0000", 12345},
      {"--x800060sg0000", 12345},  // leading separators are skipped
      {"0", 0},
      {"", 0},
      {nullptr, 0},
      // An 8-byte code whose last byte would be in a second token that is missing reads 0 there.
      {"x8000000000001", 0x100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(project_code_from_key(c.key), c.code) << (c.key ? c.key : "(null)");
  }
}

TEST(SecretNameTest, PasswordLikeNames) {
  struct Case {
    const char* name;
    bool secret;
  };
  const Case cases[] = {
      {"password", true},
      {"user_PASS", true},
      {"pwd", true},
      {"Secret_Key", true},
      {"csrf_token", true},
      {"HTTP_AUTHORIZATION", true},
      {"HTTP_X_AUTH_TOKEN", true},
      {"name", false},
      {"HTTP_USER_AGENT", false},
      {"", false},
      {"pas", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_secret_name(c.name), c.secret) << c.name;
}

}  // namespace
}  // namespace php_noctil::core
