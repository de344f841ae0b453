/*
 * Compares two rows of a column, as needed to break sorting ties, and builds an empty column list
 * from its kind byte.
 */
#include "tessel/util/list/any_list.h"

#include "tessel/util/list/typed_list.h"

namespace tessel::list {

int CompareChild(const AnyList& child, bool ord, int64_t i1, int64_t i2) {
  // Swapping the positions reverses the order, while equal values still give 0.
  const int64_t a = ord ? i1 : i2;
  const int64_t b = ord ? i2 : i1;
  if (child.GetType() == ANYLIST_STRING) {
    const int c = child.GetString(a).compare(child.GetString(b));
    return c == 0 ? 0 : (c > 0 ? 1 : -1);
  }
  const double x = child.GetDouble(a);
  const double y = child.GetDouble(b);
  if (x == y) return 0;
  // With a NaN both tests are false, so the result is -1 whichever way round the positions come.
  return x > y ? 1 : -1;
}

AnyListPtr CreateAnyList(uint8_t kind) {
  switch (kind) {
    case ANYLIST_INT:
      return NewIntListDefault();
    case ANYLIST_LONG:
      return NewLongListDefault();
    case ANYLIST_FLOAT:
      return NewFloatListDefault();
    case ANYLIST_DOUBLE:
      return NewDoubleListDefault();
    default:
      return NewStringListDefault();
  }
}

}  // namespace tessel::list
