/*
 * Maps a request path to an application context name by one of three parsers, chosen by name in
 * NewAppCtxParser. All three take their rules from the configured path set, split by ParsePathSet
 * into plain paths and "name@path" entries. PathDefault shortens the path and looks it up in a
 * per-thread parse of the set. PathMatch and PathPrefix hold their own tables, which stay as they
 * are until Update sees a changed set.
 */
#include "noctild/agent/appctx/app_ctx.h"

#include <mutex>
#include <utility>

#include "noctild/agent/config/config.h"
#include "tessel/util/hash/hash.h"
#include "tessel/util/stringutil/stringutil.h"

namespace noctild::appctx {

namespace {

constexpr int64_t kPrefixCacheMax = 10000;

using tessel::stringutil::TrimView;

uint32_t SetHash(std::string_view set) {
  // Trimmed first, so blanks around the set do not count as a change.
  return static_cast<uint32_t>(tessel::hash::HashStr(TrimView(set)));
}

// The parsed entries of the path set as configured now. The parse is kept per thread and redone
// only when the text changed, so the default parser does not split the set at every request.
const std::vector<PathSetEntry>& CurrentPathSet() {
  struct Cached {
    std::string text;
    std::vector<PathSetEntry> entries;
  };
  // The reference returned stays good until this thread's next call, which may rebuild the
  // entries.
  thread_local Cached cached;
  const config::TextCell& set = config::GetConfig().AppContextPathSet;
  if (!(set == cached.text)) {
    cached.text = set.Str();
    cached.entries = ParsePathSet(cached.text);
  }
  return cached.entries;
}

// Cuts the path before the first "/" of `rest` that is not rest's first character; answers
// whether there was one. `offset`: where rest begins in path.
bool CutAtUsableSlash(std::string_view path, size_t offset, size_t& cut) {
  const std::string_view rest = path.substr(offset);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  cut = offset + slash;
  return true;
}

}  // namespace

std::vector<std::string> PathSetEntries(std::string_view set) {
  std::vector<std::string> out;
  for (const std::string& piece : tessel::stringutil::Split(set, ",")) {
    const std::string_view entry = TrimView(piece);
    if (!entry.empty()) out.emplace_back(entry);
  }
  return out;
}

std::vector<PathSetEntry> ParsePathSet(std::string_view set) {
  std::vector<PathSetEntry> out;
  for (const std::string& entry : PathSetEntries(set)) {
    PathSetEntry e;
    const size_t at = entry.find('@');
    if (at == std::string::npos) {
      e.path = entry;
    } else {
      // Cut at the first "@", so a later one belongs to the path: "shop@/a@b" gives name "shop"
      // and path "/a@b".
      const std::string_view v(entry);
      e.named = true;
      e.name = std::string(TrimView(v.substr(0, at)));
      e.path = std::string(TrimView(v.substr(at + 1)));
    }
    out.push_back(std::move(e));
  }
  return out;
}

// ---- PathDefault ----

std::string PathDefault::Parse(uint32_t, std::string_view path) {
  if (path.empty()) return {};
  const config::Config& conf = config::GetConfig();
  // s is the path without its first character; a usable "/" is the first of the text searched
  // and not that text's first character.
  std::string_view result = path;
  size_t first = 0;
  // The search skips the leading character. For "/shop/cart/item" first is 5 and depth 1 gives
  // "/shop"; depth 2 searches on from 6, finds 10 and gives "/shop/cart". "/shop" and "//x" have
  // no usable slash and stay whole.
  if (CutAtUsableSlash(path, 1, first)) {
    if (conf.AppContextPathDepth == 2) {
      size_t second = 0;
      result = CutAtUsableSlash(path, first + 1, second) ? path.substr(0, second) : path;
    } else {
      result = path.substr(0, first);
    }
  }
  // Needed where the whole path was kept: "/shop/" at depth 2 becomes "/shop". A lone "/" is left
  // as it is.
  if (result.size() > 1 && result.back() == '/') result.remove_suffix(1);

  const std::vector<PathSetEntry>& set = CurrentPathSet();
  if (set.empty()) return std::string(result);
  for (const PathSetEntry& e : set) {
    if (e.path != result) continue;
    return e.named ? e.name : std::string(result);
  }
  // With a set configured, a path outside it gets no context; only an empty set lets every
  // shortened path through.
  return {};
}

// ---- PathMatch ----

void PathMatch::Update() {
  const std::string set = config::GetConfig().AppContextPathSet.Str();
  const uint32_t hash = SetHash(set);
  std::unique_lock<std::shared_mutex> g(lock_);
  // An unchanged set keeps the table; the hash is compared under the lock because conf_hash_ is
  // shared.
  if (hash == conf_hash_) return;
  conf_hash_ = hash;
  std::unordered_map<std::string, std::string> map;
  for (PathSetEntry& e : ParsePathSet(set)) {
    if (!e.named) {
      // If a path is listed twice, the later entry wins here, while PathDefault and PathPrefix
      // take the first.
      map[e.path] = e.path;
    } else if (!e.name.empty() && !e.path.empty()) {
      map[e.path] = std::move(e.name);
    }
  }
  url_map_ = std::move(map);
}

std::string PathMatch::Parse(uint32_t, std::string_view path) {
  std::shared_lock<std::shared_mutex> g(lock_);
  const auto it = url_map_.find(std::string(path));
  return it == url_map_.end() ? std::string() : it->second;
}

// ---- PathPrefix ----

PathPrefix::PathPrefix() : parsed_set_(101, 0.75f) {
  no_need_set_.SetMax(kPrefixCacheMax);
  parsed_set_.SetMax(kPrefixCacheMax);
}

void PathPrefix::Update() {
  const std::string set = config::GetConfig().AppContextPathSet.Str();
  const uint32_t hash = SetHash(set);
  std::unique_lock<std::shared_mutex> g(lock_);
  if (hash == conf_hash_) return;
  conf_hash_ = hash;
  std::vector<NameAndUrl> list;
  for (PathSetEntry& e : ParsePathSet(set)) {
    if (!e.named) {
      list.push_back(NameAndUrl{e.path, e.path});
    } else if (!e.name.empty() && !e.path.empty()) {
      list.push_back(NameAndUrl{std::move(e.name), std::move(e.path)});
    }
  }
  list_ = std::move(list);
  // Both caches hold answers from the old list and must be emptied in the same hold of the lock
  // that replaces it.
  no_need_set_.Clear();
  parsed_set_.Clear();
}

std::string PathPrefix::Parse(uint32_t path_hash, std::string_view path) {
  // Held to the end, so Update cannot swap the list between a search and the Put of its result,
  // which would leave an old answer in a cleared cache.
  std::shared_lock<std::shared_mutex> g(lock_);
  // The caches know the path by this hash alone, so path_hash must belong to path.
  const int32_t key = static_cast<int32_t>(path_hash);
  if (no_need_set_.Contains(key)) return {};
  if (std::optional<std::string> cached = parsed_set_.Get(key)) return std::move(*cached);
  // The first entry that fits wins, not the longest: "/a" listed before "/a/b" also takes
  // "/a/b/c". Put longer prefixes first.
  for (const NameAndUrl& e : list_) {
    if (!path.starts_with(e.URL)) continue;
    parsed_set_.Put(key, e.Name);
    return e.Name;
  }
  // Misses are remembered as well, so an unmatched path does not walk the list at each request.
  no_need_set_.Put(key);
  return {};
}

std::shared_ptr<IAppCtx> NewAppCtxParser(std::string_view name) {
  if (name == "match") return std::make_shared<PathMatch>();
  if (name == "prefix") return std::make_shared<PathPrefix>();
  // An unknown or empty name falls back to the default parser, so the result is not null.
  return std::make_shared<PathDefault>();
}

}  // namespace noctild::appctx
