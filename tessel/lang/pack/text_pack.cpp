#include "tessel/lang/pack/text_pack.h"

#include "tessel/io/io_error.h"

namespace tessel::pack {

TextPack::TextPack() : records(std::make_shared<TextRecList>()) {
  records->reserve(32);
}

void TextPack::Read(io::DataInputX& in) {
  header.Read(in);
  const int64_t n = in.ReadDecimal();
  // The count comes off the wire: the list grows with the records actually read, and each record
  // takes at least one byte, so a false count ends at the end of the input.
  auto list = std::make_shared<TextRecList>();
  for (int64_t i = 0; i < n; ++i) {
    TextRec rec;
    rec.Div = in.ReadByte();
    rec.Hash = in.ReadInt();
    rec.Text = in.ReadText();
    list->push_back(std::move(rec));
  }
  records = std::move(list);
}

void TextPack::Write(io::DataOutputX& out) {
  // Checked before the header goes out, so that a failed write leaves nothing in the writer.
  if (!records) throw io::WriteError("TextPack: no record list");
  for (const TextRec& rec : *records) {
    if (rec.Text.size() > io::kMaxBlobLength) throw io::WriteError("TextPack: text exceeds a Blob");
  }
  header.Write(out);
  out.WriteDecimal(static_cast<int64_t>(records->size()));
  for (const TextRec& rec : *records) {
    out.WriteByte(rec.Div).WriteInt(rec.Hash).WriteText(rec.Text);
  }
}

void TextPack::AddText(TextRec rec) {
  if (!records) records = std::make_shared<TextRecList>();
  records->push_back(std::move(rec));
}

void TextPack::AddTexts(std::shared_ptr<TextRecList> recs) {
  if (!recs) return;
  if (!records || records->empty()) {
    records = std::move(recs);
    return;
  }
  if (recs == records) {
    // Appending a list to itself: copy first, the insert would read what it grows.
    const TextRecList copy = *recs;
    records->insert(records->end(), copy.begin(), copy.end());
    return;
  }
  records->insert(records->end(), recs->begin(), recs->end());
}

}  // namespace tessel::pack
