// The server's line commands, as the program reads them from its standard input: switches,
// fault actions, commands to the agent and the summary. One command per line; an empty line or
// one starting with "#" does nothing.
#pragma once

#include <string>
#include <string_view>

#include "tests/collector/collector.h"

namespace collector {

enum class LineResult { kOk, kQuit, kError };

// Runs one line. Text for people (summary, help) is appended to *out; a malformed line or an
// action that cannot be done gives kError with *err set.
LineResult RunLine(Collector& server, std::string_view line, std::string* out, std::string* err);

// The list of line commands and switches.
std::string LineHelp();

}  // namespace collector
