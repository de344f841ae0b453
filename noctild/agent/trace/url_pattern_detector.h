// URL pattern detectors: replace a concrete path (/user/42/orders) by the configured pattern it
// falls under (/user/{id}/orders), so that paths carrying identifiers share one name.
//
// - ServiceURLPatternDetector: service paths of transaction starts, from trace_normalize_urls;
//   entries without a brace are exceptions, paths that are never normalised.
// - URLPatternDetector: paths of outgoing HTTP calls, from trace_httpc_normalize_urls, plus the
//   patterns added at run time by Add.
//
// A pattern is cut at every "/" (empty segments kept); a non-empty segment starting with "{" is
// the wildcard for one non-empty segment. Each detector keeps its patterns in a PathTree with two
// caches in front: remembered misses and remembered hits, keyed by the path's hash code but
// answering only for the very path (clients choose paths, and "/Aa" and "/BB" share a hash code),
// bounded in entries and bytes. Configured exceptions are kept apart from the caches, so no
// number of distinct unmatched paths can evict one.
//
// Concurrency: Normalize, Build and Add run under the detector's lock. A new tree is complete
// before it replaces the old one. Run (the configuration observer, on the reload thread) compares
// under the lock and builds after releasing it. The caches have their own locks (leaf locks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "noctild/agent/trace/text_key_cache.h"
#include "noctild/lang/conf/observer.h"
#include "tessel/util/hmap/int_key_linked_map.h"
#include "tessel/util/pathutil/path_tree.h"

namespace noctild::trace {

// The segments of a pattern for the tree: views into the pattern, brace segments as "*".
std::vector<std::string_view> PatternSegments(std::string_view pattern);

// Builds at most once per this many ms.
inline constexpr int64_t kServiceBuildIntervalMs = 10000;

// What the service detector reads: its keys and the clock (agent clock plus server offset, ms).
struct ServiceUrlSettings {
  std::function<bool()> enabled;       // trace_normalize_enabled
  std::function<std::string()> urls;   // trace_normalize_urls
  std::function<bool()> auto_enabled;  // trace_auto_normalize_enabled
  std::function<int64_t()> now;
};

// Remembered misses (10000) and hits (2000); the byte bounds are this agent's.
inline constexpr CacheLimits kServiceNoNeedLimits{101, 0.75f, 10000, 4u << 20};
inline constexpr CacheLimits kServiceParsedLimits{101, 0.75f, 2000, 2u << 20};

class ServiceURLPatternDetector : public conf::Runnable {
 public:
  // Reads the keys once and builds (the first build is never held back).
  explicit ServiceURLPatternDetector(ServiceUrlSettings settings,
                                     const CacheLimits& no_need = kServiceNoNeedLimits,
                                     const CacheLimits& parsed = kServiceParsedLimits);

  // The pattern text the path falls under, or the path itself. A change that Build held back
  // is built here once its 10 seconds have passed.
  std::string Normalize(std::string_view path);

  // Rebuilds from trace_normalize_urls; unless forced, not within 10 s of the last build (the
  // change is then built by the first Normalize after the 10 s).
  void Build(bool force);

  // The observer: builds when trace_normalize_urls (trimmed) or trace_auto_normalize_enabled
  // changed since last seen.
  void Run() override;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Patterns {
    tessel::pathutil::PathTree<std::string> tree;
    // Entries without a brace, as written (blanks included); looked up by view.
    std::unordered_set<std::string, TextHash, std::equal_to<>> exceptions;
  };

  // REQUIRES: lock_ held.
  void BuildLocked(int64_t now);

  const ServiceUrlSettings settings_;
  std::mutex lock_;
  std::unique_ptr<const Patterns> patterns_;  // guarded by lock_
  std::string last_conf_value_;               // guarded by lock_
  bool trace_auto_normalize_enabled_;         // guarded by lock_
  int64_t last_build_ = 0;                    // guarded by lock_
  bool build_pending_ = false;                // guarded by lock_
  TextKeyCache<bool> no_need_set_;
  TextKeyCache<std::string> parsed_set_;
};

struct HttpcUrlSettings {
  std::function<bool()> enabled;      // trace_httpc_normalize_enabled
  std::function<std::string()> urls;  // trace_httpc_normalize_urls
};

// Remembered misses (5000) and hits (1000).
inline constexpr CacheLimits kHttpcNoNeedLimits{101, 0.75f, 5000, 2u << 20};
inline constexpr CacheLimits kHttpcParsedLimits{1007, 1.0f, 1000, 1u << 20};

class URLPatternDetector : public conf::Runnable {
 public:
  // Builds from the key.
  explicit URLPatternDetector(HttpcUrlSettings settings,
                              const CacheLimits& no_need = kHttpcNoNeedLimits,
                              const CacheLimits& parsed = kHttpcParsedLimits);

  std::string Normalize(std::string_view path);

  // Builds from a comma-separated list unless it is the list built last (by its text hash).
  void addUrlList(std::string_view text);
  // A new tree from the pieces (as they stand) and the patterns added at run time, oldest first.
  void Build(const std::vector<std::string>& pieces);
  // Adds a pattern at run time, unless one is stored under the hash already.
  void Add(int32_t hash, std::string_view pattern);

  // The observer: addUrlList of the current key.
  void Run() override;

 private:
  using Tree = tessel::pathutil::PathTree<std::string>;

  const HttpcUrlSettings settings_;
  std::mutex lock_;
  std::unique_ptr<Tree> tree_;  // guarded by lock_
  int32_t old_hash_ = 0;        // guarded by lock_
  tessel::hmap::IntKeyLinkedMap<std::string> patterns_;
  TextKeyCache<bool> no_need_set_;
  TextKeyCache<std::string> parsed_set_;
};

// The process-wide detectors: created on first use from the configuration record (read at each
// call, so reloads apply) and the agent clock plus the server offset, and registered as the
// configuration observers "ServiceURLPatternDetector" and "URLPatternDetector". Never destroyed.
ServiceURLPatternDetector& GetInstanceServiceURLPatternDetector();
URLPatternDetector& GetInstanceURLPatternDetector();

}  // namespace noctild::trace
