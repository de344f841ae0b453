/*
 * Turns the bytes of one pack into JSON events and hands them to the caller's PackSink. DecodePack
 * starts ReadOne, which builds an empty pack by type number, lets it read its body and adds the
 * fields chosen for that type. Texts then go through EmitTexts, and a top-level batch through
 * EmitMembers, which calls ReadOne again for each member; a batch inside a batch is summarised but
 * not opened, which bounds the recursion. Nothing is kept between calls, and a container's event
 * comes out before those of its contents.
 */
#include "tests/collector/pack_summary.h"

#include <algorithm>
#include <string>

#include "tessel/io/data_input.h"
#include "tessel/io/io_error.h"
#include "tessel/lang/pack/counter_pack.h"
#include "tessel/lang/pack/hit_map_pack1.h"
#include "tessel/lang/pack/log_sink_pack.h"
#include "tessel/lang/pack/profile_pack.h"
#include "tessel/lang/pack/stat_error_pack.h"
#include "tessel/lang/pack/stat_general_pack.h"
#include "tessel/lang/pack/stat_httpc_pack.h"
#include "tessel/lang/pack/stat_remote_ip_pack.h"
#include "tessel/lang/pack/stat_service_pack.h"
#include "tessel/lang/pack/stat_sql_pack.h"
#include "tessel/lang/pack/stat_transaction_pack.h"
#include "tessel/lang/pack/stat_user_agent_pack.h"
#include "tessel/lang/pack/text_pack.h"
#include "tessel/lang/pack/zip_pack.h"
#include "tessel/lang/step/step_reader.h"
#include "tessel/lang/value/array_value.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/lang/value/map_value.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/util/compressutil/compressutil.h"
#include "tessel/util/hash/hash.h"
#include "tests/collector/access_key.h"

