/*
 * Checks both project key types against shared case tables, then their use in a linked map, and
 * finally the event name tables. Most key cases run through PKIND and POID alike, because the two
 * must agree on hash and order while still refusing each other in Equals.
 */
#include "tessel/lang/keys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "tessel/lang/constants.h"
#include "tessel/lang/variable/int_tuple.h"
#include "tessel/util/hmap/linked_map.h"

namespace tessel::lang {
namespace {

// Added to a project code, this changes only the upper half, which exposes code that drops the
// high 32 bits.
constexpr int64_t k2p32 = int64_t{1} << 32;

TEST(ProjectKeyTest, Hash) {
  struct Case {
    int64_t pcode;
    int32_t second;
    uint64_t hash;
  };
  // The first row is 961 + 31 * 2 + 1 = 1024. In the fourth, all ones xor the low 32 ones leaves
  // 0xFFFFFFFF00000000, plus 961 (0x3C1); an arithmetic shift would have cancelled everything to
  // 961.
  const Case cases[] = {
      {1, 2, 1024},
      {k2p32 + 1, 0, static_cast<uint64_t>(k2p32) + 961},  // low halves cancel
      {0, -1, 930},                                        // the second field sign-extended
      {-1, 0, 0xFFFFFFFF000003C1u},                        // the shift is logical
      {INT64_MAX, INT32_MAX, 0x7FFFFFFF80000000ull + 961 + 31ull * 0x7FFFFFFF},  // wraps
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PKIND(c.pcode, c.second).Hash(), c.hash) << c.pcode << "," << c.second;
    EXPECT_EQ(POID(c.pcode, c.second).Hash(), c.hash) << c.pcode << "," << c.second;
  }
}

TEST(ProjectKeyTest, EqualsComparesFieldsAndRefusesOtherKinds) {
  const auto a = NewPKIND(5, 7);
  EXPECT_TRUE(a->Equals(*a));
  EXPECT_TRUE(a->Equals(*NewPKIND(5, 7)));
  EXPECT_FALSE(a->Equals(*NewPKIND(5, 8)));
  EXPECT_FALSE(a->Equals(*NewPKIND(6, 7)));
  // The pointer overload answers false for null, whereas a key of another type throws.
  EXPECT_FALSE(a->Equals(static_cast<const hmap::LinkedKey*>(nullptr)));
  // The numbers match on purpose, so the type alone causes the refusal.
  EXPECT_THROW(a->Equals(*NewPOID(5, 7)), std::invalid_argument);
  EXPECT_THROW(NewPOID(5, 7)->Equals(variable::I2(5, 7)), std::invalid_argument);
  EXPECT_TRUE(NewPOID(5, 7)->Equals(*NewPOID(5, 7)));
}

TEST(ProjectKeyTest, CompareToIsSignedFieldByField) {
  struct Case {
    POID a, b;
    int want;
  };
  // {5, 1} sorts before {6, 0} although its second field is larger. The rows with -1 would come
  // out reversed if the fields were compared as unsigned.
  const Case cases[] = {
      {{5, 1}, {6, 0}, -1},  {{6, 0}, {5, 1}, 1},   {{5, 1}, {5, 1}, 0},
      {{5, -1}, {5, 1}, -1}, {{-1, 9}, {1, 0}, -1}, {{5, 2}, {5, 1}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.CompareTo(c.b), c.want) << c.a.ToString() << c.b.ToString();
    // The same rows are rebuilt as PKIND, whose CompareTo is separate code.
    EXPECT_EQ(PKIND(c.a.PCode, c.a.Oid).CompareTo(PKIND(c.b.PCode, c.b.Oid)), c.want);
  }
}

TEST(ProjectKeyTest, AccessorsAndText) {
  const PKIND k(1, 2);
  EXPECT_EQ(k.GetPCode(), 1);
  EXPECT_EQ(k.GetOid(), 2);
  EXPECT_EQ(k.ToString(), "[ 1 , 2 ]\n");
  EXPECT_EQ(POID(-3, 40).ToString(), "[ -3 , 40 ]\n");
}

TEST(ProjectKeyTest, KeysALinkedMap) {
  hmap::LinkedMap<int> m;
  // This key and the next share the low 32 bits of the project code and the object id, so two
  // entries survive only if the full code is compared.
  m.Put(NewPOID(k2p32 + 1, 3), 10);
  m.Put(NewPOID(1, 3), 20);
  m.Put(NewPOID(k2p32 + 1, 3), 11);  // an equal key object replaces the value
  EXPECT_EQ(m.Size(), 2);
  // Lookups use freshly made keys, so they succeed by hash and field equality, not by object
  // identity.
  EXPECT_EQ(m.Get(NewPOID(k2p32 + 1, 3)), 11);
  EXPECT_EQ(m.Get(NewPOID(1, 3)), 20);
  EXPECT_FALSE(m.ContainsKey(NewPOID(1, 4)));
}

TEST(ConstantsTest, NameTablesAreInverse) {
  const std::pair<int32_t, const char*> levels[] = {{EVENT_LEVEL_CRITICAL, "CRITICAL"},
                                                    {EVENT_LEVEL_WARNING, "WARNING"},
                                                    {EVENT_LEVEL_INFO, "INFO"},
                                                    {EVENT_LEVEL_NONE, "NONE"}};
  const std::pair<int32_t, const char*> statuses[] = {{EVENT_STATUS_ON, "ON"},
                                                      {EVENT_STATUS_OFF, "OFF"},
                                                      {EVENT_STATUS_DISABLED, "DISABLED"},
                                                      {EVENT_STATUS_ACKNOWLEDGE, "ACKNOWLEDGE"}};
  // The sizes catch extra entries, which the loops below would miss.
  EXPECT_EQ(EventLevelName().size(), 4u);
  EXPECT_EQ(EventLevelValue().size(), 4u);
  for (const auto& [n, name] : levels) {
    EXPECT_EQ(EventLevelName().at(n), name);
    EXPECT_EQ(EventLevelValue().at(name), n);
  }
  EXPECT_EQ(EventStatusName().size(), 4u);
  EXPECT_EQ(EventStatusValue().size(), 4u);
  for (const auto& [n, name] : statuses) {
    EXPECT_EQ(EventStatusName().at(n), name);
    EXPECT_EQ(EventStatusValue().at(name), n);
  }
  // Names match by exact case.
  EXPECT_FALSE(EventLevelValue().contains("critical"));
}

}  // namespace
}  // namespace tessel::lang
