/*
 * Cleans path text by keeping a stack of the elements between slashes and rebuilding the path from
 * it, while Join glues its parts together and leaves the rest to Clean.
 */
#include "tessel/util/fileutil/path.h"

#include <vector>

namespace tessel::fileutil {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t leading_up = 0;  // ".." elements a relative path keeps at its start
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." takes back the last kept element; with none left it is dropped at the root but
      // counted in a relative path, so "a/../../b" gives "../b".
      if (!out.empty()) {
        out.pop_back();
      } else if (!rooted) {
        ++leading_up;
      }
      continue;
    }
    out.push_back(e);
  }
  std::string r;
  if (rooted) r = "/";
  for (size_t k = 0; k < leading_up; ++k) {
    if (!r.empty() && r.back() != '/') r += '/';
    r += "..";
  }
  for (std::string_view e : out) {
    if (!r.empty() && r.back() != '/') r += '/';
    r += e;
  }
  return r.empty() ? "." : r;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined += part;
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

}  // namespace tessel::fileutil
