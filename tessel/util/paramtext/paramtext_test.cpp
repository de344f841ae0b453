#include "tessel/util/paramtext/paramtext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tessel::paramtext {
namespace {

using Texts = std::vector<std::string>;

TEST(ParamKVTest, ReadAndRebuild) {
  struct Case {
    std::string text, sep, mark;
    TextMap kv;          // the keys found with their values
    std::string string;  // ToString
  };
  const std::vector<Case> cases = {
      // Empty tokens are kept; only "a=1" carries a mark, so the text comes back as it was.
      {"a=1 b = 2  c", " ", "=", {{"a", "1"}}, "a=1 b = 2  c"},
      {"a=1;a=2", ";", "=", {{"a", "2"}}, "a=2;a=2"},
      // Keyed tokens come back trimmed around key and value; other tokens as they were.
      {" host = db ; =x;;flag ", ";", "=", {{"host", "db"}}, "host=db; =x;;flag "},
      {"a=;b=c=d", ";", "=", {{"a", ""}, {"b", "c=d"}}, "a=;b=c=d"},
      // The mark is found without regard to case, and written back as given.
      {"uIDbob, pwdidsecret", ",", "id", {{"u", "bob"}, {"pwd", "secret"}}, "uidbob,pwdidsecret"},
      {"k=>v||k2=>v2", "||", "=>", {{"k", "v"}, {"k2", "v2"}}, "k=>v||k2=>v2"},
      {"", ";", "=", {}, ""},
      {";", ";", "=", {}, ";"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto kv = NewParamKVSeperate(c.text, c.sep, c.mark);
    ASSERT_TRUE(kv.has_value());
    Texts keys = kv->GetKeys();
    std::sort(keys.begin(), keys.end());
    Texts want_keys;
    for (const auto& [k, v] : c.kv) {
      want_keys.push_back(k);
      EXPECT_TRUE(kv->ExistsKey(k)) << k;
      EXPECT_EQ(kv->GetValue(k), v) << k;
    }
    EXPECT_EQ(keys, want_keys);
    EXPECT_FALSE(kv->ExistsKey("nokey"));
    EXPECT_EQ(kv->GetValue("nokey"), "");
    EXPECT_EQ(kv->ToString(), c.string);
    EXPECT_EQ(kv->GetOriginal(), c.text);
  }
}

TEST(ParamKVTest, ReplaceValues) {
  auto kv = NewParamKVSeperate("A=1;b=2", ";", "=");
  ASSERT_TRUE(kv.has_value());
  // Keys compare exactly.
  EXPECT_EQ(kv->ToStringStr("a", "x"), "A=1;b=2");
  EXPECT_EQ(kv->ToStringStr("b", "x"), "A=1;b=x");
  // The change stays.
  EXPECT_EQ(kv->ToString(), "A=1;b=x");
  EXPECT_EQ(kv->GetValue("b"), "x");
  EXPECT_EQ(kv->GetOriginal(), "A=1;b=2");

  auto kv2 = NewParamKVSeperate("x=1;y", ";", "=");
  ASSERT_TRUE(kv2.has_value());
  // y has no mark, so it has no key to replace; keys the text lacks are not added.
  EXPECT_EQ(kv2->ToStringMap({{"y", "5"}, {"z", "6"}}), "x=1;y");
  EXPECT_EQ(kv2->ToStringMap({{"x", "****"}}), "x=****;y");
  EXPECT_FALSE(kv2->ExistsKey("z"));

  auto twice = NewParamKVSeperate("p=1;q=0;p=2", ";", "=");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->ToStringStr("p", "*"), "p=*;q=0;p=*");
}

// The cut rebuild stops at its bound, whatever part of a token it is in.
TEST(ParamKVTest, RebuildCutAtABound) {
  auto kv = NewParamKVSeperate("a=123;b;a=45678", ";", "=");
  ASSERT_TRUE(kv.has_value());
  EXPECT_EQ(kv->ToString(), "a=45678;b;a=45678");
  for (size_t max = 0; max <= 18; ++max) {
    EXPECT_EQ(kv->ToString(max), std::string("a=45678;b;a=45678").substr(0, max)) << max;
  }
  EXPECT_EQ(kv->ToStringMap({{"a", "x"}}, 5), "a=x;b");
  EXPECT_EQ(kv->ToString(), "a=x;b;a=x");
}

TEST(ParamKVTest, ToPair) {
  struct Case {
    std::string token, mark, key, value;
  };
  const std::vector<Case> cases = {
      {" a = 1 ", "=", "a", "1"}, {"a", "=", "", ""},         {"=1", "=", "", "1"},
      {"a=b=c", "=", "a", "b=c"}, {"PwDxy", "pwd", "", "xy"}, {"kAsv", "as", "k", "v"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParamKV::ToPair(c.token, c.mark), std::make_pair(c.key, c.value)) << c.token;
  }
}

TEST(ParamTextTest, Template) {
  struct Case {
    std::string text, open, close;
    Texts keys;
    std::string filled;  // ToStringStr("*")
    std::string by_map;  // ToStringMap({{"ip0", "10"}})
  };
  const std::vector<Case> cases = {
      {"{ip0}-{ pod }-{env.HOST", "{", "}", {"ip0", "pod"}, "*-*-{env.HOST", "10-{pod}-{env.HOST"},
      {"plain", "{", "}", {}, "plain", "plain"},
      {"", "{", "}", {}, "", ""},
      {"{ip0}{ip0}x{", "{", "}", {"ip0", "ip0"}, "**x{", "1010x{"},
      {"a}{b}{}c", "{", "}", {"b", ""}, "a}**c", "a}{b}{}c"},
      {"{{ip0}}", "{", "}", {"{ip0"}, "*}", "{{ip0}}"},
      {"<%ip0%>-<%x", "<%", "%>", {"ip0"}, "*-<%x", "10-<%x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = NewParamTextBrace(c.text, c.open, c.close);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->GetKeys(), c.keys);
    EXPECT_EQ(t->ToStringStr("*"), c.filled);
    EXPECT_EQ(t->ToStringMap({{"ip0", "10"}}), c.by_map);
    EXPECT_EQ(t->GetOriginal(), c.text);
  }
}

// An empty separator or mark would never advance a scan: both tools refuse it.
TEST(ParamTextTest, EmptyMarksAreRefused) {
  EXPECT_FALSE(NewParamKVSeperate("a=1", "", "=").has_value());
  EXPECT_FALSE(NewParamKVSeperate("a=1", ";", "").has_value());
  EXPECT_FALSE(NewParamTextBrace("{a}", "", "}").has_value());
  EXPECT_FALSE(NewParamTextBrace("{a}", "{", "").has_value());
}

}  // namespace
}  // namespace tessel::paramtext
