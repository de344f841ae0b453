/*
 * Cuts a text into an ordered token list once and rebuilds it from that list on request. ParamKV
 * keeps the values apart from the tokens, in a map by key, so setting one value changes every
 * token with that key; ParamText marks each entry as literal or reference and looks references up
 * while writing. Objects come from the two New functions, which turn away empty marks before the
 * private constructors run.
 */
#include "tessel/util/paramtext/paramtext.h"

#include "tessel/util/stringutil/stringutil.h"

namespace tessel::paramtext {

ParamKV::ParamKV(std::string_view text, std::string_view separator, std::string_view mark)
    : separate_(separator), kv_pipe_(mark), origin_(text) {
  for (std::string& piece : stringutil::Split(text, separator)) {
    auto [key, value] = ToPair(piece, mark);
    // The key is copied here and moved into the token afterwards, so this order matters. It also
    // ensures that each key in token_list_ has a map entry, which ToString relies on. "a=1;a=2"
    // gives two tokens but one entry, a -> 2.
    if (!key.empty()) kv_map_.insert_or_assign(key, std::move(value));
    token_list_.push_back(Token{std::move(piece), std::move(key)});
  }
}

std::optional<ParamKV> NewParamKVSeperate(std::string_view text, std::string_view separator,
                                          std::string_view mark) {
  if (separator.empty() || mark.empty()) return std::nullopt;
  return ParamKV(text, separator, mark);
}

std::pair<std::string, std::string> ParamKV::ToPair(std::string_view token, std::string_view mark) {
  return stringutil::ToPair(token, mark);
}

std::string ParamKV::ToStringStr(std::string_view key, std::string_view value) {
  if (auto it = kv_map_.find(key); it != kv_map_.end()) it->second = value;
  return ToString();
}

std::string ParamKV::ToStringMap(const TextMap& values) {
  return ToStringMap(values, std::string::npos);
}

std::string ParamKV::ToStringMap(const TextMap& values, size_t max_size) {
  for (const auto& [key, value] : values) {
    // Values are stored in full even when max_size cuts the returned text, so a later ToString
    // shows them whole.
    if (auto it = kv_map_.find(key); it != kv_map_.end()) it->second = value;
  }
  return ToString(max_size);
}

std::string ParamKV::ToString() const {
  return ToString(std::string::npos);
}

std::string ParamKV::ToString(size_t max_size) const {
  std::string out;
  // Returns false only when the text was already full; a part that is cut short still returns
  // true, and the next append stops the rebuild. With npos as the bound nothing is cut.
  auto append = [&out, max_size](std::string_view part) {
    if (out.size() >= max_size) return false;
    out.append(part.substr(0, max_size - out.size()));
    return true;
  };
  for (size_t i = 0; i < token_list_.size(); ++i) {
    if (i > 0 && !append(separate_)) break;
    const Token& t = token_list_[i];
    // A token such as "=x" has a mark but no key, so its original text is written, spaces
    // included.
    if (t.key.empty()) {
      // The lookup needs no end check: the constructor stored every non-empty token key, and
      // nothing erases entries.
      if (!append(t.text)) break;
    } else if (!append(t.key) || !append(kv_pipe_) || !append(kv_map_.find(t.key)->second)) {
      break;
    }
  }
  return out;
}

std::vector<std::string> ParamKV::GetKeys() const {
  std::vector<std::string> keys;
  keys.reserve(kv_map_.size());
  for (const auto& entry : kv_map_) keys.push_back(entry.first);
  return keys;
}

std::string ParamKV::GetValue(std::string_view key) const {
  const auto it = kv_map_.find(key);
  return it == kv_map_.end() ? std::string() : it->second;
}

// Each pass takes a literal or a reference off the front of work. "{ip0}-{x" becomes reference
// ip0, literal "-" and literal "{x".
ParamText::ParamText(std::string_view text, std::string_view open, std::string_view close)
    : start_brace_(open), end_brace_(close), origin_(text) {
  std::string_view work = text;
  while (!work.empty()) {
    const size_t at = work.find(open);
    if (at == std::string_view::npos) {
      token_list_.push_back(Entry{std::string(work), false});
      break;
    }
    if (at > 0) {
      token_list_.push_back(Entry{std::string(work.substr(0, at)), false});
      work.remove_prefix(at);
      // The next pass starts exactly at the opening mark, which the code below takes for granted.
      continue;
    }
    // The search starts behind the opening mark, so identical marks work too: "%a%" gives the key
    // a.
    const size_t end = work.find(close, open.size());
    if (end == std::string_view::npos) {
      token_list_.push_back(Entry{std::string(work), false});
      break;
    }
    // An opening mark inside a reference belongs to the key: "{{ip0}}" gives the key "{ip0" and
    // then a literal "}".
    std::string key(stringutil::TrimView(work.substr(open.size(), end - open.size())));
    key_list_.push_back(key);
    token_list_.push_back(Entry{std::move(key), true});
    work.remove_prefix(end + close.size());
  }
}

std::optional<ParamText> NewParamTextBrace(std::string_view text, std::string_view open,
                                           std::string_view close) {
  if (open.empty() || close.empty()) return std::nullopt;
  return ParamText(text, open, close);
}

std::string ParamText::ToStringMap(const TextMap& values) const {
  std::string out;
  for (const Entry& e : token_list_) {
    if (!e.ref) {
      out.append(e.text);
    } else if (auto it = values.find(e.text); it != values.end()) {
      out.append(it->second);
    } else {
      // The key was trimmed when read, so an unknown "{ pod }" comes back as "{pod}".
      out.append(start_brace_).append(e.text).append(end_brace_);
    }
  }
  return out;
}

std::string ParamText::ToStringStr(std::string_view filler) const {
  std::string out;
  for (const Entry& e : token_list_) out.append(e.ref ? std::string_view(filler) : e.text);
  return out;
}

}  // namespace tessel::paramtext
