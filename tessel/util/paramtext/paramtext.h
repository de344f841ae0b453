// Two small text tools: ParamKV reads a text of separated key-mark-value tokens (a database
// connection text such as "host=db;user=u;password=p") so that chosen values can be replaced and
// the text rebuilt with its other tokens in place; ParamText reads a template with named
// references between an opening and a closing mark ("{type}-{ip2}") and fills them in.
//
// Both are built once and then only read, except that ParamKV's ToStringStr/ToStringMap change
// its values; one thread uses an object at a time. Trimming removes the white space of
// stringutil::TrimView.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel::paramtext {

using TextMap = std::map<std::string, std::string, std::less<>>;

class ParamKV {
 public:
  ParamKV(const ParamKV&) = default;
  ParamKV& operator=(const ParamKV&) = default;
  ParamKV(ParamKV&&) noexcept = default;
  ParamKV& operator=(ParamKV&&) noexcept = default;

  // Sets the value of key when the text has that key (exact comparison), then ToString.
  std::string ToStringStr(std::string_view key, std::string_view value);
  // Sets the value of every key of values that the text has, then ToString.
  std::string ToStringMap(const TextMap& values);
  // The same, cut at max_size bytes.
  std::string ToStringMap(const TextMap& values, size_t max_size);
  // The tokens joined by the separator; each token with a key comes back as key, mark and the
  // key's current value (so a key found twice is written twice with the same value), every other
  // token unchanged.
  std::string ToString() const;
  // ToString cut at max_size bytes, built no further: a key repeated in many tokens of a hostile
  // text makes the full rebuild grow with the square of the text's length.
  std::string ToString(size_t max_size) const;

  bool ExistsKey(std::string_view key) const { return kv_map_.find(key) != kv_map_.end(); }
  // The distinct keys, in no fixed order.
  std::vector<std::string> GetKeys() const;
  // The key's value; empty when the text has no such key.
  std::string GetValue(std::string_view key) const;
  const std::string& GetOriginal() const { return origin_; }

  // The trimmed texts before and after the first mark in token, found without regard to ASCII
  // case; two empty texts when the mark does not occur.
  static std::pair<std::string, std::string> ToPair(std::string_view token, std::string_view mark);

 private:
  friend std::optional<ParamKV> NewParamKVSeperate(std::string_view, std::string_view,
                                                   std::string_view);
  ParamKV(std::string_view text, std::string_view separator, std::string_view mark);

  struct Token {
    std::string text;
    std::string key;  // empty when the token has no key
  };
  std::string separate_;
  std::string kv_pipe_;
  std::vector<Token> token_list_;
  TextMap kv_map_;  // key -> value of its last token, or the value set since
  std::string origin_;
};

// The text cut at every separator (n separators give n + 1 tokens, empty ones kept); every token
// whose key (by ToPair) is not empty maps it to its value, a later token replacing an earlier
// one. Nothing when the separator or the mark is empty.
std::optional<ParamKV> NewParamKVSeperate(std::string_view text, std::string_view separator,
                                          std::string_view mark);

class ParamText {
 public:
  // The keys of the references in template order, repeats included.
  const std::vector<std::string>& GetKeys() const { return key_list_; }
  const std::string& GetOriginal() const { return origin_; }
  // The template with every reference replaced by the map's text for its key; a key the map lacks
  // is written back as opening mark, key, closing mark.
  std::string ToStringMap(const TextMap& values) const;
  // The template with every reference replaced by filler.
  std::string ToStringStr(std::string_view filler) const;

 private:
  friend std::optional<ParamText> NewParamTextBrace(std::string_view, std::string_view,
                                                    std::string_view);
  ParamText(std::string_view text, std::string_view open, std::string_view close);

  struct Entry {
    std::string text;  // the literal, or the reference's key
    bool ref = false;
  };
  std::string start_brace_;
  std::string end_brace_;
  std::vector<Entry> token_list_;
  std::vector<std::string> key_list_;
  std::string origin_;
};

// Reads the template: a reference is an opening mark, a key (trimmed) and the first closing mark
// after it; text outside references is literal, and an opening mark with no closing mark after
// it starts a literal that runs to the end. Nothing when either mark is empty.
std::optional<ParamText> NewParamTextBrace(std::string_view text, std::string_view open,
                                           std::string_view close);

}  // namespace tessel::paramtext
