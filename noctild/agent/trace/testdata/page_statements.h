// Test and benchmark support (header-only, so it stays out of the library): the SQL statements
// of one WordPress front page, captured by scripts/capture-wordpress-sql into
// wordpress_front_page.sql beside this header, one statement per line in the escaped form of
// `mariadb --batch` (\n, \t, \0 and \\ stand for line feed, tab, NUL and backslash).
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace noctild::testdata {

inline std::string UnescapeBatchLine(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out += line[i];
      continue;
    }
    const char c = line[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c == '0' ? '\0' : c;
  }
  return out;
}

// Throws std::runtime_error when the fixture cannot be read.
inline std::vector<std::string> WordPressFrontPage() {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "wordpress_front_page.sql";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::vector<std::string> statements;
  for (std::string line; std::getline(in, line);) statements.push_back(UnescapeBatchLine(line));
  return statements;
}

}  // namespace noctild::testdata
