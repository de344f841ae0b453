// PathTree<V>: a tree of URL path segments that maps path patterns to values and finds the
// pattern a concrete path falls under.
//
// A path is cut at every "/" into segments, empty ones kept ("/a/b" gives "", "a", "b"); each
// segment is one level. A pattern segment "*" stands for any one non-empty segment. Siblings are
// a singly linked list in which every literal comes before the level's one "*" node, so a
// literal match always wins over the wildcard at its level. A search never goes back: once a
// node has matched, its later siblings are not tried, even when the search below it fails.
//
// Patterns of one segment (texts without "/") are never stored.
//
// Concurrency: insertions are serialised by the tree's lock; searches take no lock, so a tree
// must not be searched while another thread inserts into it. Users either insert under their
// own lock or build a complete new tree and replace the old one as a whole.
//
// Memory: the nodes live in one arena owned by the tree (freed without recursion, however deep
// the paths); a search allocates nothing, its segments are views into the searched text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::pathutil {

inline constexpr std::string_view kWildcard = "*";

// The segments of a path, empty ones kept; the empty text gives no segments.
std::vector<std::string_view> SplitPath(std::string_view path);

// A path being inserted or searched: its segments and the level being handled.
struct PATH {
  std::span<const std::string_view> Nodes;
  size_t Level = 0;

  bool HasChild() const { return Level + 1 < Nodes.size(); }
  std::string_view Node() const { return Nodes[Level]; }
  void Next() { ++Level; }
};

// The same walk over a path text, cutting one segment at a time (no allocation). REQUIRES: the
// text is not empty.
class PathCursor {
 public:
  explicit PathCursor(std::string_view path) : path_(path) { Cut(); }
  bool HasChild() const { return end_ != std::string_view::npos; }
  std::string_view Node() const { return path_.substr(start_, Len()); }
  void Next() {
    start_ = end_ + 1;
    Cut();
  }

 private:
  void Cut() { end_ = path_.find('/', start_); }
  size_t Len() const { return HasChild() ? end_ - start_ : std::string_view::npos; }

  std::string_view path_;
  size_t start_ = 0;
  size_t end_ = 0;
};

template <class V>
class PathTree {
 public:
  // One node. The links are owned by the tree's arena.
  class ENTRY {
   public:
    // Whether this node matches one segment of a searched path.
    bool Include(std::string_view segment) const {
      return (node_ == kWildcard && !segment.empty()) || node_ == segment;
    }
    // What was inserted for the path that ends here; none on a node that only lies on the way.
    const std::optional<V>& Value() const { return value_; }
    const std::string& Node() const { return node_; }
    const ENTRY* Right() const { return right_; }
    const ENTRY* Child() const { return child_; }
    const ENTRY* Parent() const { return parent_; }
    // The segments from just below `upper` down to this node; every segment up from the root
    // when `upper` is not above this node (or is null).
    std::vector<std::string> Path(const ENTRY* upper) const {
      std::vector<std::string> out;
      for (const ENTRY* e = this; e != nullptr && e != upper && e->parent_ != nullptr;
           e = e->parent_) {
        out.push_back(e->node_);
      }
      return {out.rbegin(), out.rend()};
    }

   private:
    friend class PathTree;
    std::string node_;
    std::optional<V> value_;
    ENTRY* right_ = nullptr;
    ENTRY* child_ = nullptr;
    ENTRY* parent_ = nullptr;
  };

  PathTree() { nodes_.emplace_back(); }  // the root, above level 0; not counted
  PathTree(const PathTree&) = delete;
  PathTree& operator=(const PathTree&) = delete;

  // The value the path had before, or none. An empty text inserts nothing.
  std::optional<V> Insert(std::string_view path, V value) {
    if (path.empty()) return std::nullopt;
    const std::vector<std::string_view> segments = SplitPath(path);
    return InsertArray(segments, std::move(value));
  }

  // As Insert, with the path already cut. A list of fewer than two segments stores nothing.
  std::optional<V> InsertArray(std::span<const std::string_view> segments, V value) {
    std::lock_guard<std::mutex> g(lock_);
    if (segments.size() < 2) return std::nullopt;
    ENTRY* top = Root();
    if (top->child_ == nullptr) {
      Chain(top, segments, std::move(value));
      return std::nullopt;
    }
    ENTRY* parent = top;
    ENTRY* e = top->child_;
    size_t level = 0;
    while (true) {
      if (e->node_ == segments[level]) {
        if (level + 1 == segments.size()) {
          std::optional<V> old = std::move(e->value_);
          e->value_ = std::move(value);
          return old;
        }
        if (e->child_ == nullptr) {
          Chain(e, segments.subspan(level + 1), std::move(value));
          return std::nullopt;
        }
        parent = e;
        e = e->child_;
        ++level;
      } else if (e->right_ != nullptr) {
        e = e->right_;
      } else {
        // No sibling matches: a literal goes in front of the level, the wildcard after it.
        ENTRY* first = NewNode(parent, segments[level]);
        if (segments[level] == kWildcard) {
          e->right_ = first;
        } else {
          first->right_ = parent->child_;
          parent->child_ = first;
        }
        Finish(first, segments.subspan(level + 1), std::move(value));
        return std::nullopt;
      }
    }
  }

  // The value of the pattern the path falls under, or null (the pointer stays valid until the
  // tree is changed or destroyed). An empty text gives none.
  const V* Find(std::string_view path) const {
    if (path.empty()) return nullptr;
    PathCursor p(path);
    return Walk(p);
  }

  // As Find, with the path already cut; an empty list gives none.
  const V* FindArray(std::span<const std::string_view> segments) const {
    if (segments.empty()) return nullptr;
    PATH p{segments, 0};
    return Walk(p);
  }

  // The root: an empty node above level 0, whose child is the first node of level 0.
  const ENTRY& Top() const { return nodes_.front(); }

  // The number of nodes made by insertions.
  int64_t Size() const {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int64_t>(nodes_.size()) - 1;
  }

 private:
  // Cursor: PATH or PathCursor.
  template <class Cursor>
  const V* Walk(Cursor& p) const {
    const ENTRY* e = Top().child_;
    while (e != nullptr) {
      if (!e->Include(p.Node())) {
        e = e->right_;
      } else if (!p.HasChild()) {
        return e->value_ ? &*e->value_ : nullptr;
      } else {
        e = e->child_;
        p.Next();
      }
    }
    return nullptr;
  }

  ENTRY* Root() { return &nodes_.front(); }

  ENTRY* NewNode(ENTRY* parent, std::string_view segment) {
    ENTRY& e = nodes_.emplace_back();
    e.node_ = segment;
    e.parent_ = parent;
    return &e;
  }
  // Hangs the rest of the path below `node` as a chain of first children; the last node of the
  // path gets the value.
  void Finish(ENTRY* node, std::span<const std::string_view> rest, V value) {
    for (const std::string_view segment : rest) {
      ENTRY* child = NewNode(node, segment);
      node->child_ = child;
      node = child;
    }
    node->value_ = std::move(value);
  }
  // A chain for every segment below `above`, which has no children yet.
  void Chain(ENTRY* above, std::span<const std::string_view> segments, V value) {
    ENTRY* first = NewNode(above, segments.front());
    above->child_ = first;
    Finish(first, segments.subspan(1), std::move(value));
  }

  mutable std::mutex lock_;
  std::deque<ENTRY> nodes_;  // front(): the root; guarded by lock_ for insertion
};

}  // namespace tessel::pathutil
