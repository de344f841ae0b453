// noctild::entry: the command line of noctild: [flags] [command].
//
// Flags are written with one "-": "-t 4" or "-t=4" (the forms the configuration's first load
// reads too), a bool flag alone ("-v") or with "=" and a value ("-v=false"). Parsing stops at the
// first word that is not a flag (the command word) or after "--"; nothing after it is a flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace noctild::entry {

struct Flags {
  bool v = false;        // print the version line and exit
  int64_t t = 7;         // the application type
  std::string c;         // container id: write container.conf and exit
  std::string noctilip;  // collection-server host list for the test command
  std::string license;   // access key for the test command
};

struct ParsedArgs {
  Flags flags;
  std::vector<std::string> rest;  // the command word and what follows it
  // The parser's error ("flag provided but not defined: -zz"); the caller prints it with the
  // flag list and exits with status 2.
  std::optional<std::string> error;
};

// `args` without the program name.
ParsedArgs ParseFlags(const std::vector<std::string>& args);

// "Usage of <program>:" and every flag with its kind, usage text and default, by name.
std::string FlagList(std::string_view program);

}  // namespace noctild::entry
