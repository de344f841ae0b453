/*
 * Checks the stack packs and steps, the transaction list and detail, and the request loop against
 * a harness with a fixed clock and a recording sink. Fixture puts live transactions into the
 * harness's manager, and the tests then call ActiveStacks directly. Results are read back from
 * three places: packs from the sink, texts from the harness, and steps and counters from the
 * transaction's context. The loop's pass is called by hand through AskForStacks, so the tests need
 * not wait for a period.
 */
#include "noctild/agent/active/active_stack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "noctild/agent/data/data_testing.h"
#include "noctild/agent/trace/trace_testing.h"
#include "noctild/extension/requests.h"
#include "tessel/lang/pack/active_stack_pack.h"
#include "tessel/lang/pack/text_pack.h"
#include "tessel/lang/pack/udp/control_packs.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/util/hash/hash.h"

namespace noctild::active {
namespace {

namespace pk = tessel::pack;
using trace::testing::TraceHarness;

// Replaces the random draw, so the Seq of pack and step can be compared with a known value.
constexpr int64_t kSeq = 4242;

// A harness with live transactions and the process's sends recorded.
struct Fixture {
  explicit Fixture(std::string_view conf = "", int16_t app_type = 4) : h(conf, 512, app_type) {
    // The two clocks differ on purpose: system_now gives 5000 and now gives 5100, so a test sees
    // which one a field was taken from.
    h.clock = 5000;
    h.offset = 100;
  }
  void Live(int64_t txid, int64_t thread, int64_t start = 1000) {
    auto s = TraceHarness::Start(txid, "shop", "/cart", start);
    s.ThreadId = thread;
    h.Put(s);
  }
  std::vector<const pk::ActiveStackPack*> Packs() {
    // Kept in a member because the returned pointers point into these items; another call to Packs
    // replaces them, so earlier pointers must not be used after it.
    items = sink.Items();
    std::vector<const pk::ActiveStackPack*> packs;
    for (const auto& item : items) {
      if (auto* p = dynamic_cast<const pk::ActiveStackPack*>(item.pack.get())) packs.push_back(p);
    }
    return packs;
  }
  // ProfileActive and the steps of a live transaction.
  std::pair<int32_t, trace::StepList> Profile(int64_t txid) {
    // Returns copies made inside WithContext, so the test does not touch the context afterwards.
    return h.manager->WithContext(txid, [](trace::TraceContext* c) {
      return std::make_pair(c->ProfileActive, c->Profile->GetSteps());
    });
  }

