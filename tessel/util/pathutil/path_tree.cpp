/*
 * Scans a path once for slashes, returning views into the caller's text, which must outlive them.
 */
#include "tessel/util/pathutil/path_tree.h"

namespace tessel::pathutil {

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty()) return out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      // After a trailing slash, start equals path.size(), so this adds an empty last segment.
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace tessel::pathutil
