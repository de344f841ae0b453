// SQL normalisation for tracing: EscapeLiteral turns an SQL text into the statement its steps
// and statistics are keyed by (the text hash of the normalised text, its type letter and the
// literals it held), announcing each new normalised text to the text dictionary.
//
// Two bounded caches keyed by the raw text keep a repeated statement to one hash-code pass, one
// comparison and one or two lookups: `nonLiteSql` for statements that normalise to themselves,
// `checkedSql` for the others with their parameter texts. Both answer only for the very text
// they were given (two texts with one hash code get their own results) and are bounded in bytes
// as well as entries. Results are cached under the comment rule they were made with; a change of
// the rule empties both caches.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "noctild/agent/trace/hash_text.h"
#include "noctild/agent/trace/text_key_cache.h"

namespace noctild::trace {

struct ParsedSql {
  uint8_t Type = 0;  // 'S', 'U', 'I', 'D', '*', or 0 for a text without a word
  int32_t Sql = 0;   // text hash (CRC-32) of the normalised text
  // The literals, comma-joined; shared and immutable, null for a statement without any.
  std::shared_ptr<const std::string> param;

  std::string_view Param() const { return param ? std::string_view(*param) : std::string_view(); }
};

// The cache limits of the two SQL caches; byte bounds are this agent's (texts come from clients).
inline constexpr CacheLimits kNonLiteSqlLimits{1007, 1.0f, 10000, 16u << 20};
inline constexpr CacheLimits kCheckedSqlLimits{10001, 1.0f, 1001, 8u << 20};

class SqlNormalizer {
 public:
  explicit SqlNormalizer(HashTextSink& sink, const CacheLimits& non_lite = kNonLiteSqlLimits,
                         const CacheLimits& checked = kCheckedSqlLimits);
  SqlNormalizer(const SqlNormalizer&) = delete;
  SqlNormalizer& operator=(const SqlNormalizer&) = delete;

  // app_type chooses the scanner's quote rules; include_comment keeps comments in the text.
  // Safe from any thread; each thread scans with buffers of its own.
  ParsedSql EscapeLiteral(std::string_view sql, int32_t app_type, bool include_comment);

  // Empties both caches: every text scans and announces again.
  void ResetSqlText();

  int64_t NonLiteSqlSize() const { return non_lite_sql_.Size(); }
  int64_t CheckedSqlSize() const { return checked_sql_.Size(); }
  size_t CachedBytesTotal() const { return non_lite_sql_.Bytes() + checked_sql_.Bytes(); }

 private:
  struct Cached {
    ParsedSql result;
    bool include_comment;
  };
  friend size_t CachedBytes(const Cached& c) { return c.result.param ? c.result.param->size() : 0; }

  std::optional<ParsedSql> Lookup(int32_t key, std::string_view sql, bool include_comment) const;

  HashTextSink& sink_;
  TextKeyCache<Cached> non_lite_sql_;
  TextKeyCache<Cached> checked_sql_;
  std::mutex rule_lock_;                      // serialises rule switches
  std::atomic<bool> include_comment_{false};  // the rule the cached results were made under
};

// The process-wide normaliser (created on first use, never destroyed), reading the application
// type and profile_sql_comment_enabled from the configuration at each call and announcing new
// texts to DefaultHashTextSink. Called by the SQL step handlers.
ParsedSql EscapeLiteral(std::string_view sql);
// Empties its caches: the hourly text reset and the end of the reset loop call it.
void ResetSqlText();

}  // namespace noctild::trace
