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

// The most tokens a pass reads: as many as a text of the writer's cut can hold beside its "=".
// Only a rebuild that repeated a long value full of separators has more; what follows the last
// of them is dropped like the rebuild's own cut, so the token table stays small.
constexpr size_t kMaxPassTokens = PACKET_DB_MAX_SIZE;

// text up to (not including) its kMaxPassTokens-th separator.
std::string_view FirstTokens(std::string_view text, char separator) {
  size_t at = 0;
  for (size_t seen = 0; (at = text.find(separator, at)) != std::string_view::npos; ++at) {
    if (++seen == kMaxPassTokens) return text.substr(0, at);
  }
  return text;
}

// One pass with one separator.
std::string MaskPass(const std::string& whole, char separator_char) {
  const std::string_view separator(&separator_char, 1);
  const std::string_view text = FirstTokens(whole, separator_char);
  std::optional<paramtext::ParamKV> kv = paramtext::NewParamKVSeperate(text, separator, "=");
  if (!kv) return std::string(text);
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
  dbc = MaskPass(MaskPass(dbc, ' '), ';');
}

void MarkLongSql(std::string& sql) {
  if (sql.size() >= UDP_PACKET_SQL_MAX_SIZE) sql.insert(0, "[QUERY TOO LONG]\r\n");
}

}  // namespace tessel::udp
