/*
 * Instantiates TypedList once for each element kind, matching the extern template declarations in
 * its header.
 */
#include "tessel/util/list/typed_list.h"

namespace tessel::list {

template class TypedList<IntListKind>;
template class TypedList<LongListKind>;
template class TypedList<FloatListKind>;
template class TypedList<DoubleListKind>;
template class TypedList<StringListKind>;

}  // namespace tessel::list
