#include "tessel/lang/step/step_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/step/step_types.h"

namespace tessel::step {
namespace {

std::unique_ptr<DBCStep> ExampleDbc() {
  auto s = NewDBCStep();
  s->SetParent(-1);
  s->SetIndex(10);
  s->SetStartTime(0);
  s->Hash = 0;
  s->Elapsed = 5;
  s->Error = 0;
  return s;
}

TEST(StepWriterTest, ProfileByteForm) {
  const std::vector<std::unique_ptr<Step>>* none = nullptr;
  EXPECT_FALSE(ToBytesStep(none).has_value());

  const std::vector<std::unique_ptr<Step>> empty;
  ASSERT_TRUE(ToBytesStep(&empty).has_value());
  EXPECT_TRUE(ToBytesStep(&empty)->empty());

  std::vector<std::unique_ptr<Step>> one;
  one.push_back(ExampleDbc());
  EXPECT_EQ(*ToBytesStep(&one),
            (io::Bytes{0x08, 0x01, 0xFF, 0x01, 0x0A, 0x00, 0x00, 0x01, 0x05, 0x00}));

  // Pairs are concatenated in list order with nothing between or after them; an absent element
  // holds no step and is skipped.
  std::vector<std::unique_ptr<Step>> three;
  auto msg = NewMessageStep();
  msg->Desc = "x";
  three.push_back(std::move(msg));
  three.push_back(nullptr);
  three.push_back(ExampleDbc());
  EXPECT_EQ(*ToBytesStep(&three), (io::Bytes{0x07, 0, 0, 0, 0, 0, 0, 0x01, 'x', 0x08, 0x01, 0xFF,
                                             0x01, 0x0A, 0x00, 0x00, 0x01, 0x05, 0x00}));

  // Plain pointers serve as well, and WriteSteps appends to what the writer holds.
  const std::vector<const Step*> raw = {one[0].get()};
  io::DataOutputX out;
  out.WriteByte(0xEE);
  WriteSteps(out, raw);
  EXPECT_EQ(out.Size(), 11);
  EXPECT_EQ(out.View()[0], 0xEE);
  EXPECT_EQ(out.View()[1], STEP_DBC);
}

// A stack longer than a Short count can announce fails before anything is written, so a profile
// being built never holds half a step.
TEST(StepWriterTest, OversizedStackFailsWithoutWriting) {
  struct Row {
    const char* name;
    std::unique_ptr<Step> step;
  };
  const std::vector<int32_t> too_long(32768, 1);
  std::vector<Row> rows;
  auto m = NewMethodStepX();
  m->Stack = too_long;
  rows.push_back({"method", std::move(m)});
  auto q = NewSqlStepX();
  q->Stack = too_long;
  rows.push_back({"sql", std::move(q)});
  for (uint8_t version : {0, 1, 2}) {
    auto h = NewHttpcStepX();
    h->Version = version;
    h->Stack = too_long;
    rows.push_back({"httpc", std::move(h)});
  }
  for (const Row& r : rows) {
    io::DataOutputX out;
    out.WriteByte(0xEE);
    EXPECT_THROW(WriteStep(out, *r.step), io::WriteError) << r.name;
    EXPECT_EQ(out.Size(), 1) << r.name;
  }

  auto fits = NewSqlStepX();
  fits->Stack.assign(32767, -1);
  io::DataOutputX out;
  WriteStep(out, *fits);
  // type, 3 abstract, lead, hash, elapsed, error, xtype, dbc, P1, P2, pcrc, cpu, mem, stack
  EXPECT_EQ(out.Size(), 15 + 2 + 32767 * 4);
  EXPECT_EQ(out.View()[15], 0x7F);
  EXPECT_EQ(out.View()[16], 0xFF);
}

}  // namespace
}  // namespace tessel::step
