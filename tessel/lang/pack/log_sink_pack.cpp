/*
 * Writes and reads one log line pack and keeps its tag hash in step with its tags. Write and Read
 * go through the body in the same order, so a change to one needs the same change in the other. A
 * TagHash of 0 asks the next Write to compute it: TransferOidToTag sets it to 0 after adding tags,
 * while ResetTagHash computes it at once from the bytes of GetTabAsBytes.
 */
#include "tessel/lang/pack/log_sink_pack.h"

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/tagged_pack.h"
#include "tessel/util/hash/hash.h"

namespace tessel::pack {
namespace {

const value::MapValue& TagsOrThrow(const std::shared_ptr<value::MapValue>& tags) {
  if (!tags) throw io::WriteError("LogSinkPack: cannot write absent tags");
  return *tags;
}

std::string TextOrNil(const std::shared_ptr<value::MapValue>& m) {
  return m ? m->ToString() : value::detail::kAbsentText;
}

}  // namespace

void LogSinkPack::Write(io::DataOutputX& out) {
  // Called only for its throw, which has to come before header.Write so that a refused pack leaves
  // out untouched.
  TagsOrThrow(Tags);
  header.Write(out);
  out.WriteByte(0).WriteText(Category);
  WriteTagPart(out, Tags.get(), TagHash, "LogSinkPack");
  out.WriteDecimal(Line).WriteText(Content);
  const bool has_fields = Fields && !Fields->IsEmpty();
  out.WriteBool(has_fields);
  if (has_fields) value::WriteMapValue(out, *Fields);
}

void LogSinkPack::Read(io::DataInputX& in) {
  header.Read(in);
  in.ReadByte();  // version, any value
  Category = in.ReadText();
  TagHash = in.ReadDecimal();
  Tags = value::ReadMapValue(in);
  Line = in.ReadDecimal();
  Content = in.ReadText();
  if (in.ReadByte() == 1) Fields = value::ReadMapValue(in);
}

io::Bytes LogSinkPack::ResetTagHash() {
  // Absent tags throw here, before TagHash is changed.
  io::Bytes b = GetTabAsBytes();
  TagHash = hash::Hash64(b);
  return b;
}

void LogSinkPack::TransferOidToTag() {
  if (!Tags) return;
  const std::pair<const char*, int32_t> ids[] = {
      {"oid", header.Oid}, {"okind", header.Okind}, {"onode", header.Onode}};
  for (const auto& [tag, id] : ids) {
    if (id == 0 || Tags->ContainsKey(tag)) continue;
    Tags->PutLong(tag, id);
    // Cleared only when a tag was really put, so a call that adds nothing keeps the hash already
    // computed.
    TagHash = 0;
  }
}

io::Bytes LogSinkPack::GetTabAsBytes() const {
  io::DataOutputX out;
  value::WriteMapValue(out, TagsOrThrow(Tags));
  return out.Release();
}

io::Bytes LogSinkPack::GetContentBytes() const {
  io::DataOutputX out;
  out.WriteByte(1).WriteText(Content).WriteDecimal(Line);
  return out.Release();
}

void LogSinkPack::SetContentBytes(std::span<const uint8_t> bytes) noexcept {
  if (bytes.empty()) return;
  try {
    io::DataInputX in(bytes);
    if (in.ReadByte() != 1) return;
    // Content is stored before Line is read, so the bytes 01 01 41 set Content to "A" and leave
    // Line as it was.
    Content = in.ReadText();
    Line = in.ReadDecimal();
  } catch (const std::exception&) {
    // A cut or foreign content block keeps what was read before the cut.
  }
}

std::string LogSinkPack::ToString() const {
  return "LogSinkPack  " + header.ToString() + "  [category= " + Category +
         " , tagHash= " + std::to_string(TagHash) + " , tags= " + TextOrNil(Tags) +
         " , content= " + Content + " , fields= " + TextOrNil(Fields) + " ]\n";
}

std::unique_ptr<LogSinkPack> NewLogSinkPack() {
  return std::make_unique<LogSinkPack>();
}

}  // namespace tessel::pack
