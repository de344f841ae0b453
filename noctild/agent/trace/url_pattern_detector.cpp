/*
 * Turns a concrete path into the pattern it falls under, for service paths and for outgoing HTTP
 * calls. Both detectors share one lookup, which asks the remembered misses, then the remembered
 * hits, then the pattern tree. A build prepares a new tree, swaps it in and clears both caches,
 * because their answers belong to the old tree. The service detector spaces its builds and lets
 * the path lookup catch up on a postponed one; the other detector builds at once and also accepts
 * patterns at run time. Each registers as a configuration observer and rebuilds when its settings
 * change.
 */
#include "noctild/agent/trace/url_pattern_detector.h"

#include <exception>

#include "noctild/agent/config/config.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/util/dateutil/clock.h"
#include "tessel/util/hash/hash.h"
#include "tessel/util/stringutil/stringutil.h"

namespace noctild::trace {
namespace {

using tessel::pathutil::PathTree;

// The pattern the path falls under, from the remembered answers or else the tree (remembering
// the answer); nullopt when none.
std::optional<std::string> Match(const PathTree<std::string>& tree, TextKeyCache<bool>& misses,
                                 TextKeyCache<std::string>& hits, std::string_view path) {
  const int32_t h = HashCode32(path);
  // A remembered miss ends the search here, so frequent paths without a pattern cost no tree walk.
  if (misses.Get(h, path)) return std::nullopt;
  if (std::optional<std::string> hit = hits.Get(h, path)) return hit;
  const std::string* found = tree.Find(path);
  if (found == nullptr) {
    misses.Put(h, path, true);
    return std::nullopt;
  }
  hits.Put(h, path, *found);
  // found points into the tree, so the caller gets a copy that stays valid after the lock is
  // released and the tree replaced.
  return *found;
}

// Inserts the pattern unless it has no segment or is the wildcard alone (a text without "/" is
// never stored by the tree).
void InsertPattern(PathTree<std::string>& tree, std::string_view pattern) {
  // "{id}" alone becomes the single segment "*" and is refused, as it would stand for any
  // one-segment text. "/{id}" splits into an empty segment and "*", so it is accepted.
  const std::vector<std::string_view> segments = PatternSegments(pattern);
  if (segments.empty() || (segments.size() == 1 && segments[0] == tessel::pathutil::kWildcard)) {
    return;
  }
  // The key has wildcards but the value is the text as configured: "/user/{id}" is found through
  // "*" and returned with its braces.
  tree.InsertArray(segments, std::string(pattern));
}

}  // namespace

std::vector<std::string_view> PatternSegments(std::string_view pattern) {
  std::vector<std::string_view> segments = tessel::pathutil::SplitPath(pattern);
  for (std::string_view& s : segments) {
    // Only the first character counts, so "{id}.json" becomes a wildcard as a whole. The empty
    // check must come first, since front() on an empty view is undefined.
    if (!s.empty() && s.front() == '{') s = tessel::pathutil::kWildcard;
  }
  return segments;
}

// settings_ is declared first in the class, so the later initialisers can read keys through it.
// patterns_ starts as an empty set rather than null, because Normalize dereferences it even if the
// first build failed.
ServiceURLPatternDetector::ServiceURLPatternDetector(ServiceUrlSettings settings,
                                                     const CacheLimits& no_need,
                                                     const CacheLimits& parsed)
    : settings_(std::move(settings)),
      patterns_(std::make_unique<const Patterns>()),
      last_conf_value_(tessel::stringutil::TrimView(settings_.urls())),
      trace_auto_normalize_enabled_(settings_.auto_enabled()),
      no_need_set_(no_need),
      parsed_set_(parsed) {
  Build(false);
}

std::string ServiceURLPatternDetector::Normalize(std::string_view path) {
  if (!settings_.enabled()) return std::string(path);
  std::lock_guard<std::mutex> g(lock_);
  // Catches up on a build that was held back. With a build at 50000 and a change at 53000, the old
  // patterns answer until the first call at 60000 or later.
  if (build_pending_) {
    const int64_t now = settings_.now();
    if (now >= last_build_ + kServiceBuildIntervalMs) BuildLocked(now);
  }
  // Checked before the tree, so an exception "/user/list" keeps its own name although "/user/{id}"
  // would match it.
  if (patterns_->exceptions.contains(path)) return std::string(path);
  std::optional<std::string> pattern = Match(patterns_->tree, no_need_set_, parsed_set_, path);
  return pattern ? std::move(*pattern) : std::string(path);
}

void ServiceURLPatternDetector::Build(bool force) {
  std::lock_guard<std::mutex> g(lock_);
  const int64_t now = settings_.now();
  // A last_build_ of 0 means nothing was built yet. Holding back stores only the flag, not the
  // list, so the later build reads whatever is configured by then.
  if (!force && last_build_ != 0 && now < last_build_ + kServiceBuildIntervalMs) {
    build_pending_ = true;
    return;
  }
  BuildLocked(now);
}

void ServiceURLPatternDetector::BuildLocked(int64_t now) {
  try {
    // Set before the work, so a build that throws also starts a new waiting period; the old
    // patterns stay in use because the swap comes last.
    last_build_ = now;
    build_pending_ = false;
    const std::string urls = settings_.urls();
    // A postponed build may read a newer list than Run last saw; noting it here spares Run a
    // second build of the same list.
    last_conf_value_ = tessel::stringutil::TrimView(urls);
    auto next = std::make_unique<Patterns>();
    for (const std::string& entry : tessel::stringutil::Tokenizer(urls, ",")) {
      if (entry.find('{') == std::string::npos) {
        next->exceptions.insert(entry);
        continue;
      }
      const std::string_view pattern = tessel::stringutil::TrimView(entry);
      if (pattern.size() < 3) continue;
      InsertPattern(next->tree, pattern);
    }
    patterns_ = std::move(next);
    // Cleared under the same lock as the swap; otherwise a path remembered as a miss would hide a
    // pattern that was just added.
    no_need_set_.Clear();
    parsed_set_.Clear();
  } catch (...) {
    logutil::Println("NC10400", " Recover", std::current_exception());
  }
}

void ServiceURLPatternDetector::Run() {
  try {
    const std::string urls(tessel::stringutil::TrimView(settings_.urls()));
    const bool auto_enabled = settings_.auto_enabled();
    {
      // The scope ends the lock before Build, which locks the same non-recursive mutex and would
      // otherwise deadlock.
      std::lock_guard<std::mutex> g(lock_);
      if (urls == last_conf_value_ && auto_enabled == trace_auto_normalize_enabled_) return;
      last_conf_value_ = urls;
      trace_auto_normalize_enabled_ = auto_enabled;
    }
    Build(false);
  } catch (...) {
    logutil::Println("NC10501", " Recover", std::current_exception());
  }
}

URLPatternDetector::URLPatternDetector(HttpcUrlSettings settings, const CacheLimits& no_need,
                                       const CacheLimits& parsed)
    : settings_(std::move(settings)),
      tree_(std::make_unique<Tree>()),
      patterns_(101, 0.75f),
      no_need_set_(no_need),
      parsed_set_(parsed) {
  // Caps the patterns added at run time; the configured ones are not stored in this map.
  patterns_.SetMax(1007);
  addUrlList(settings_.urls());
}

std::string URLPatternDetector::Normalize(std::string_view path) {
  if (!settings_.enabled() || path.empty()) return std::string(path);
  std::lock_guard<std::mutex> g(lock_);
  std::optional<std::string> pattern = Match(*tree_, no_need_set_, parsed_set_, path);
  return pattern ? std::move(*pattern) : std::string(path);
}

void URLPatternDetector::addUrlList(std::string_view text) {
  const int32_t c = tessel::hash::HashStr(text);
  {
    // Comparing and storing the hash is one locked step, so of two callers with the same new list
    // only one builds. The lock is released first because Build takes it again.
    std::lock_guard<std::mutex> g(lock_);
    if (c == old_hash_) return;
    old_hash_ = c;
  }
  Build(tessel::stringutil::Split(text, ","));
}

void URLPatternDetector::Build(const std::vector<std::string>& pieces) {
  auto next = std::make_unique<Tree>();
  for (const std::string& piece : pieces) InsertPattern(*next, piece);
  // Run-time patterns exist only in this map and the current tree, so they must be inserted again
  // or a new list would drop them.
  for (auto added = patterns_.Values(); added.HasMoreElements();) {
    InsertPattern(*next, added.NextElement());
  }
  // Locked only for the swap: lookups go on using the old tree while the new one is being filled.
  std::lock_guard<std::mutex> g(lock_);
  tree_ = std::move(next);
  no_need_set_.Clear();
  parsed_set_.Clear();
}

void URLPatternDetector::Add(int32_t hash, std::string_view pattern) {
  std::lock_guard<std::mutex> g(lock_);
  // The first pattern under a hash stays; a later one with the same hash is ignored, even if its
  // text differs.
  if (patterns_.ContainsKey(hash)) return;
  patterns_.Put(hash, std::string(pattern));
  InsertPattern(*tree_, pattern);
}

void URLPatternDetector::Run() {
  try {
    addUrlList(settings_.urls());
  } catch (...) {
    logutil::Println("NC10601", " Recover", std::current_exception());
  }
}

// The static initialiser runs once even with concurrent first calls, so the observer is registered
// a single time, after its constructor has built the patterns.
ServiceURLPatternDetector& GetInstanceServiceURLPatternDetector() {
  // Leaked: the reload thread may run the observer while static destructors run.
  static ServiceURLPatternDetector* const detector = [] {
    auto* d = new ServiceURLPatternDetector(ServiceUrlSettings{
        [] { return config::GetConfig().TraceNormalizeEnabled.Get(); },
        [] { return config::GetConfig().TraceNormalizeUrls.Str(); },
        [] { return config::GetConfig().TraceAutoNormalizeEnabled.Get(); },
        [] { return tessel::dateutil::Now(); },
    });
    conf::AddConfObserver("ServiceURLPatternDetector", d);
    return d;
  }();
  return *detector;
}

URLPatternDetector& GetInstanceURLPatternDetector() {
  // Leaked for the same reason as the service detector. It needs no clock, since its builds are
  // not spaced in time.
  static URLPatternDetector* const detector = [] {
    auto* d = new URLPatternDetector(HttpcUrlSettings{
        [] { return config::GetConfig().TraceHttpcNormalizeEnabled.Get(); },
        [] { return config::GetConfig().TraceHttpcNormalizeUrls.Str(); },
    });
    conf::AddConfObserver("URLPatternDetector", d);
    return d;
  }();
  return *detector;
}

}  // namespace noctild::trace
