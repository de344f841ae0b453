/*
 * Checks that equal seeds replay the same keys and that reseeding from the clock leaves that
 * sequence.
 */
#include "tessel/util/keygen/keygen.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace tessel::keygen {
namespace {

TEST(KeygenTest, SeedRepeatsAndReseedChanges) {
  SeedWith(42);
  std::vector<int64_t> first;
  for (int i = 0; i < 8; ++i) first.push_back(Next());
  SeedWith(42);
  std::vector<int64_t> again;
  for (int i = 0; i < 8; ++i) again.push_back(Next());
  EXPECT_EQ(first, again);
  // The set drops duplicates, so equal sizes mean that the eight keys all differ.
  EXPECT_EQ(std::set<int64_t>(first.begin(), first.end()).size(), first.size());

  Seed();
  std::vector<int64_t> reseeded;
  for (int i = 0; i < 8; ++i) reseeded.push_back(Next());
  EXPECT_NE(reseeded, first);
}

}  // namespace
}  // namespace tessel::keygen
