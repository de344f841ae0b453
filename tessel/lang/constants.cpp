/*
 * Builds the lookup tables between numbers and names for event levels and statuses. Each kind has
 * one constant array, from which both directions are filled, so the two maps cannot drift apart.
 */
#include "tessel/lang/constants.h"

#include <array>
#include <span>
#include <utility>

namespace tessel::lang {
namespace {

using Pair = std::pair<int32_t, const char*>;
using Pairs = std::span<const Pair>;

// A new level goes in here, with the array size raised; both level maps then follow.
constexpr std::array<Pair, 4> kLevels = {{{EVENT_LEVEL_CRITICAL, "CRITICAL"},
                                          {EVENT_LEVEL_WARNING, "WARNING"},
                                          {EVENT_LEVEL_INFO, "INFO"},
                                          {EVENT_LEVEL_NONE, "NONE"}}};
constexpr std::array<Pair, 4> kStatuses = {{{EVENT_STATUS_ON, "ON"},
                                            {EVENT_STATUS_OFF, "OFF"},
                                            {EVENT_STATUS_DISABLED, "DISABLED"},
                                            {EVENT_STATUS_ACKNOWLEDGE, "ACKNOWLEDGE"}}};

// emplace keeps the first entry for a repeated key, so numbers and names must each be unique
// within an array.
std::map<int32_t, std::string> ByNumber(Pairs pairs) {
  std::map<int32_t, std::string> m;
  for (const auto& [n, name] : pairs) m.emplace(n, name);
  return m;
}

// std::less<> allows lookup by a literal or string_view without building a std::string.
std::map<std::string, int32_t, std::less<>> ByName(Pairs pairs) {
  std::map<std::string, int32_t, std::less<>> m;
  for (const auto& [n, name] : pairs) m.emplace(name, n);
  return m;
}

}  // namespace

const std::map<int32_t, std::string>& EventLevelName() {
  // A function-local static is initialised once even when threads race to the first call, and the
  // returned reference stays valid afterwards.
  static const auto table = ByNumber(kLevels);
  return table;
}
const std::map<std::string, int32_t, std::less<>>& EventLevelValue() {
  static const auto table = ByName(kLevels);
  return table;
}
const std::map<int32_t, std::string>& EventStatusName() {
  static const auto table = ByNumber(kStatuses);
  return table;
}
const std::map<std::string, int32_t, std::less<>>& EventStatusValue() {
  static const auto table = ByName(kStatuses);
  return table;
}

}  // namespace tessel::lang
