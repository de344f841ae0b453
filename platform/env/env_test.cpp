/*
 * Checks one Environment directly, then the namespace-level functions while two nested scopes swap
 * the environment beneath them.
 */
#include "platform/env/env.h"

#include <gtest/gtest.h>

namespace platform::env {
namespace {

TEST(Environment, SetGetUnsetAndSnapshot) {
  Environment e(Vars{{"B", "2"}});
  EXPECT_EQ(e.Get("B"), "2");
  EXPECT_FALSE(e.Lookup("A").has_value());
  e.Set("A", "");
  ASSERT_TRUE(e.Lookup("A").has_value());  // set but empty is not unset
  EXPECT_EQ(*e.Lookup("A"), "");
  e.Set("bad=name", "x");  // a name with "=" cannot reach a child's environment
  EXPECT_FALSE(e.Lookup("bad=name").has_value());
  EXPECT_EQ(e.Snapshot(), (std::vector<std::string>{"A=", "B=2"}));
  e.Unset("B");
  EXPECT_EQ(e.Get("B"), "");
}

TEST(Environment, ScopesReplaceTheProcessEnvironmentAndNest) {
  // Read before any scope starts, so the last checks can tell that the process's own environment
  // came back.
  const std::string path = Get("PATH");
  {
    ScopedEnvironment outer(Vars{{"X", "outer"}});
    EXPECT_EQ(Get("PATH"), "");
    EXPECT_EQ(Get("X"), "outer");
    {
      ScopedEnvironment inner;
      // Goes to the inner scope's map, so the outer "X" must still read "outer" afterwards.
      Set("X", "inner");
      EXPECT_EQ(Get("X"), "inner");
    }
    EXPECT_EQ(Get("X"), "outer");
  }
  EXPECT_EQ(Get("PATH"), path);
  EXPECT_EQ(Get("X"), "");
}

}  // namespace
}  // namespace platform::env
