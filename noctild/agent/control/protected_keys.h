// The local settings that remote commands must never change: each names a command the agent runs
// through the shell, a file a command writes, or the address the self-profiling endpoints listen
// on. A remote merge or file replacement is checked against this one table.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "noctild/agent/config/properties.h"

namespace noctild::control {

inline constexpr std::array<std::string_view, 10> kProtectedKeys{
    "oss_log_command_start",  "oss_log_command_restart",  "oss_log_command_info",
    "oss_sbom_command_start", "oss_sbom_command_restart", "oss_log_config",
    "oss_log_config_path",    "oss_sbom_config",          "oss_sbom_config_path",
    "pprof_http_address",
};

// The key without an application type's prefix ("noctil.", "vantrelux."), so that every spelling
// the configuration reads is recognised.
std::string_view BareKey(std::string_view key);

// Whether the key, in any spelling, is a protected one.
bool IsProtectedKey(std::string_view key);

// The pairs without the protected keys; `dropped` (when given) receives the keys left out.
std::map<std::string, std::string> WithoutProtectedKeys(
    const std::map<std::string, std::string>& pairs, std::string* dropped = nullptr);

// Whether every protected key, in every spelling, has the same effective value (references
// expanded; present or absent alike) in both images.
bool SameProtectedValues(const config::Properties& before, const config::Properties& after);

}  // namespace noctild::control
