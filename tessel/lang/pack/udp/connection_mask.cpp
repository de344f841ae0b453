#include "tessel/lang/pack/udp/connection_mask.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "tessel/lang/pack/udp/message_format.h"
#include "tessel/util/stringutil/stringutil.h"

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

// What stays of a password value after its "#": the bytes up to the first blank or ";" are
// masked, what follows them stays. A pass over blanks sees "secret;" in "PWD=secret; Uid=u", a
// pass over ";" sees "# host=db1" in "password=# host=db1": what follows the value's end is
// another token's.
std::string_view MaskedTail(std::string_view value) {
  const size_t end = value.find_first_of(" ;");
  return end == std::string_view::npos ? std::string_view() : value.substr(end);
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

// One token of a pass, as views into the pass's text.
struct Token {
  std::string_view text;   // as cut at the separators
  std::string_view key;    // trimmed text before the first "="; empty: the token has no key
  std::string_view value;  // trimmed text after that "="
  uint32_t first = 0;      // keyed tokens: the first token with the same key
  uint32_t last = 0;       // the first token of a key: the last token with that key
};

// The tables of the passes on this thread, kept between texts: a pass over a text no longer than
// those before it allocates nothing. Room taken by a hostile text is given back.
struct PassScratch {
  std::vector<Token> tokens;
  std::vector<uint32_t> slots;  // keys by hash, open addressing: token index + 1, 0 when free
  std::string between;          // the first pass's result

  void GiveBackLargeRoom() {
    if (tokens.capacity() > 512) std::vector<Token>().swap(tokens);
    if (slots.capacity() > 1024) std::vector<uint32_t>().swap(slots);
    if (between.capacity() > 2 * PACKET_DB_MAX_SIZE) std::string().swap(between);
  }
};

PassScratch& Scratch() {
  thread_local PassScratch scratch;
  return scratch;
}

// Appends parts to out until it holds max bytes; the result is the first max bytes of all parts.
class CutWriter {
 public:
  CutWriter(std::string& out, size_t max) : out_(out), max_(max) { out_.clear(); }
  // False once out is full.
  bool Put(std::string_view part) {
    if (out_.size() >= max_) return false;
    out_.append(part.substr(0, max_ - out_.size()));
    return true;
  }

 private:
  std::string& out_;
  const size_t max_;
};

// One pass with one separator, the rebuild of the key-value text: cut at every separator (at
// most kMaxPassTokens tokens), every token whose trimmed key is not empty written back as that
// key, "=" and the value of the key's last token (for a password key its masked form), every
// other token as it is, the separator between tokens; cut at the longest text a message carries.
// Keys compare exactly, as the key-value text's table compares them.
void MaskPass(std::string_view whole, char separator, std::string& out, PassScratch& s) {
  const std::string_view text = FirstTokens(whole, separator);

  std::vector<Token>& tokens = s.tokens;
  tokens.clear();
  for (size_t from = 0;;) {
    const size_t at = text.find(separator, from);
    Token t;
    t.text = text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (const size_t eq = t.text.find('='); eq != std::string_view::npos) {
      t.key = stringutil::TrimView(t.text.substr(0, eq));
      if (!t.key.empty()) t.value = stringutil::TrimView(t.text.substr(eq + 1));
    }
    tokens.push_back(t);
    if (at == std::string_view::npos) break;
    from = at + 1;
  }

  size_t size = 16;
  while (size < 2 * tokens.size()) size *= 2;
  s.slots.assign(size, 0);
  for (uint32_t i = 0; i < tokens.size(); ++i) {
    Token& t = tokens[i];
    if (t.key.empty()) continue;
    for (size_t h = std::hash<std::string_view>{}(t.key) & (size - 1);; h = (h + 1) & (size - 1)) {
      uint32_t& slot = s.slots[h];
      if (slot == 0) {
        slot = i + 1;
        t.first = t.last = i;
        break;
      }
      Token& first = tokens[slot - 1];
      if (first.key == t.key) {
        t.first = slot - 1;
        first.last = i;
        break;
      }
    }
  }

  const std::string_view sep(&separator, 1);
  CutWriter w(out, UDP_TEXT_MAX_SIZE);
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0 && !w.Put(sep)) break;
    const Token& t = tokens[i];
    if (t.key.empty()) {
      if (!w.Put(t.text)) break;
      continue;
    }
    const std::string_view value = tokens[tokens[t.first].last].value;
    if (!w.Put(t.key) || !w.Put("=")) break;
    if (IsPasswordKey(t.key) ? !w.Put("#") || !w.Put(MaskedTail(value)) : !w.Put(value)) break;
  }
}

}  // namespace

void MaskConnectionText(std::string& dbc) {
  if (dbc.find('=') == std::string::npos) return;  // no token with a key: both passes keep it
  // The token tables of a pass grow with the tokens; the writer's cut keeps them small for a
  // text of one-byte tokens from any sender.
  if (dbc.size() > PACKET_DB_MAX_SIZE) dbc.resize(PACKET_DB_MAX_SIZE);
  PassScratch& s = Scratch();
  MaskPass(dbc, ' ', s.between, s);
  MaskPass(s.between, ';', dbc, s);
  s.GiveBackLargeRoom();
}

void MarkLongSql(std::string& sql) {
  if (sql.size() >= UDP_PACKET_SQL_MAX_SIZE) sql.insert(0, "[QUERY TOO LONG]\r\n");
}

}  // namespace tessel::udp
