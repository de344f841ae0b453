/*
 * Writes the tag section of a tagged pack, reads its maps back and turns single field values into
 * plain numbers. WriteTagPart settles the hash in the caller's variable before sending it, so a
 * pack's later writes reuse that number. ReadMapField serves both the tags and the fields of a
 * read. The two Field functions handle the same set of value codes, so a new numeric code needs a
 * case in both.
 */
#include "tessel/lang/pack/tagged_pack.h"

#include "tessel/util/hash/hash.h"

namespace tessel::pack {

void WriteTagPart(io::DataOutputX& out, const value::MapValue* tags, int64_t& hash,
                  const char* pack_name) {
  if (tags == nullptr) {
    throw io::WriteError(std::string(pack_name) + ": cannot write absent tags");
  }
  // A known hash goes out as it stands. With empty tags a hash of 0 is sent and stays 0, so a
  // later write that does have tags can still compute it.
  if (hash != 0 || tags->IsEmpty()) {
    out.WriteDecimal(hash);
    value::WriteMapValue(out, *tags);
    return;
  }
  // The hash goes in front of the bytes it is computed over, so the tags are written aside first.
  io::DataOutputX buf;
  value::WriteMapValue(buf, *tags);
  hash = hash::Hash64(buf.View());
  out.WriteDecimal(hash);
  out.WriteBytes(buf.View());
}

std::shared_ptr<value::MapValue> ReadMapField(io::DataInputX& in, const char* what) {
  value::ValuePtr v = value::ReadValue(in);
  // The type code must be checked first, because the static cast below does no checking of its
  // own.
  if (v->GetValueType() != value::VALUE_MAP) {
    throw io::ReadError(std::string(what) + " are not a map value: code " +
                        std::to_string(v->GetValueType()));
  }
  return std::static_pointer_cast<value::MapValue>(std::move(v));
}

// An absent value and a value without a number both give 0, so a caller cannot tell them from a
// stored 0.
double FieldAsDouble(const value::Value* v) {
  if (v == nullptr) return 0;
  switch (v->GetValueType()) {
    case value::VALUE_DECIMAL:
      return static_cast<double>(static_cast<const value::DecimalValue*>(v)->Val);
    case value::VALUE_DECIMAL_INT:
      return static_cast<const value::IntValue*>(v)->Val;
    case value::VALUE_DECIMAL_LONG:
      return static_cast<double>(static_cast<const value::LongValue*>(v)->Val);
    case value::VALUE_FLOAT:
      return static_cast<const value::FloatValue*>(v)->Val;
    case value::VALUE_DOUBLE:
      return static_cast<const value::DoubleValue*>(v)->Val;
    case value::VALUE_DOUBLE_SUMMARY:
    case value::VALUE_LONG_SUMMARY:
      return static_cast<const value::SummaryValue*>(v)->DoubleAvg();
    default:
      return 0;
  }
}

int64_t FieldAsLong(const value::Value* v) {
  if (v == nullptr) return 0;
  switch (v->GetValueType()) {
    case value::VALUE_DECIMAL:
      return static_cast<const value::DecimalValue*>(v)->Val;
    case value::VALUE_DECIMAL_INT:
      return static_cast<const value::IntValue*>(v)->Val;
    case value::VALUE_DECIMAL_LONG:
      return static_cast<const value::LongValue*>(v)->Val;
    case value::VALUE_FLOAT:
      // Goes through DoubleToLong because a plain cast of NaN or of an out-of-range number is
      // undefined in C++.
      return value::DoubleToLong(static_cast<const value::FloatValue*>(v)->Val);
    case value::VALUE_DOUBLE:
      return value::DoubleToLong(static_cast<const value::DoubleValue*>(v)->Val);
    case value::VALUE_DOUBLE_SUMMARY:
    case value::VALUE_LONG_SUMMARY:
      return static_cast<const value::SummaryValue*>(v)->LongAvg();
    default:
      return 0;
  }
}

}  // namespace tessel::pack
