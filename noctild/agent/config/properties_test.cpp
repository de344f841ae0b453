/*
 * Feeds small in-memory property texts through Load and compares the expanded values, the raw
 * values, the key order and the error messages. Set is tried on a loaded object with a value that
 * must be refused and two that must be taken. Two helpers build long texts whose references either
 * nest one deeper per line or double the result per line, so that the depth limit and the length
 * limit are met separately.
 */
#include "noctild/agent/config/properties.h"

#include <gtest/gtest.h>

#include "platform/env/env.h"

namespace noctild::config {
namespace {

TEST(Properties, ReadsTheFixture) {
  platform::env::ScopedEnvironment env(platform::env::Vars{{"ENV_ONLY", "from-env"}});
  // The C++ literal removes one level of backslashes, so the file text for key4 holds a backslash
  // before t, n, u0041, the second backslash and e. The ref line names key6 before key6 is
  // defined, which works because expansion needs the whole text parsed first.
  const std::string text =
      "\xEF\xBB\xBF# comment\n"
      "   ! also a comment\n"
      "\n"
      "   key1 = value one  \n"
      "key2:value2\n"
      "key3 value3\n"
      "key4=a\\tb\\nc\\u0041\\\\d\\e\n"
      "key5 = first \\\n"
      "       second \\\n"
      "   third\n"
      "path1=C:\\Program\\Data\n"
      "path2=C:\\\\dir\\\\file\n"
      "ref=${key2}-${missing}-${ENV_ONLY}-${key6}\n"
      "key6=${key1}!\n"
      "empty=\n"
      "key\\ with\\ space=v\n"
      "dup=1\r\n"
      "cr=x\r"
      "dup=2\n"
      "emoji=\\ud83d\\ude00\n"
      "last=no line end";
  std::string error;
  auto p = Properties::Load(text, &error);
  ASSERT_TRUE(p) << error;
  const std::pair<const char*, const char*> want[] = {
      {"key1", "value one  "},
      {"key2", "value2"},
      {"key3", "value3"},
      {"key4", "a\tb\ncA\\de"},
      {"key5", "first second third"},
      {"path1", "C:ProgramData"},
      {"path2", "C:\\dir\\file"},
      {"ref", "value2--from-env-value one  !"},
      {"key6", "value one  !"},
      {"empty", ""},
      {"key with space", "v"},
      {"dup", "2"},
      {"cr", "x"},
      {"emoji", "\xF0\x9F\x98\x80"},
      {"last", "no line end"},
  };
  for (const auto& [k, v] : want) {
    ASSERT_TRUE(p->Get(k)) << k;
    EXPECT_EQ(*p->Get(k), v) << k;
  }
  EXPECT_EQ(*p->Raw("ref"), "${key2}-${missing}-${ENV_ONLY}-${key6}");
  // The order also proves the byte-order mark is skipped: were it kept, the first line would no
  // longer start with "#" and would add a key. dup stays ahead of cr although its final value
  // comes after it.
  EXPECT_EQ(p->Keys(), (std::vector<std::string>{"key1", "key2", "key3", "key4", "key5", "path1",
                                                 "path2", "ref", "key6", "empty", "key with space",
                                                 "dup", "cr", "emoji", "last"}));
  EXPECT_FALSE(p->Get("comment"));
}

// Chain(2) gives k0=${k1}, k1=${k2}, k2=end: the argument counts references, and the text has one
// key more.
std::string Chain(int references) {
  std::string text;
  for (int i = 0; i < references; ++i) {
    text += "k" + std::to_string(i) + "=${k" + std::to_string(i + 1) + "}\n";
  }
  text += "k" + std::to_string(references) + "=end\n";
  return text;
}

// The result for d0 has 16 * 2^levels characters: 16384 for 10 levels, far beyond 1 MiB for 30.
// Thirty levels stay below the depth limit of 64, so the length limit must be the one that
// refuses.
std::string Doubling(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) {
    text += "d" + std::to_string(i) + "=${d" + std::to_string(i + 1) + "}${d" +
            std::to_string(i + 1) + "}\n";
  }
  text += "d" + std::to_string(levels) + "=xxxxxxxxxxxxxxxx\n";
  return text;
}

TEST(Properties, LoadErrors) {
  struct Case {
    std::string text;
    std::string error;  // "" : loads
  };
  const Case cases[] = {
      {"a=${b\n", "malformed expression"},
      {"a=${a}\n", "circular reference in: a -> a"},
      {"a=${b}\nb=${c}\nc=${a}\n", "circular reference in:"},
      {Chain(64), ""},
      {Chain(65), "expansion too deep"},
      {"a=\\u12", "premature EOF"},
      {"a=\\uZZZZ\n", "invalid unicode literal"},
      {Doubling(10), ""},
      {Doubling(30), "expansion too long"},
  };
  for (const Case& c : cases) {
    std::string error;
    auto p = Properties::Load(c.text, &error);
    if (c.error.empty()) {
      EXPECT_TRUE(p) << c.text.substr(0, 40) << ": " << error;
    } else {
      EXPECT_FALSE(p) << c.text.substr(0, 40);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  EXPECT_EQ(*Properties::Load(Chain(64))->Get("k0"), "end");
  // The depth counts from every key: a chain whose tail was expanded first is still too deep.
  EXPECT_FALSE(Properties::Load("z0=${k0}\n" + Chain(64)));
}

TEST(Properties, SetRefusesWhatCannotBeExpanded) {
  auto p = Properties::Load("a=1\nb=${a}\n");
  ASSERT_TRUE(p);
  std::string error;
  // The new value would refer to itself; b must still expand from the old a afterwards.
  EXPECT_FALSE(p->Set("a", "${a}", &error));
  EXPECT_EQ(*p->Get("b"), "1");
  EXPECT_TRUE(p->Set("a", "2"));
  EXPECT_EQ(*p->Get("b"), "2");  // references follow a set key
  EXPECT_TRUE(p->Set("new", "x"));
  EXPECT_EQ(p->Keys(), (std::vector<std::string>{"a", "b", "new"}));
}

TEST(Properties, LoadFileReportsWhatFailed) {
  std::string error;
  EXPECT_FALSE(Properties::LoadFile("/nonexistent/noctil.conf", &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
}  // namespace noctild::config
