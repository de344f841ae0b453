// Values shared between threads once built: several threads write, compare and look up the same
// map at once (as two packs holding one value are written by two sender threads), copy the shared
// null value and read their own input with the per-thread nesting count.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tessel/lang/value/int_map_value.h"
#include "tessel/lang/value/map_value.h"

namespace tessel::value {
namespace {

TEST(ValueStressTest, SharedValuesReadByManyThreads) {
  auto shared = NewMapValue();
  for (int i = 0; i < 50; ++i) shared->PutLong("k" + std::to_string(i), i);
  auto nested = NewIntMapValue();
  nested->Put(1, shared);
  shared->Put("list", NewListValue({NULL_VALUE, NewTextValue("x")}));
  auto twin = NewMapValue();
  twin->PutAll(*shared);

  io::DataOutputX expect_out;
  WriteValue(expect_out, nested);
  const io::Bytes expected = expect_out.Release();

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        io::DataOutputX out;
        WriteValue(out, nested);
        if (out.View().size() != expected.size()) ++mismatches;
        // Comparisons in both directions at once: no two maps' locks are held together.
        const bool eq = t % 2 == 0 ? shared->Equals(twin) : twin->Equals(shared);
        if (!eq) ++mismatches;
        if (shared->GetLong("k7") != 7) ++mismatches;
        const ValuePtr n = NULL_VALUE;
        if (n->GetValueType() != VALUE_NULL) ++mismatches;
        io::DataInputX in(expected);
        if (!ReadValue(in)->Equals(nested)) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tessel::value
