#include "tessel/lang/pack/udp/connection_mask.h"

#include <string_view>

#include "tessel/lang/pack/udp/message_format.h"
#include "tessel/util/paramtext/paramtext.h"

namespace tessel::udp {
namespace {

bool IsPasswordKey(std::string_view key) {
  auto equals = [key](std::string_view word) {
    if (key.size() != word.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
      char c = key[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  return equals("password") || equals("pwd");
}

// The masked form of a password value: the bytes up to the first blank or ";" become "#", what
// follows them stays. A pass over blanks sees "secret;" in "PWD=secret; Uid=u", a pass over ";"
// sees "# host=db1" in "password=# host=db1": what follows the value's end is another token's.
std::string MaskedValue(std::string_view value) {
  const size_t end = value.find_first_of(" ;");
  std::string masked = "#";
  if (end != std::string_view::npos) masked.append(value.substr(end));
  return masked;
}

// One pass with one separator.
std::string MaskPass(const std::string& text, std::string_view separator) {
  std::optional<paramtext::ParamKV> kv = paramtext::NewParamKVSeperate(text, separator, "=");
  if (!kv) return text;
  paramtext::TextMap masked;
  for (const std::string& key : kv->GetKeys()) {
    if (IsPasswordKey(key)) masked[key] = MaskedValue(kv->GetValue(key));
  }
  // A key repeated in many tokens is written with its last value in each of them; the cut keeps
  // a hostile text from growing with the square of its length.
  return kv->ToStringMap(masked, UDP_TEXT_MAX_SIZE);
}

}  // namespace

void MaskConnectionText(std::string& dbc) {
  if (dbc.find('=') == std::string::npos) return;  // no token with a key: both passes keep it
  // The token tables of a pass take some sixty bytes per token; the writer's cut keeps them small
  // for a text of one-byte tokens from any sender.
  if (dbc.size() > PACKET_DB_MAX_SIZE) dbc.resize(PACKET_DB_MAX_SIZE);
  dbc = MaskPass(MaskPass(dbc, " "), ";");
}

void MarkLongSql(std::string& sql) {
  if (sql.size() >= UDP_PACKET_SQL_MAX_SIZE) sql.insert(0, "[QUERY TOO LONG]\r\n");
}

}  // namespace tessel::udp
