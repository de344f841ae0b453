/*
 * Runs one scoped registry twice to check replacement by name, a throwing observer that stops no
 * other, and registration from inside a running observer.
 */
#include "noctild/lang/conf/observer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "noctild/util/logutil/log_testing.h"
#include "tessel/testutil/temp_dir.h"

namespace noctild::conf {
namespace {

class Counter final : public Runnable {
 public:
  void Run() override { ++runs; }
  int runs = 0;
};

TEST(ConfObserver, EveryObserverRunsEvenWhenOneFails) {
  tessel::testutil::TempDir dir;
  logutil::testing::ScopedLogger log(dir.path());
  testing::ScopedObserverRegistry registry;
  // Registered by address below, so they must stay in scope until the last RunConfObserver.
  Counter a, b;
  int replaced = 0, replacement = 0, late = 0;
  AddConfObserver("A", &a);
  AddConfObserver("B", &b);
  AddConfObserver("C", [&replaced] { ++replaced; });
  AddConfObserver("C", [&replacement] { ++replacement; });  // same name: replaced
  AddConfObserver("Failing", [] { throw std::runtime_error("observer broke"); });
  // An observer may register another one while it runs.
  AddConfObserver("Maker", [&late] { AddConfObserver("Late", [&late] { ++late; }); });
  // Maker registers Late after this call has taken its copy, so late is still 0 afterwards; the
  // second call runs Late once.
  RunConfObserver();
  RunConfObserver();
  EXPECT_EQ(a.runs, 2);
  EXPECT_EQ(b.runs, 2);
  EXPECT_EQ(replaced, 0);
  EXPECT_EQ(replacement, 2);
  EXPECT_EQ(late, 1);
  EXPECT_TRUE(log.Contains("[NC10500]  RecoverFailing: observer broke"));
  EXPECT_EQ(ConfObserverNames(),
            (std::vector<std::string>{"A", "B", "C", "Failing", "Late", "Maker"}));
}

}  // namespace
}  // namespace noctild::conf
