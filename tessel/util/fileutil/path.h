// Lexical path operations: nothing here touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tessel::fileutil {

// The shortest path equal to p by lexical processing: runs of "/" become one, "." elements go,
// an element followed by ".." goes with it ("/.." at the root stays "/", a leading ".." of a
// relative path stays), no trailing "/" except the root. The empty path gives ".".
std::string Clean(std::string_view p);

// The non-empty parts joined by "/" and cleaned; no non-empty part gives "".
std::string Join(std::initializer_list<std::string_view> parts);
inline std::string Join(std::string_view a, std::string_view b) {
  return Join({a, b});
}

}  // namespace tessel::fileutil
