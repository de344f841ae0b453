// noctild::appctx: application contexts, the named parts of a monitored site (/shop, /blog)
// derived from each request's service path by a parser.
//
// The path set (app_context_path_set) is a comma-separated list of entries, blanks around
// entries and their parts ignored, empty entries skipped; an entry is a path, or a context name,
// "@" and a path.
//
//   PathDefault ("default")  the path cut after its first segment (or its first two at depth 2),
//                            then, with a path set, kept only when an entry names it;
//   PathMatch   ("match")    the whole path looked up among the set's paths;
//   PathPrefix  ("prefix")   the first entry, in configured order, whose path starts the path;
//                            answers are cached per path hash (at most 10,000 of each kind,
//                            oldest evicted; paths that share a hash share the answer).
//
// Concurrency: Parse runs on the intake thread, Update on the configuration reload thread (inside
// the collector's write lock). PathMatch and PathPrefix take their own read-write lock, shared in
// Parse and exclusive in Update; the prefix caches are maps with internal locks of their own.
// A parser's lock is taken after the collector's, never the reverse.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessel/util/hmap/int_key_linked_map.h"
#include "tessel/util/hmap/int_linked_set.h"

namespace noctild::appctx {

class IAppCtx {
 public:
  virtual ~IAppCtx() = default;
  virtual std::string Name() const = 0;
  // The context name of a path (path_hash: CRC-32 of the path); empty for none.
  virtual std::string Parse(uint32_t path_hash, std::string_view path) = 0;
  // Re-reads the parser's configuration.
  virtual void Update() = 0;
};

// One entry of a path set: name empty for a plain path.
struct PathSetEntry {
  std::string name;
  std::string path;
  bool named = false;  // written as name@path
};

// The entries of a path set, trimmed, empty ones left out.
std::vector<std::string> PathSetEntries(std::string_view set);
// The entries of a path set, split at the first "@" of each, both sides trimmed.
std::vector<PathSetEntry> ParsePathSet(std::string_view set);

class PathDefault final : public IAppCtx {
 public:
  std::string Name() const override { return "default"; }
  // Reads app_context_path_depth and app_context_path_set at each call.
  std::string Parse(uint32_t path_hash, std::string_view path) override;
  void Update() override {}
};

class PathMatch final : public IAppCtx {
 public:
  std::string Name() const override { return "match"; }
  std::string Parse(uint32_t path_hash, std::string_view path) override;
  // Rebuilds the map when the hash of the trimmed path set changed.
  void Update() override;

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, std::string> url_map_;  // guarded by lock_; urlMap
  uint32_t conf_hash_ = 0;                                // guarded by lock_
};

class PathPrefix final : public IAppCtx {
 public:
  PathPrefix();
  std::string Name() const override { return "prefix"; }
  std::string Parse(uint32_t path_hash, std::string_view path) override;
  // Rebuilds the list and empties both caches when the hash of the trimmed path set changed.
  void Update() override;

 private:
  struct NameAndUrl {
    std::string Name;
    std::string URL;
  };
  mutable std::shared_mutex lock_;
  std::vector<NameAndUrl> list_;  // guarded by lock_; configured order
  uint32_t conf_hash_ = 0;        // guarded by lock_
  // Written under the shared lock: they lock themselves.
  tessel::hmap::IntLinkedSet no_need_set_;                 // path hashes matching no entry
  tessel::hmap::IntKeyLinkedMap<std::string> parsed_set_;  // path hash -> context name
};

// The parser a configured name makes: "match", "prefix", anything else the default parser.
std::shared_ptr<IAppCtx> NewAppCtxParser(std::string_view name);

}  // namespace noctild::appctx
