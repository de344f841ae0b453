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

// One pass with one separator.
std::string MaskPass(const std::string& text, std::string_view separator) {
  std::optional<paramtext::ParamKV> kv = paramtext::NewParamKVSeperate(text, separator, "=");
  if (!kv) return text;
  for (const std::string& key : kv->GetKeys()) {
    if (!IsPasswordKey(key)) continue;
    // A value ends at the first blank or ";": a pass over blanks sees "secret;" in "PWD=secret;
    // Uid=u", a pass over ";" sees "# host=db1" in "password=# host=db1". What follows the
    // value's end is another token's and is kept.
    const std::string value = kv->GetValue(key);
    const size_t end = value.find_first_of(" ;");
    std::string masked = "#";
    if (end != std::string::npos) masked.append(value, end);
    kv->ToStringStr(key, masked);
  }
  return kv->ToString();
}

}  // namespace

void MaskConnectionText(std::string& dbc) {
  if (dbc.find('=') == std::string::npos) return;  // no token with a key: both passes keep it
  dbc = MaskPass(MaskPass(dbc, " "), ";");
}

void MarkLongSql(std::string& sql) {
  if (sql.size() >= UDP_PACKET_SQL_MAX_SIZE) sql.insert(0, "[QUERY TOO LONG]\r\n");
}

}  // namespace tessel::udp
