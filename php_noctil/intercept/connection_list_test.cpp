#include "php_noctil/intercept/connection_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace php_noctil::intercept {
namespace {

const core::RequestAllocator& heap = core::malloc_allocator();

// One step of a case: register, close (by key, or by type with `by_type`), or close the newest
// of the type (handle 0).
struct Op {
  enum Kind { kAdd, kRemove } kind;
  int64_t handle;
  uint32_t type;
  const char* text = nullptr;
  bool by_type = false;
};

Op Add(int64_t handle, uint32_t type, const char* text) {
  return {Op::kAdd, handle, type, text};
}
Op Close(int64_t handle, uint32_t type, bool by_type = false) {
  return {Op::kRemove, handle, type, nullptr, by_type};
}

// The list newest first as "handle/type/references/text", entries joined by " ".
std::string Describe(const RequestList& list) {
  std::string out;
  int32_t nodes = 0;
  for (const core::ListNode* node = list.head; node != nullptr; node = node->next, ++nodes) {
    const auto* e = static_cast<const DbConnectionEntry*>(node->data);
    if (!out.empty()) out += " ";
    out += std::to_string(e->handle_id) + "/" + std::to_string(e->db_type) + "/" +
           std::to_string(e->ref_count) + "/" + (e->connection_text ? e->connection_text : "-");
  }
  EXPECT_EQ(nodes, list.count) << "the count always equals the entries";
  return out;
}

struct Case {
  const char* name;
  int64_t bound;
  std::vector<Op> ops;
  std::string after;
};

TEST(ConnectionListTest, RegistrationsClosesAndTheBound) {
  const Case cases[] = {
      {"same key twice holds two references", 20, {Add(5, 22, "h"), Add(5, 22, "h")}, "5/22/2/h"},
      {"each close drops one reference",
       20,
       {Add(5, 22, "h"), Add(5, 22, "h"), Close(5, 22)},
       "5/22/1/h"},
      {"the last close removes the entry",
       20,
       {Add(5, 22, "h"), Add(5, 22, "h"), Close(5, 22), Close(5, 22)},
       ""},
      {"one handle, two libraries", 20, {Add(5, 20, "a"), Add(5, 22, "b")}, "5/22/1/b 5/20/1/a"},
      {"a reused handle with another text is a new connection",
       20,
       {Add(5, 22, "old"), Add(5, 22, "old"), Add(5, 22, "new")},
       "5/22/1/new"},
      {"a text given later replaces none", 20, {Add(5, 20, nullptr), Add(5, 20, "h")}, "5/20/1/h"},
      {"the bound evicts the oldest",
       2,
       {Add(1, 10, "a"), Add(2, 10, "b"), Add(3, 10, "c")},
       "3/10/1/c 2/10/1/b"},
      {"a bound of 0 keeps the newest", 0, {Add(1, 10, "a"), Add(2, 10, "b")}, "2/10/1/b"},
      {"a negative bound keeps the newest", -5, {Add(1, 10, "a"), Add(2, 10, "b")}, "2/10/1/b"},
      {"bound 0: closing the only entry empties the list",
       0,
       {Add(1, 10, "a"), Close(1, 10), Close(1, 10)},
       ""},
      {"handle 0 registers nothing", 20, {Add(0, 10, "a")}, ""},
      {"a negative object id is a key", 20, {Add(-7, 20, "a")}, "-7/20/1/a"},
      {"close by type takes the newest of the type",
       20,
       {Add(1, 10, "a"), Add(2, 10, "b"), Add(3, 22, "c"), Close(0, 10, true)},
       "3/22/1/c 1/10/1/a"},
      {"close by type drops one reference only",
       20,
       {Add(1, 10, "a"), Add(1, 10, "a"), Close(0, 10, true)},
       "1/10/1/a"},
      {"close without a handle and without the flag does nothing",
       20,
       {Add(1, 10, "a"), Close(0, 10)},
       "1/10/1/a"},
      {"closing an unknown handle does nothing, also with the flag",
       20,
       {Add(1, 10, "a"), Close(9, 10, true), Close(1, 22)},
       "1/10/1/a"},
  };
  for (const Case& c : cases) {
    RequestList list{};
    for (const Op& op : c.ops) {
      if (op.kind == Op::kAdd) {
        db_connection_add(list, c.bound, op.handle, op.text, op.type, heap);
      } else {
        db_connection_remove(list, op.handle, op.type, op.by_type);
      }
    }
    EXPECT_EQ(Describe(list), c.after) << c.name;
    db_connection_free_all(list, heap);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.count, 0);
  }
}

TEST(ConnectionListTest, SqlStepTakesTheKeyElseTheNewestOfItsType) {
  RequestList list{};
  db_connection_add(list, 20, 1, "first", 22, heap);
  db_connection_add(list, 20, 2, "second", 22, heap);
  db_connection_add(list, 20, 3, "object", 20, heap);
  db_connection_add(list, 20, 4, nullptr, 40, heap);
  struct Row {
    int64_t handle;
    uint32_t type;
    const char* want;  // null: no text
  };
  const Row rows[] = {
      {1, 22, "first"},  {2, 22, "second"}, {99, 22, "second"}, {0, 22, "second"},
      {1, 20, "object"}, {1, 10, nullptr},  {4, 40, nullptr},
  };
  char* slot = static_cast<char*>(std::malloc(4));
  for (const Row& row : rows) {
    select_connection_text(slot, list, row.handle, row.type, heap);
    if (row.want == nullptr) {
      EXPECT_EQ(slot, nullptr) << row.handle << "/" << row.type;
    } else {
      ASSERT_NE(slot, nullptr) << row.handle << "/" << row.type;
      EXPECT_STREQ(slot, row.want) << row.handle << "/" << row.type;
    }
  }
  select_connection_text_by_type(slot, list, 22, heap);
  EXPECT_STREQ(slot, "second");
  select_connection_text_by_type(slot, list, 90, heap);
  EXPECT_EQ(slot, nullptr);
  db_connection_free_all(list, heap);
}

TEST(ConnectionListTest, SqlStepCarriesTheFirst4096BytesAndTheListTheWholeText) {
  RequestList list{};
  const std::string text(5000, 'h');
  db_connection_add(list, 20, 1, text.c_str(), 10, heap);
  EXPECT_EQ(std::string(db_connection_find(list, 1, 10)->connection_text), text);
  char* slot = nullptr;
  select_connection_text(slot, list, 1, 10, heap);
  EXPECT_EQ(std::string(slot), text.substr(0, 4096));
  std::free(slot);
  db_connection_free_all(list, heap);
}

}  // namespace
}  // namespace php_noctil::intercept
