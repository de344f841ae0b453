/*
 * Tests the list value through its public calls: reading over a list that already has elements,
 * access by position with the typed getters, and elements shared between lists. The first two
 * tests walk tables of cases, and SCOPED_TRACE names the case in a failure message. Input bodies
 * are written as hex text and start at the count, without the list's code byte.
 */
#include "tessel/lang/value/list_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/testutil/hex.h"

namespace tessel::value {
namespace {

using testutil::Hex;

TEST(ListValueTest, ReadReplacesOrKeeps) {
  struct Case {
    const char* name;
    const char* body;
    bool fails;
    std::string after;  // ToString of the list after the read
  };
  // Every case starts from the list [old,1].
  const std::vector<Case> cases = {
      {"count 0 leaves the list as it was", "00", false, "[old,1]"},
      {"a count replaces the whole list", "01 01 32 01 6E", false, "[n]"},
      {"more elements than before", "01 03 00 0A 01 14 01 02", false, "[null,true,2]"},
      {"negative count fails", "01 FF", true, "[old,1]"},
      {"truncated elements fail and keep the old list", "01 02 32 01 6E", true, "[old,1]"},
      {"bad element code fails and keeps the old list", "01 02 32 01 6E 2F", true, "[old,1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListValue list;
    list.AddString("old");
    list.AddLong(1);
    const io::Bytes body = Hex(c.body);
    io::DataInputX in(body);
    if (c.fails) {
      EXPECT_THROW(list.Read(in), io::ReadError);
    } else {
      list.Read(in);
      // A good read must use up the whole body, which shows that the count and the elements were
      // taken at their right lengths.
      EXPECT_EQ(in.Available(), 0);
    }
    // Checked after failed reads too: in the truncated and bad-code cases one good element arrives
    // before the error, and it must not show up in the list.
    EXPECT_EQ(list.ToString(), c.after);
  }
}

TEST(ListValueTest, PositionsAndTypedGetters) {
  ListValue list;
  list.AddString("s");
  list.Add(NewBoolValue(true));
  list.AddLong(4);
  list.Add(nullptr);
  ASSERT_EQ(list.Size(), 4u);
  struct Case {
    size_t pos;
    std::string text;
    bool flag;
  };
  // Position 3 holds nullptr, so both getters must give their defaults without touching the
  // element.
  const std::vector<Case> cases = {{0, "s", false}, {1, "", true}, {2, "", false}, {3, "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pos);
    EXPECT_EQ(list.GetString(c.pos), c.text);
    EXPECT_EQ(list.GetBool(c.pos), c.flag);
  }
  EXPECT_EQ(list.Get(2)->ToString(), "4");
  EXPECT_EQ(list.Get(3), nullptr);
  list.Set(3, NewTextValue("t"));
  EXPECT_EQ(list.GetString(3), "t");

  // 4 is the first position past the end, and -1 turns into the largest size_t, so one upper bound
  // check catches both.
  for (size_t bad : {size_t{4}, static_cast<size_t>(-1)}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(list.Get(bad), ValueError);
    EXPECT_THROW(list.Set(bad, NULL_VALUE), ValueError);
    EXPECT_THROW(list.GetString(bad), ValueError);
    EXPECT_THROW(list.GetBool(bad), ValueError);
  }
  list.Clear();
  EXPECT_EQ(list.Size(), 0u);
  EXPECT_THROW(list.Get(0), ValueError);
}

TEST(ListValueTest, ElementsAreShared) {
  auto inner = NewListValue();
  auto outer = NewListValue({inner, inner});
  // Both positions of outer hold the same object as inner, so one AddLong made after outer was
  // built shows up twice.
  inner->AddLong(1);
  EXPECT_EQ(outer->ToString(), "[[1],[1]]");
}

}  // namespace
}  // namespace tessel::value