namespace collector {
namespace {

namespace pk = tessel::pack;
namespace val = tessel::value;
using tessel::io::DataInputX;

// Calls ValueToJson for each entry, which calls back here for a map inside a map. Json keeps
// insertion order, so the keys appear in the order Snapshot gives them.
Json MapToJson(const val::MapValue& m) {
  Json o = Json::object();
  for (const auto& [key, v] : m.table.Snapshot()) o[key] = ValueToJson(v.get());
  return o;
}

// The cast is unchecked: the caller has to name the array class that belongs to the value's type
// tag, as the switch in ValueToJson does.
template <typename Array>
Json ArrayToJson(const val::Value* v) {
  return Json(static_cast<const Array*>(v)->Val);
}

void SummarizeProfile(const pk::ProfilePack& p, Json& e) {
  // Without a transaction these fields are left out, not set to zero; the steps are counted either
  // way.
  if (const auto& tx = p.Transaction) {
    e["txid"] = tx->Txid;
    e["service"] = tx->Service;
    e["elapsed"] = tx->Elapsed;
    e["tx_error"] = tx->Error;
    e["end_time"] = tx->EndTime;
    e["sql_count"] = tx->SqlCount;
    e["httpc_count"] = tx->HttpcCount;
  }
  // The steps are decoded just to be counted. An exception from that reaches the catch in ReadOne,
  // so the whole pack becomes an error event.
  e["steps"] = tessel::step::ReadSteps(p.Steps).size();
}

void SummarizeCounter(const pk::CounterPack1& c, Json& e) {
  e["duration"] = c.Duration;
  e["service_count"] = c.ServiceCount;
  e["service_error"] = c.ServiceError;
  e["service_time"] = c.ServiceTime;
  e["act_svc_count"] = c.ActSvcCount;
  e["tps"] = c.Tps;
  e["resp_time"] = c.RespTime;
  e["cpu"] = c.Cpu;
  e["mem"] = c.Mem;
  e["pid"] = c.Pid;
  e["pack_dropped"] = c.PackDropped;
  e["sql_count"] = c.SqlCount;
  e["sql_time"] = c.SqlTime;
  e["httpc_count"] = c.HttpcCount;
  // A missing meter counts as 0, the same as an empty one.
  e["sql_meter"] = c.SqlMeter ? c.SqlMeter->Size() : 0;
  e["httpc_meter"] = c.HttpcMeter ? c.HttpcMeter->Size() : 0;
}

// The row count is the length of the shortest column: columns of 5, 3 and 4 entries give 3, and a
// column without data gives 0.
void SummarizeStatGeneral(pk::StatGeneralPack& s, Json& e) {
  e["id"] = s.Id;
  Json columns = Json::array();
  int64_t rows = 0;
  bool first = true;
  auto& table = s.GetDataTable();
  for (const auto& name : table.KeyArray()) {
    columns.push_back(name);
    const auto column = table.Get(name);
    const int64_t n = column && *column ? (*column)->Size() : 0;
    // The first column sets the value, because a minimum taken against the initial 0 would stay 0.
    rows = first ? n : std::min(rows, n);
    first = false;
  }
  e["columns"] = columns;
  e["rows"] = rows;
}

void EmitTexts(const pk::TextPack& t, int64_t seq, const Json& base, const PackSink& sink) {
  if (!t.records) return;
  for (const auto& r : *t.records) {
    Json e = base;
    e["event"] = "text";
    e["seq"] = seq;
    e["div"] = r.Div;
    e["hash"] = r.Hash;
    e["text"] = r.Text;
    // True when hashing the text here gives the hash sent with it.
    e["crc"] = tessel::hash::HashStr(r.Text) == r.Hash;
    sink.emit(std::move(e));
  }
}

// Starts from base and not from the half-filled pack event, so fields read before the failure do
// not show up in the error.
void Error(const Json& base, int64_t seq, int16_t type, const std::string& what,
           const PackSink& sink) {
  Json e = base;
  e["event"] = "error";
  e["seq"] = seq;
  e["type"] = type;
  e["name"] = pk::GetPackTypeString(type);
  e["message"] = what;
  sink.emit(std::move(e));
}

// Declared ahead because ReadOne and EmitMembers call each other.
void EmitMembers(const pk::ZipPack& z, const Json& base, int64_t seq, const PackSink& sink);

// Reads one pack from in (type and body) into an event on top of e. Returns false after emitting
// an error.
bool ReadOne(DataInputX& in, size_t size, Json e, int64_t seq, const Json& base,
             const PackSink& sink, int64_t batch_seq) {
  // batch_seq is -1 for a top-level pack and the batch's seq for a member. It decides how the size
  // is found, which seq errors and texts carry, and whether a batch is opened.
  const int16_t type = in.ReadShort();
  e["type"] = type;
  e["name"] = pk::GetPackTypeString(type);
  pk::PackPtr pack = NewPackFor(type);
  if (!pack && batch_seq >= 0) {
    // Members carry no length of their own: past a pack without a reader nothing can be found.
    Error(base, batch_seq, type, "a batch member without a reader; the rest is skipped", sink);
    return false;
  }
  // At top level the payload's length is known without a reader, so an unknown type is still an
  // ordinary event and counts as success.
  if (!pack) {
    e["size"] = size;
    sink.emit(std::move(e));
    return true;
  }
  try {
    // The type has been read already, so 2 bytes are taken back to include it. A member whose type
    // begins at offset 10 and whose body ends at 50 gets start 10 and size 40.
    const int64_t start = in.Offset() - 2;
    pack->Read(in);
    if (in.Available() < 0) throw tessel::io::ReadError("the pack runs past the end of its bytes");
    e["size"] = batch_seq < 0 ? static_cast<int64_t>(size) : in.Offset() - start;
    // Bytes left over are padding only at top level; in a batch they belong to the next member.
    if (batch_seq < 0 && in.Available() > 0) e["pad"] = in.Available();
    // A pack that is not a HeaderPack goes on without the header fields.
    if (auto* h = dynamic_cast<pk::HeaderPack*>(pack.get())) {
      e["pcode"] = h->header.Pcode;
      e["oid"] = h->header.Oid;
      e["okind"] = h->header.Okind;
      e["onode"] = h->header.Onode;
      e["time"] = h->header.Time;
    }
    // The static_casts below are right only while NewPackFor builds the same class for each type,
    // so the two have to change together.
    switch (type) {
      case pk::PACK_PARAMETER: {
        auto& p = static_cast<pk::ParamPack&>(*pack);
        e["id"] = p.Id;
        e["request"] = p.Request;
        e["response"] = p.Response;
        e["params"] = MapToJson(p.table);
        break;
      }
      case pk::PACK_TEXT: {
        const auto& t = static_cast<pk::TextPack&>(*pack);
        e["records"] = t.records ? t.records->size() : 0;
        break;
      }
      case pk::PACK_ZIP: {
        const auto& z = static_cast<pk::ZipPack&>(*pack);
        e["status"] = z.Status;
        e["count"] = z.RecordCount;
        e["bytes"] = z.Records ? z.Records->size() : 0;
        break;
      }
      case pk::PACK_LOGSINK: {
        const auto& l = static_cast<pk::LogSinkPack&>(*pack);
        e["category"] = l.Category;
        e["content"] = l.Content;
        e["line"] = l.Line;
        e["tags"] = l.Tags ? MapToJson(*l.Tags) : Json();
        e["fields"] = l.Fields ? MapToJson(*l.Fields) : Json();
        break;
      }
      case pk::PACK_PROFILE:
        SummarizeProfile(static_cast<pk::ProfilePack&>(*pack), e);
        break;
      case pk::PACK_COUNTER_1:
        SummarizeCounter(static_cast<pk::CounterPack1&>(*pack), e);
        break;
      case pk::PACK_HITMAP_1: {
        const auto& h = static_cast<pk::HitMapPack1&>(*pack);
        // Summed in 64 bits because the cells are 32-bit and their total may not fit one.
        int64_t hits = 0, errors = 0;
        for (int32_t n : h.Hit) hits += n;
        for (int32_t n : h.Error) errors += n;
        e["hits"] = hits;
        e["errors"] = errors;
        break;
      }
      case pk::PACK_STAT_SERVICE:
        e["records"] = static_cast<pk::StatServicePack&>(*pack).RecordCount;
        break;
      case pk::PACK_STAT_SERVICE_1: {
        const auto& t = static_cast<pk::StatTransactionPack1&>(*pack);
        e["records"] = t.RecordCount;
        // The count of each service, by its hash.
        Json counts = Json::object();
        if (const auto records = t.GetRecords()) {
          // JSON keys are text, so hash -5 becomes "-5". If two records share a hash, the later
          // count replaces the earlier.
          for (const auto& r : *records) counts[std::to_string(r->Hash)] = r->Count;
        }
        e["counts"] = std::move(counts);
        break;
      }
      case pk::PACK_STAT_SQL:
        e["records"] = static_cast<pk::StatSqlPack&>(*pack).RecordCount;
        break;
      case pk::PACK_STAT_HTTPC:
        e["records"] = static_cast<pk::StatHttpcPack&>(*pack).RecordCount;
        break;
      case pk::PACK_STAT_ERROR:
        e["records"] = static_cast<pk::StatErrorPack&>(*pack).RecordCount;
        break;
      case pk::PACK_STAT_REMOTE_IP:
        e["records"] = static_cast<pk::StatRemoteIpPack&>(*pack).IpTable->Size();
        break;
      case pk::PACK_STAT_USER_AGENT:
        e["records"] = static_cast<pk::StatUserAgentPack&>(*pack).UserAgents->Size();
        break;
      case pk::PACK_STAT_GENERAL:
      case pk::PACK_STAT_GENERAL_1:
        SummarizeStatGeneral(static_cast<pk::StatGeneralPack&>(*pack), e);
        break;
      default:
        break;
    }
  } catch (const std::exception& ex) {
    Error(base, batch_seq < 0 ? seq : batch_seq, type, ex.what(), sink);
    return false;
  }
  // emit takes e by move, so the hooks below get this copy. They run outside the try block: an
  // exception from a hook is not reported here as a failed read.
  const Json event = e;
  sink.emit(std::move(e));
  if (sink.on_pack) sink.on_pack(*pack, event);
  if (type == pk::PACK_PARAMETER && sink.on_param) {
    sink.on_param(static_cast<pk::ParamPack&>(*pack), event);
  } else if (type == pk::PACK_TEXT) {
    // Texts of a member carry the batch's seq, since a member has none of its own.
    EmitTexts(static_cast<pk::TextPack&>(*pack), batch_seq < 0 ? seq : batch_seq, base, sink);
  } else if (type == pk::PACK_ZIP && batch_seq < 0) {
    EmitMembers(static_cast<pk::ZipPack&>(*pack), base, seq, sink);
  }
  return true;
}

void EmitMembers(const pk::ZipPack& z, const Json& base, int64_t seq, const PackSink& sink) {
  // A batch with neither count nor bytes is complete as it is. One with count 0 but some bytes
  // goes on, and those bytes are reported after the loop.
  if (z.RecordCount == 0 && (!z.Records || z.Records->empty())) return;
  if (!z.Records) {
    Error(base, seq, pk::PACK_ZIP, "batch of " + std::to_string(z.RecordCount) + " without records",
          sink);
    return;
  }
  // records points at the pack's own bytes or at this buffer, which is declared out here so that
  // it lasts as long as the reader over it.
  tessel::io::Bytes unzipped;
  const tessel::io::Bytes* records = &*z.Records;
  if (z.Status == pk::ZIPPED) {
    auto r = tessel::compressutil::UnZip(*z.Records);
    if (!r.Ok()) {
      Error(base, seq, pk::PACK_ZIP, "gunzip: " + r.error, sink);
      return;
    }
    unzipped = std::move(r.bytes);
    records = &unzipped;
  } else if (z.Status != pk::UN_ZIPPED) {
    Error(base, seq, pk::PACK_ZIP, "status " + std::to_string(z.Status), sink);
    return;
  }
  if (sink.on_batch) sink.on_batch(*records);
  DataInputX in(*records);
  for (int64_t i = 0; i < z.RecordCount; ++i) {
    // A count of 3 with bytes for two packs stops here at i = 2, with "batch holds 2 of 3 packs".
    if (in.Available() <= 0) {
      Error(base, seq, pk::PACK_ZIP,
            "batch holds " + std::to_string(i) + " of " + std::to_string(z.RecordCount) + " packs",
            sink);
      return;
    }
    Json e = base;
    e["event"] = "member";
    e["batch"] = seq;
    e["index"] = i;
    // ReadOne reads the type before its own try block, so a single leftover byte, too short for a
    // type, is caught here. When it returns false it has already emitted the error, and the next
    // member's start is unknown, so the loop ends.
    try {
      if (!ReadOne(in, 0, std::move(e), seq, base, sink, seq)) return;
    } catch (const tessel::io::ReadError& ex) {
      Error(base, seq, pk::PACK_ZIP, ex.what(), sink);
      return;
    }
  }
  // Unlike a top-level payload, a batch may not end in padding: any rest is an error. The members
  // before it have already been emitted.
  if (in.Available() > 0) {
    Error(base, seq, pk::PACK_ZIP,
          std::to_string(in.Available()) + " bytes after the last of " +
              std::to_string(z.RecordCount) + " packs",
          sink);
  }
}

}  // namespace

// The type tag alone picks the cast, so tag and class have to agree. Lists and maps come back here
// for their elements, however deep they nest.
Json ValueToJson(const val::Value* v) {
  if (v == nullptr) return Json();
  switch (v->GetValueType()) {
    case val::VALUE_NULL:
      return Json();
    case val::VALUE_BOOLEAN:
      return static_cast<const val::BoolValue*>(v)->Val;
    case val::VALUE_DECIMAL:
      return static_cast<const val::DecimalValue*>(v)->Val;
    case val::VALUE_DECIMAL_INT:
      return static_cast<const val::IntValue*>(v)->Val;
    case val::VALUE_DECIMAL_LONG:
      return static_cast<const val::LongValue*>(v)->Val;
    case val::VALUE_FLOAT:
      return static_cast<const val::FloatValue*>(v)->Val;
    case val::VALUE_DOUBLE:
      return static_cast<const val::DoubleValue*>(v)->Val;
    case val::VALUE_TEXT:
      return static_cast<const val::TextValue*>(v)->Val;
    case val::VALUE_TEXT_HASH:
      return static_cast<const val::TextHashValue*>(v)->Val;
    case val::VALUE_BLOB:
      return ToHex(static_cast<const val::BlobValue*>(v)->Val);
    case val::VALUE_LIST: {
      Json a = Json::array();
      for (const auto& el : static_cast<const val::ListValue*>(v)->table) {
        a.push_back(ValueToJson(el.get()));
      }
      return a;
    }
    case val::ARRAY_INT:
      return ArrayToJson<val::IntArray>(v);
    case val::ARRAY_FLOAT:
      return ArrayToJson<val::FloatArray>(v);
    case val::ARRAY_TEXT:
      return ArrayToJson<val::TextArray>(v);
    case val::ARRAY_LONG:
      return ArrayToJson<val::LongArray>(v);
    case val::VALUE_MAP:
      return MapToJson(*static_cast<const val::MapValue*>(v));
    default:
      return v->ToString();
  }
}

pk::PackPtr NewPackFor(int16_t type) {
  if (type == pk::PACK_STAT_SERVICE_1) return std::make_unique<pk::StatTransactionPack1>();
  if (type == pk::PACK_STAT_GENERAL_1) {
    auto p = std::make_unique<pk::StatGeneralPack>();
    // StatGeneralPack serves two type numbers, so this one has to be set by hand.
    p->SetPackType(pk::PACK_STAT_GENERAL_1);
    return p;
  }
  return pk::CreatePack(type);
}

void DecodePack(std::span<const uint8_t> payload, const Json& base, int64_t seq,
                const PackSink& sink) {
  // This test keeps the read of the type in ReadOne within the payload. The error carries type 0
  // because none could be read.
  if (payload.size() < 2) {
    Error(base, seq, 0, "payload of " + std::to_string(payload.size()) + " bytes holds no pack",
          sink);
    return;
  }
  Json e = base;
  e["event"] = "pack";
  e["seq"] = seq;
  DataInputX in(payload);
  ReadOne(in, payload.size(), std::move(e), seq, base, sink, -1);
}

}  // namespace collector