  // Order matters: stacks refers to h's manager and scope to sink, so each is declared after what
  // it uses and destroyed before it.
  TraceHarness h;
  data::testing::RecordingPackSink sink;
  data::testing::ScopedProcessSink scope{sink};
  ActiveStacks stacks{*h.manager, [] { return kSeq; }};
  std::vector<data::testing::QueuedPack> items;
};

TEST(ActiveStacksTest, StackPackAndStepByApplicationType) {
  struct Row {
    int16_t app_type;
    std::vector<int32_t> call_stack;
  };
  // Types 4 and 21 keep the text's order and type 3 reverses it; the expected CallStackHash is the
  // same for all three rows because XOR ignores order.
  for (const Row& row : {Row{4, {-423167228, 1130671908}}, Row{21, {-423167228, 1130671908}},
                         Row{3, {1130671908, -423167228}}}) {
    SCOPED_TRACE(row.app_type);
    Fixture f("", row.app_type);
    f.Live(77, 7);
    // Holds a blank line in the middle and a newline at the end, so two hashes are expected, not
    // four.
    f.stacks.SendActiveStack(77, "a.php:10\n\nb.php:20\n");
    const auto packs = f.Packs();
    ASSERT_EQ(packs.size(), 1u);
    const pk::ActiveStackPack& p = *packs[0];
    EXPECT_EQ(p.CallStack, row.call_stack) << "blank lines are neither counted nor hashed";
    EXPECT_EQ(p.CallStackHash, -1516088288);
    EXPECT_EQ(p.Seq, kSeq);
    EXPECT_EQ(p.ProfileSeq, 77);
    EXPECT_EQ(p.Elapsed, 4000) << "the agent clock minus the start";
    EXPECT_EQ(p.header.Time, 5100) << "the server's clock";
    std::vector<trace::HashText> stack_texts;
    for (const trace::HashText& t : f.h.texts.Records()) {
      // The harness may record texts of other kinds too; just the stack lines are counted here.
      if (t.kind == pk::TEXT_STACK_ELEMENTS) stack_texts.push_back(t);
    }
    ASSERT_EQ(stack_texts.size(), 2u);
    const auto [active, steps] = f.Profile(77);
    EXPECT_EQ(active, 1);
    ASSERT_EQ(steps.size(), 1u);
    const auto* step = dynamic_cast<const tessel::step::ActiveStackStep*>(steps[0].get());
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->Seq, kSeq);
    EXPECT_TRUE(step->HasCallstack);
    EXPECT_EQ(step->GetStartTime(), 4000);
    // An answer without a message has index -1, so the option bit for an index stays unset.
    EXPECT_FALSE(step->IsTrue(2));
  }
}

TEST(ActiveStacksTest, DepthEmptyStackAndEndedTransactions) {
  Fixture f("noctil.trace_active_callstack_depth=50\n", 3);
  f.Live(5, 1);
  std::string stack;
  // Sixty lines against a depth of 50: l51 to l60 are cut first, then the rest is reversed, so l50
  // comes first and l1 last.
  for (int i = 1; i <= 60; ++i) stack += "l" + std::to_string(i) + "\n";
  f.stacks.SendActiveStack(5, stack);
  f.stacks.SendActiveStack(5, "");
  f.stacks.SendActiveStack(6, "a.php:1");  // not live
  // Ending the transaction takes it out of the live ones, so the same call that worked above now
  // sends nothing.
  f.h.Put(TraceHarness::End(5));
  f.stacks.SendActiveStack(5, "a.php:1");  // ended
  const auto packs = f.Packs();
  ASSERT_EQ(packs.size(), 2u);
  ASSERT_EQ(packs[0]->CallStack.size(), 50u);
  EXPECT_EQ(packs[0]->CallStack.front(), tessel::hash::HashStr("l50")) << "type 3: reversed";
  EXPECT_EQ(packs[0]->CallStack.back(), tessel::hash::HashStr("l1"));
  EXPECT_EQ(packs[1]->CallStack, std::vector<int32_t>{0}) << "an empty stack is one empty line";
}

TEST(ActiveStacksTest, MessageStackTakesTimeAndStepIndexFromTheMessage) {
  Fixture f;
  f.Live(9, 2);
  struct Row {
    int32_t index;
    bool indexed;
  };
  // Parent is 1 in both rows, but with Index -1 Send does not apply it.
  for (const Row& row : {Row{3, true}, Row{-1, false}}) {
    tessel::udp::UdpActiveStackPack1 m;
    m.Txid = 9;
    m.Time = 2500;
    m.Index = row.index;
    m.Parent = 1;
    m.Stack = "a.php:10";
    f.stacks.SendActiveStack1(m);
  }
  tessel::udp::UdpActiveStatsPack other;
  other.Txid = 9;
  f.stacks.SendActiveStack1(other);  // not a stack: ignored
  const auto packs = f.Packs();
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[0]->header.Time, 2500);
  // The message's 2500 minus the start 1000; the harness clock of 5000 plays no part.
  EXPECT_EQ(packs[0]->Elapsed, 1500);
  const auto [active, steps] = f.Profile(9);
  // Two stacks were counted; the ignored pack added neither a count nor a step.
  EXPECT_EQ(active, 2);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]->GetIndex(), 3);
  EXPECT_EQ(steps[0]->GetParent(), 1);
  EXPECT_TRUE(steps[0]->IsTrue(2));
  EXPECT_FALSE(steps[1]->IsTrue(2));
}

