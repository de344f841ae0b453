/*
 * SQL texts are normalised here and the results remembered, so that a repeated text skips both the
 * scan and the announcement. A call first brings the caches in line with its comment rule and then
 * looks up the raw text. On a miss it scans with the calling thread's scanner, announces the
 * normalised text and stores the result in one of the two caches.
 */
#include "noctild/agent/trace/escape_literal.h"

#include <optional>

#include "noctild/agent/config/config.h"
#include "noctild/util/sqlutil/escape_literal_sql.h"
#include "tessel/lang/pack/text_pack.h"
#include "tessel/util/hash/hash.h"

namespace noctild::trace {
namespace {

// The calling thread's scanner, kept so that its buffers are reused from one text to the next.
sqlutil::EscapeLiteralSQL& ThreadScanner(int32_t app_type) {
  thread_local std::optional<sqlutil::EscapeLiteralSQL> scanner;
  thread_local int32_t scanner_app_type = 0;
  // The application type is given to a scanner when it is built, so a thread that changes type
  // needs a new one and loses the old buffers.
  if (!scanner || scanner_app_type != app_type) {
    scanner.emplace("", app_type);
    scanner_app_type = app_type;
  }
  return *scanner;
}

SqlNormalizer& ProcessNormalizer() {
  // Leaked: any thread may normalise while static destructors run.
  static SqlNormalizer* const normalizer = new SqlNormalizer(DefaultHashTextSink());
  return *normalizer;
}

}  // namespace

SqlNormalizer::SqlNormalizer(HashTextSink& sink, const CacheLimits& non_lite,
                             const CacheLimits& checked)
    : sink_(sink), non_lite_sql_(non_lite), checked_sql_(checked) {}

std::optional<ParsedSql> SqlNormalizer::Lookup(int32_t key, std::string_view sql,
                                               bool include_comment) const {
  for (const TextKeyCache<Cached>* cache : {&non_lite_sql_, &checked_sql_}) {
    const std::optional<Cached> hit = cache->Get(key, sql);
    // A thread that was scanning during a rule switch can store its old-rule result after the
    // caches were emptied; comparing the rule here keeps that entry from answering.
    if (hit && hit->include_comment == include_comment) return hit->result;
  }
  return std::nullopt;
}

ParsedSql SqlNormalizer::EscapeLiteral(std::string_view sql, int32_t app_type,
                                       bool include_comment) {
  // While the rule is unchanged this costs one atomic load and no lock. The second check under the
  // lock keeps threads that noticed the same switch from each emptying the caches.
  if (include_comment != include_comment_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(rule_lock_);
    if (include_comment != include_comment_.load(std::memory_order_relaxed)) {
      include_comment_.store(include_comment, std::memory_order_release);
      ResetSqlText();
    }
  }
  const int32_t key = HashCode32(sql);
  if (std::optional<ParsedSql> hit = Lookup(key, sql, include_comment)) return std::move(*hit);

  sqlutil::EscapeLiteralSQL& scanner = ThreadScanner(app_type);
  scanner.Reset(sql).SetIncludeComment(include_comment).Process();
  const std::string_view parsed = scanner.GetParsedSql();
  ParsedSql result;
  result.Type = scanner.SqlType();
  result.Sql = tessel::hash::HashStr(parsed);
  sink_.SendHashText(tessel::pack::TEXT_SQL, result.Sql, parsed);
  // An unchanged text leaves param null. "select 1" becomes "select #", so it goes to the other
  // cache together with its parameter "1".
  if (parsed == sql) {
    non_lite_sql_.Put(key, sql, Cached{result, include_comment});
  } else {
    result.param = std::make_shared<const std::string>(scanner.GetParameter());
    checked_sql_.Put(key, sql, Cached{result, include_comment});
  }
  return result;
}

void SqlNormalizer::ResetSqlText() {
  non_lite_sql_.Clear();
  checked_sql_.Clear();
}

ParsedSql EscapeLiteral(std::string_view sql) {
  const config::Config& c = config::GetConfig();
  return ProcessNormalizer().EscapeLiteral(sql, c.AppType.Get(), c.ProfileSqlCommentEnabled.Get());
}

void ResetSqlText() {
  ProcessNormalizer().ResetSqlText();
}

}  // namespace noctild::trace
