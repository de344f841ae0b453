/*
 * Turns an alert into bytes and back, carrying four of its fields as reserved text attributes.
 * Write works in a fixed order: count what the map will hold, refuse if that is too much, store
 * the fields into Attr, then write. Read fills Attr with the pairs it finds and moves the reserved
 * ones out into their fields, so both directions share Attr as the working store.
 */
#include "tessel/lang/pack/event_pack.h"

#include <charconv>
#include <optional>

#include "tessel/io/io_error.h"
#include "tessel/util/uuidutil/uuidutil.h"

namespace tessel::pack {
namespace {

constexpr const char* kUuid = "_uuid_";
constexpr const char* kEsca = "_esca_";
constexpr const char* kStatus = "_status_";
constexpr const char* kOtype = "_otype_";

// The number of the whole text, 0 when it is not a decimal int32.
int32_t ParseInt32(const std::string& s) {
  int32_t v = 0;
  const char* end = s.data() + s.size();
  // from_chars takes a minus sign but no leading blank or plus, and stops at the first foreign
  // character. "18abc" leaves r.ptr before end and "99999999999" sets r.ec, so both give 0.
  const auto r = std::from_chars(s.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end) return 0;
  return v;
}

}  // namespace

void EventPack::Write(io::DataOutputX& out) {
  const bool with_uuid = !Uuid.empty();
  int64_t count = Attr.Size();
  // A key already in Attr is part of Size and will only be replaced, so it must not count twice.
  // With "percent" alone and no Uuid the count is 1 + 3 = 4.
  if (with_uuid && !Attr.ContainsKey(kUuid)) ++count;
  for (const char* k : {kEsca, kStatus, kOtype}) {
    if (!Attr.ContainsKey(k)) ++count;
  }
  if (count > kMaxEventAttributes) {
    throw io::WriteError("event attributes " + std::to_string(count) + " exceed " +
                         std::to_string(kMaxEventAttributes));
  }
  if (with_uuid) Attr.Put(kUuid, Uuid);
  Attr.Put(kEsca, Escalation ? "true" : "false");
  Attr.Put(kStatus, std::to_string(Status));
  Attr.Put(kOtype, std::to_string(Otype));

  header.Write(out);
  out.WriteByte(Level);
  out.WriteText(Title);
  out.WriteText(Message);
  // Counted from the walk itself so the prefix always matches the pairs behind it.
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(static_cast<size_t>(count));
  for (auto e = Attr.Entries(); e.HasMoreElements();) {
    auto ref = e.NextEntry();
    pairs.emplace_back(ref.GetKey(), ref.GetValue());
  }
  // The cast below keeps only the low 8 bits: 256 pairs would be announced as 0.
  if (pairs.size() > static_cast<size_t>(kMaxEventAttributes)) {
    throw io::WriteError("event attributes " + std::to_string(pairs.size()) + " exceed " +
                         std::to_string(kMaxEventAttributes));
  }
  out.WriteByte(static_cast<uint8_t>(pairs.size()));
  for (const auto& [k, v] : pairs) {
    out.WriteText(k);
    out.WriteText(v);
  }
}

void EventPack::Read(io::DataInputX& in) {
  header.Read(in);
  Level = in.ReadByte();
  Title = in.ReadTextBounded("pack");
  Message = in.ReadTextBounded("pack");
  const uint8_t n = in.ReadByte();
  for (uint8_t i = 0; i < n; ++i) {
    // Key and value are read in separate statements because the order in which call arguments are
    // evaluated is not fixed.
    std::string k = in.ReadTextBounded("pack");
    std::string v = in.ReadTextBounded("pack");
    Attr.Put(k, std::move(v));
  }
  // Remove fetches and deletes in one step, so Attr ends up with the free attributes only.
  if (auto v = Attr.Remove(kEsca)) Escalation = *v == "true";
  if (auto v = Attr.Remove(kUuid)) Uuid = std::move(*v);
  if (auto v = Attr.Remove(kOtype)) Otype = ParseInt32(*v);
  if (auto v = Attr.Remove(kStatus)) Status = ParseInt32(*v);
}

void EventPack::SetUuid() {
  if (Uuid.empty()) Uuid = uuidutil::Generate();
}

int64_t EventPack::Size() const {
  // The header and the Uuid field are left out. Title "ab", message "cde" and two attributes give
  // 5 + 40 + 1 = 46.
  return static_cast<int64_t>(Title.size() + Message.size()) + 20 * Attr.Size() + 1;
}

std::string EventPack::ToString() const {
  return "ALERT " + header.ToString() + " level=" + std::to_string(Level) + " title=" + Title +
         " message=" + Message + " attr=" + Attr.ToString();
}

}  // namespace tessel::pack