TEST(ActiveStacksTest, ActiveListAndDetail) {
  Fixture f;
  f.Live(1, 11);
  f.Live(2, 12, 2000);
  // Sets the fields in place, with EndCpu below StartCpu for a difference of -30, which the list
  // and the detail treat differently. The 0 is just a result for WithContext to hand back.
  f.h.manager->WithContext(2, [](trace::TraceContext* c) {
    c->StartCpu = 50;
    c->EndCpu = 20;
    c->SqlCount = 3;
    c->HttpHost = "api";
    return 0;
  });
  const auto list = f.stacks.GetActiveTxList();
  EXPECT_EQ(list->Size(), 18u);
  // Reads number columns only: for a text column such as tx_name the cast to DecimalValue would
  // give null.
  auto column = [&](const std::string& key) {
    std::vector<int64_t> v;
    const auto l = std::dynamic_pointer_cast<tessel::value::ListValue>(list->Get(key));
    for (size_t i = 0; i < l->Size(); ++i) {
      v.push_back(std::dynamic_pointer_cast<tessel::value::DecimalValue>(l->Get(i))->Val);
    }
    return v;
  };
  EXPECT_EQ(column("profile"), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(column("threadId"), (std::vector<int64_t>{11, 12}));
  // One clock reading of 5000 minus the starts 1000 and 2000.
  EXPECT_EQ(column("elapsed"), (std::vector<int64_t>{4000, 3000}));
  EXPECT_EQ(column("cputime"), (std::vector<int64_t>{0, 0})) << "a negative difference is 0";
  EXPECT_EQ(column("sqlCount"), (std::vector<int64_t>{0, 3}));

  const auto detail = f.stacks.GetCurrentStackDetail(2, "a.php:1\nb.php:2");
  EXPECT_EQ(detail->GetLong("cputime"), -30) << "the detail is not clamped";
  EXPECT_EQ(detail->GetString("httpHost"), "api");
  // These keys are left out, not written empty or 0, when the context has no value for them.
  EXPECT_FALSE(detail->ContainsKey("httpContentType"));
  EXPECT_FALSE(detail->ContainsKey("act_sql"));
  EXPECT_FALSE(detail->ContainsKey("mtid"));
  const auto stack = std::dynamic_pointer_cast<tessel::value::ListValue>(detail->Get("callstack"));
  ASSERT_TRUE(stack);
  EXPECT_EQ(stack->Size(), 2u);
  EXPECT_FALSE(f.stacks.GetCurrentStackDetail(2, "one line")->ContainsKey("callstack"));
  EXPECT_TRUE(f.stacks.GetCurrentStackDetail(3, "a\nb")->IsEmpty()) << "not live";
}

TEST(ActiveStacksTest, LoopPassAsksAtMostCountTransactionsAndPeriodIsAtLeastTwoSeconds) {
  Fixture f("noctil.active_stack_enabled=true\nnoctil.active_stack_count=2\n");
  f.Live(77, 7);
  f.Live(78, 8);
  f.Live(79, 9);
  std::vector<std::string> sent;
  const RequestSender record = [&](int32_t code, int64_t arg, std::span<const int64_t> numbers) {
    sent.push_back(extension::RequestText(code, arg, numbers));
  };
  f.stacks.AskForStacks(record);
  // The numbers are the thread, then the transaction. Transaction 79 is third in the table and
  // falls to the count of 2.
  EXPECT_EQ(sent, (std::vector<std::string>{"0,0,7 77 ", "0,0,8 78 "}));

  struct Row {
    const char* conf;
    int64_t ms;
  };
  for (const Row& row :
       {Row{"noctil.active_stack_second=0\n", 2000}, Row{"noctil.active_stack_second=1\n", 2000},
        Row{"noctil.active_stack_second=5\n", 5000}}) {
    // Replaces the configuration for this row only; PeriodMs reads it at the call.
    config::testing::ScopedConfig cfg(row.conf);
    EXPECT_EQ(ActiveStacks::PeriodMs(), row.ms) << row.conf;
  }
  {
    config::testing::ScopedConfig off("noctil.active_stack_enabled=false\n");
    sent.clear();
    f.stacks.AskForStacks(record);
    EXPECT_TRUE(sent.empty());
  }
  // The first pass would come after at least 2 s, so Stop normally ends the wait before any
  // request is recorded. It also joins the thread, which must not outlive sent.
  f.stacks.StartLoop(record);
  f.stacks.Stop();  // returns at once: the loop's wait ends on stop
}

}  // namespace
}  // namespace noctild::active
