/*
 * Runs the normal and ring collectors on steps marked by an id in Hash, then reads the result back
 * as plain lists of ids or indices. One table fixes which steps survive the count and elapsed
 * limits; the later tests cover order, numbering, nested regions and the configuration. The steps
 * are shared handles, so a test can keep its own and see what the collector wrote into them.
 * GetSteps comes after the other reads of a collector's steps, since the normal kind may renumber
 * them there.
 */
#include "noctild/agent/trace/profile_collector.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/trace/trace_context.h"
#include "tessel/lang/step/step_types.h"

namespace noctild::trace {
namespace {

using tessel::step::DBCStep;

// A step identified by its Hash, with an elapsed time.
StepPtr S(int32_t id, int32_t elapsed = 5) {
  // The default of 5 ms lies below the heavy time of 100, so past the normal count such a step is
  // kept only by AddHeavy or AddTail.
  auto s = std::make_shared<DBCStep>();
  s->Hash = id;
  s->Elapsed = elapsed;
  return s;
}

std::vector<int32_t> Ids(const StepList& steps) {
  std::vector<int32_t> out;
  // The cast is unchecked: each step in the list must be a DBCStep, as those made by S are.
  for (const StepPtr& s : steps) out.push_back(static_cast<DBCStep&>(*s).Hash);
  return out;
}

// first..last.
std::vector<int32_t> Range(int32_t first, int32_t last) {
  // Both ends count, so Range(796, 800) holds five values. A last more than one below first would
  // turn negative and ask for an enormous vector.
  std::vector<int32_t> v(static_cast<size_t>(last - first + 1));
  std::iota(v.begin(), v.end(), first);
  return v;
}

std::unique_ptr<IProfileCollector> Make(int mode, const CollectorLimits& limits) {
  // Any mode but circular gives the normal kind here; neither of the two needs a transaction.
  if (mode == kCollectCircular) return NewProfileCircularCollector(limits);
  return NewProfileNormalCollector(limits);
}

// The arguments run max, heavy, normal, the reverse of the struct's order. Application type 4
// sorts by Index first, so steps numbered on arrival come back in the order they were stored.
CollectorLimits Limits(int32_t max, int32_t heavy = 1000, int32_t normal = 800) {
  return CollectorLimits{normal, heavy, max, 100, 4};
}

// Which steps a collector keeps, by (mode, limits, what is added).
TEST(ProfileCollectorTest, KeepsStepsByModeCountAndElapsed) {
  struct Case {
    const char* name;
    int mode;
    CollectorLimits limits;
    std::function<void(IProfileCollector&)> add;
    std::vector<int32_t> steps;  // GetSteps, by id
    std::vector<int32_t> error;  // GetStep4Error, by id
  };
  const CollectorLimits defaults = Limits(1024);
  const std::vector<Case> cases = {
      {"normal: 2,000 steps of 5 ms keep the first 800", kCollectNormal, defaults,
       [](IProfileCollector& c) {
         // From step 801 on, 5 ms is too short. The error list holds the last five stored, 796 to
         // 800, not the last five offered.
         for (int i = 1; i <= 2000; ++i) c.Add(S(i));
       },
       Range(1, 800), Range(796, 800)},
      {"normal: past 800 a step of 100 ms is kept, one of 99 ms dropped",
       kCollectNormal,
       defaults,
       [](IProfileCollector& c) {
         // These fill the normal count exactly, so the next two are judged by elapsed time; the
         // bound of 100 itself is enough to be kept.
         for (int i = 1; i <= 800; ++i) c.Add(S(i));
         c.Add(S(801, 99));
         c.Add(S(802, 100));
       },
       [] {
         auto v = Range(1, 800);
         v.push_back(802);
         return v;
       }(),
       {797, 798, 799, 800, 802}},
      {"normal: past 1,000 Add keeps nothing, AddHeavy keeps to 1,024", kCollectNormal, defaults,
       [](IProfileCollector& c) {
         // At 500 ms each, steps 801 to 1,000 pass as slow ones and bring the store to the heavy
         // count. Step 1,001 is just as slow and is still dropped.
         for (int i = 1; i <= 1000; ++i) c.Add(S(i, 500));
         c.Add(S(1001, 500));
         // Room remains for 1,024 - 1,000 = 24 steps, which are 1,002 to 1,025; the last five
         // offered are dropped.
         for (int i = 1002; i <= 1030; ++i) c.AddHeavy(S(i));
       },
       [] {
         auto v = Range(1, 1000);
         auto h = Range(1002, 1025);
         v.insert(v.end(), h.begin(), h.end());
         return v;
       }(),
       Range(1021, 1025)},
      {"normal: AddTail has the maximum of AddHeavy", kCollectNormal, Limits(3, 2, 1),
       [](IProfileCollector& c) {
         // With normal 1, heavy 2 and maximum 3, the 5 ms steps pass both lower limits and stop
         // only at the third.
         for (int i = 1; i <= 5; ++i) c.AddTail(S(i));
       },
       Range(1, 3), Range(1, 3)},
      {"normal: two steps give two for an error",
       kCollectNormal,
       defaults,
       [](IProfileCollector& c) {
         c.Add(S(1));
         c.Add(S(2));
       },
       {1, 2},
       {1, 2}},
      {"ring: 1,030 steps keep 7 to 1,030", kCollectCircular, defaults,
       [](IProfileCollector& c) {
         // 1,030 - 1,024 = 6 steps are overwritten, so the oldest left is 7.
         for (int i = 1; i <= 1030; ++i) c.Add(S(i));
       },
       Range(7, 1030), Range(1026, 1030)},
      {"ring: exactly 1,024 steps are all kept", kCollectCircular, defaults,
       [](IProfileCollector& c) {
         // The ring is full but nothing has been replaced yet, so step 1 must still come first; a
         // wrap counted one step early or late would show here.
         for (int i = 1; i <= 1024; ++i) c.Add(S(i));
       },
       Range(1, 1024), Range(1020, 1024)},
      {"ring: the 1,025th step overwrites the first", kCollectCircular, defaults,
       [](IProfileCollector& c) {
         for (int i = 1; i <= 1025; ++i) c.Add(S(i));
       },
       Range(2, 1025), Range(1021, 1025)},
      {"ring: heavy and tail steps take ring slots too",
       kCollectCircular,
       Limits(3),
       [](IProfileCollector& c) {
         // Three slots take four steps, so the last AddHeavy replaces step 1 whichever method
         // stored it.
         c.Add(S(1));
         c.AddHeavy(S(2));
         c.AddTail(S(3));
         c.AddHeavy(S(4));
       },
       {2, 3, 4},
       {2, 3, 4}},
      {"normal: maximum 0 keeps nothing",
       kCollectNormal,
       Limits(0, 0, 0),
       [](IProfileCollector& c) {
         c.Add(S(1));
         c.AddHeavy(S(2));
         c.AddTail(S(3));
       },
       {},
       {}},
      {"ring: maximum 0 keeps nothing",
       kCollectCircular,
       Limits(0, 0, 0),
       [](IProfileCollector& c) {
         // Push is under the same limit as the other methods and stores nothing either.
         c.Add(S(1));
         c.AddHeavy(S(2));
         c.Push(S(3));
       },
       {},
       {}},
      {"ring: negative maximum keeps nothing",
       kCollectCircular,
       Limits(-1, -1, -1),
       [](IProfileCollector& c) { c.AddTail(S(1)); },
       {},
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Make(tc.mode, tc.limits);
    tc.add(*c);
    // The error steps are read first, as in a running transaction, because GetSteps belongs at the
    // end.
    EXPECT_EQ(Ids(c->GetStep4Error()), tc.error);
    EXPECT_EQ(c->HasStep(), !tc.steps.empty());
    EXPECT_EQ(Ids(c->GetSteps()), tc.steps);
    EXPECT_EQ(c->GetSplitCount(), 0);
    EXPECT_TRUE(c->IsReal());
  }
}

StepPtr Indexed(int32_t id, int32_t index, int32_t start) {
  StepPtr s = S(id);
  s->SetIndex(index);
  s->SetParent(-1);
  s->SetStartTime(start);
  // Without this bit the collector would overwrite the index with its running one. With it the
  // parent is left alone as well, which is why it is set above.
  s->SetTrue(tessel::step::FLAG_ALREADY_SET_INDEX);
  return s;
}

StepPtr Timed(int32_t id, int32_t start) {
  StepPtr s = S(id);
  s->SetStartTime(start);
  return s;
}

// Works on the caller's own list too, which shows the numbers a collector wrote into shared steps.
std::vector<int32_t> Indices(const StepList& steps) {
  std::vector<int32_t> out;
  for (const StepPtr& s : steps) out.push_back(s->GetIndex());
  return out;
}

TEST(ProfileCollectorTest, OrdersAndNumbersByApplicationType) {
  // PHP: the extension's own indices decide, and stay as they are.
  {
    CollectorLimits l = Limits(1024);
    l.app_type = 4;
    ProfileNormalCollector c(l);
    // By start time (0, 5, 9) the order would stay 30, 10, 20, so the expected 10, 20, 30 can only
    // come from the indices.
    c.Add(Indexed(30, 3, 0));
    c.Add(Indexed(10, 1, 5));
    c.Add(Indexed(20, 2, 9));
    const StepList steps = c.GetSteps();
    EXPECT_EQ(Ids(steps), (std::vector<int32_t>{10, 20, 30}));
    EXPECT_EQ(Indices(steps), (std::vector<int32_t>{1, 2, 3}));
  }
  // Equal index and start time keep the order they were stored in (the sort is stable).
  {
    CollectorLimits l = Limits(1024);
    l.app_type = 4;
    ProfileNormalCollector c(l);
    // Twenty equal keys, since common std::sort implementations use insertion sort on short ranges
    // and a handful could keep their order by luck.
    for (int id = 1; id <= 20; ++id) c.Add(Indexed(id, 7, 3));
    // Index 6 goes ahead of 7 although its start time, 50, is later than 3: the index is compared
    // first.
    c.Add(Indexed(99, 6, 50));
    auto want = Range(1, 20);
    want.insert(want.begin(), 99);
    EXPECT_EQ(Ids(c.GetSteps()), want);
  }
  // Other types: by start time, then renumbered 0, 1, 2 in the steps themselves.
  {
    CollectorLimits l = Limits(1024);
    l.app_type = 3;
    ProfileNormalCollector c(l);
    // Id 30 is stored first with Index 0 and ends with Index 2, its place by start time.
    const StepList added = {Timed(30, 30), Timed(10, 10), Timed(20, 20)};
    for (const StepPtr& s : added) c.Add(s);
    const StepList steps = c.GetSteps();
    EXPECT_EQ(Ids(steps), (std::vector<int32_t>{10, 20, 30}));
    EXPECT_EQ(Indices(steps), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(added[0]->GetIndex(), 2);  // shared with the collector, not copied
  }
}

TEST(ProfileCollectorTest, NumbersStepsWithoutTheirOwnIndex) {
  for (int mode : {kCollectNormal, kCollectCircular}) {
    SCOPED_TRACE(mode);
    auto c = Make(mode, Limits(1024));
    // The first two take 0 and 1, the third sets the running index to its own 10, and the fourth
    // continues from there with 11.
    const StepList added = {S(1), S(2), Indexed(3, 10, 0), S(4)};
    for (const StepPtr& s : added) c->Add(s);
    EXPECT_EQ(Indices(added), (std::vector<int32_t>{0, 1, 10, 11}));
    for (const StepPtr& s : added) EXPECT_EQ(s->GetParent(), -1);
  }
  // A dropped step takes no index.
  ProfileNormalCollector c(Limits(2, 1, 1));
  // The limits are normal 1, heavy 1 and maximum 2. Step 1 takes index 0, step 2 is dropped, and
  // step 3 must get 1; a 2 would mean the dropped step had used up a number.
  c.Add(S(1));
  c.Add(S(2));  // past the normal and heavy counts: dropped
  StepPtr kept = S(3);
  c.AddHeavy(kept);
  EXPECT_EQ(kept->GetIndex(), 1);
}

TEST(ProfileCollectorTest, PushOpensARegionAndPopClosesIt) {
  for (int mode : {kCollectNormal, kCollectCircular}) {
    SCOPED_TRACE(mode);
    auto c = Make(mode, Limits(1024));
    StepPtr outer = S(1), inner = S(2), child = S(3), after_inner = S(4), after_all = S(5);
    // A pushed step gets the parent in force before it and only then becomes the parent itself.
    // The indices run 0 to 4, and the parents are -1, 0, 1, 0 and -1.
    c->Push(outer);
    c->Push(inner);
    c->Add(child);
    c->Pop(inner);
    c->Add(after_inner);
    c->Pop(outer);
    c->Add(after_all);
    EXPECT_EQ(inner->GetParent(), outer->GetIndex());
    EXPECT_EQ(child->GetParent(), inner->GetIndex());
    EXPECT_EQ(after_inner->GetParent(), outer->GetIndex());
    EXPECT_EQ(after_all->GetParent(), -1);
    c->Pop(nullptr);  // an unmatched Pop changes nothing
    StepPtr last = S(6);
    c->Add(last);
    EXPECT_EQ(last->GetParent(), -1);

    // Append adds in order; AppendParentOffsetTime moves the start times first.
    auto d = Make(mode, Limits(1024));
    d->Append({Timed(1, 1), Timed(2, 2)});
    d->AppendParentOffsetTime(100, {Timed(3, 5)});
    const StepList steps = d->GetSteps();
    ASSERT_EQ(Ids(steps), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(steps[2]->GetStartTime(), 105);
  }
}

TEST(ProfileCollectorTest, LimitsAndModeComeFromTheConfiguration) {
  // The maximum is not set and stays 1,024, so 5,000 and 2,000 are both cut down to it, keeping
  // normal <= heavy <= max.
  config::testing::ScopedConfig cfg(
      "noctil.profile_step_heavy_count=5000\nnoctil.profile_step_normal_count=2000\n");
  const CollectorLimits l = ReadCollectorLimits();
  EXPECT_EQ(l.max_count, 1024);
  EXPECT_EQ(l.heavy_count, 1024);
  EXPECT_EQ(l.normal_count, 1024);
  EXPECT_EQ(l.app_type, 4);

  struct Mode {
    const char* conf;
    bool circular;
  };
  for (const Mode& m : {Mode{"", false}, Mode{"noctil.circular_profile_enabled=true\n", true},
                        Mode{"noctil.large_profile_enabled=true\n", false},
                        Mode{"noctil.split_profile_enabled=true\n", false}}) {
    SCOPED_TRACE(m.conf);
    cfg.Write(m.conf);
    // With no transaction the large and split modes fall back to the normal kind, so only the
    // circular setting expects a ring.
    auto c = NewProfileCollector(ConfiguredCollectingMode(), nullptr);
    EXPECT_EQ(dynamic_cast<ProfileCircularCollector*>(c.get()) != nullptr, m.circular);
  }

  // A context being reset keeps its collector when the kind stays, emptied and with the limits
  // of now; a change of mode gives it the other kind.
  cfg.Write("noctil.profile_step_max_count=2\n");
  std::unique_ptr<IProfileCollector> c = NewProfileCollector(kCollectNormal, nullptr);
  c->Add(S(1));
  // The raw address is kept only to compare identity after the unique_ptr has been moved through
  // the renewal.
  IProfileCollector* before = c.get();
  c = RenewProfileCollector(std::move(c), nullptr);
  EXPECT_EQ(c.get(), before);
  EXPECT_FALSE(c->HasStep());
  // The maximum of 2 applies to AddHeavy, so three of the five are dropped; a step left from
  // before the renewal would show up as well.
  for (int i = 1; i <= 5; ++i) c->AddHeavy(S(i));
  EXPECT_EQ(Ids(c->GetSteps()), Range(1, 2));
  cfg.Write("noctil.circular_profile_enabled=true\n");
  c = RenewProfileCollector(std::move(c), nullptr);
  EXPECT_NE(dynamic_cast<ProfileCircularCollector*>(c.get()), nullptr);
}

}  // namespace
}  // namespace noctild::trace
