// Constants shared across the agent: application types, event levels and event statuses, with
// the name tables of the levels and statuses. The tables are built on first use and never change,
// so any thread may read them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tessel::lang {

// Application types; the configuration's application type holds one of them.
inline constexpr int32_t APP_TYPE_ALL = 0;
inline constexpr int32_t APP_TYPE_JAVA = 1;
inline constexpr int32_t APP_TYPE_NODE = 2;
inline constexpr int32_t APP_TYPE_PYTHON = 3;
inline constexpr int32_t APP_TYPE_PHP = 4;
inline constexpr int32_t APP_TYPE_URL_ADM = 5;
inline constexpr int32_t APP_TYPE_KVR = 6;
inline constexpr int32_t APP_TYPE_DOTNET = 7;
inline constexpr int32_t APP_TYPE_GO = 8;
inline constexpr int32_t APP_TYPE_WEB_CHECK = 9;
inline constexpr int32_t APP_TYPE_OTEL = 10;
inline constexpr int32_t APP_TYPE_KVR_PYTHON = 20;
inline constexpr int32_t APP_TYPE_KVR_PHP = 21;
inline constexpr int32_t APP_TYPE_KVR_DOTNET = 22;
inline constexpr int32_t APP_TYPE_KVR_GO = 23;
inline constexpr int32_t APP_TYPE_OSS = 30;
inline constexpr int32_t APP_TYPE_OSS_LOG = 31;
inline constexpr int32_t APP_TYPE_OSS_SBOM = 32;

// The five ASCII letters that open every key-reset request of the collector link; the collection
// server refuses a request without them. One build constant for the agent and the test server.
inline constexpr std::string_view LINK_GREETING = "NOCTL";

// Event levels; the level of an event pack holds one of them.
inline constexpr uint8_t EVENT_LEVEL_CRITICAL = 30;
inline constexpr uint8_t EVENT_LEVEL_WARNING = 20;
inline constexpr uint8_t EVENT_LEVEL_INFO = 10;
inline constexpr uint8_t EVENT_LEVEL_NONE = 0;

// Event statuses.
inline constexpr uint8_t EVENT_STATUS_ON = 1;
inline constexpr uint8_t EVENT_STATUS_OFF = 2;
inline constexpr uint8_t EVENT_STATUS_DISABLED = 4;
inline constexpr uint8_t EVENT_STATUS_ACKNOWLEDGE = 8;

// Level number to name ("CRITICAL", "WARNING", "INFO", "NONE") and back.
const std::map<int32_t, std::string>& EventLevelName();
const std::map<std::string, int32_t, std::less<>>& EventLevelValue();
// Status number to name ("ON", "OFF", "DISABLED", "ACKNOWLEDGE") and back.
const std::map<int32_t, std::string>& EventStatusName();
const std::map<std::string, int32_t, std::less<>>& EventStatusValue();

}  // namespace tessel::lang
