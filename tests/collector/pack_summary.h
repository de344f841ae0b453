// What the server makes of one pack: the JSON event that summarises it by type, and the further
// events inside it (the records of a text pack, the members of a batch after decompression).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessel/lang/pack/pack.h"
#include "tessel/lang/pack/param_pack.h"
#include "tessel/lang/value/value.h"

namespace collector {

using Json = nlohmann::ordered_json;

// Text as a string, numbers as numbers, maps as objects, lists and arrays as arrays, bytes as
// lower-case hexadecimal text, an address as its dotted text, summaries and the rest as their
// text form; the absent value as null.
Json ValueToJson(const tessel::value::Value* v);

// A new empty pack for a type number: the factory's, plus the two statistics forms that it does
// not build (2305 and 2321). nullptr for a number without a body.
tessel::pack::PackPtr NewPackFor(int16_t type);

struct PackSink {
  // Every event made, in order.
  std::function<void(Json)> emit;
  // Every parameter pack read, top-level or batch member, after its event was emitted.
  std::function<void(tessel::pack::ParamPack&, const Json& event)> on_param;
  // Every pack read, top-level or batch member, after its event was emitted (optional).
  std::function<void(const tessel::pack::Pack&, const Json& event)> on_pack;
  // A batch's records after decompression, before its members are read (optional).
  std::function<void(std::span<const uint8_t>)> on_batch;
};

// Decodes the pack in payload (its type Short and its body; zero padding may follow) and emits a
// "pack" event: the fields of base first, then "seq", "type", "name", "size" (the payload's
// length), "pad" (bytes after the pack, when any), the header ("pcode", "oid", "okind", "onode",
// "time") and the type's summary. A text pack adds one "text" event per record, a batch one
// "member" event per pack in it ("batch" = seq, "index"), with their own texts. What cannot be
// read gives an "error" event instead, naming type and reason; a type without a body gives a
// "pack" event with type, name and size only.
void DecodePack(std::span<const uint8_t> payload, const Json& base, int64_t seq,
                const PackSink& sink);

}  // namespace collector
