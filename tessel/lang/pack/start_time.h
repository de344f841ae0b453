// The agent's start time as the boot step leaves it in the process environment: the variable
// noctil.starttime (names matched without regard to case), in decimal milliseconds since the epoch.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessel::pack {

inline constexpr std::string_view START_TIME_VARIABLE = "noctil.starttime";

// The text as a signed 64-bit decimal number (an optional sign, then digits only): 0 when it is
// not such a number, the nearest 64-bit limit when it lies beyond that range.
int64_t ParseStartTime(std::string_view text);
// The value of the first entry of env (a null-terminated "name=value" table such as environ)
// whose name equals START_TIME_VARIABLE without regard to case, parsed; 0 when there is none.
int64_t StartTimeFrom(const char* const* env);
// StartTimeFrom(environ), read at the first call and cached for the life of the process. The
// environment is scanned once because reading it races with setenv on other threads; the boot step
// stores the variable before the first counter pack is made.
int64_t AgentStartTime();

}  // namespace tessel::pack
