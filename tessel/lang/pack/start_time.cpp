/*
 * Looks up one environment variable and converts it to a number. StartTimeFrom hands the text
 * after the '=' of the first entry accepted by NameMatches to ParseStartTime, and AgentStartTime
 * keeps the result.
 */
#include "tessel/lang/pack/start_time.h"

#include <charconv>
#include <cstring>
#include <limits>

extern char** environ;

namespace tessel::pack {
namespace {

bool NameMatches(const char* entry, size_t name_len) {
  // The length test keeps entry[name_len] inside the string; the '=' test turns away longer names
  // with the same beginning.
  if (std::strlen(entry) <= name_len || entry[name_len] != '=') return false;
  for (size_t i = 0; i < name_len; ++i) {
    unsigned char a = static_cast<unsigned char>(entry[i]);
    unsigned char b = static_cast<unsigned char>(START_TIME_VARIABLE[i]);
    // Only the entry is lowered, so START_TIME_VARIABLE itself must stay in lower case.
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

int64_t ParseStartTime(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // from_chars takes a leading minus but no plus; the digits are checked above.
  int64_t v = 0;
  // Puts the minus back: for "-42", digits has size 2 and the substring starts at 3 - 2 - 1 = 0.
  const std::string_view parse = negative ? text.substr(text.size() - digits.size() - 1) : digits;
  const auto res = std::from_chars(parse.data(), parse.data() + parse.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return res.ec == std::errc() ? v : 0;
}

int64_t StartTimeFrom(const char* const* env) {
  if (env == nullptr) return 0;
  const size_t len = START_TIME_VARIABLE.size();
  for (; *env != nullptr; ++env) {
    if (NameMatches(*env, len)) return ParseStartTime(std::string_view(*env + len + 1));
  }
  return 0;
}

int64_t AgentStartTime() {
  static const int64_t cached = StartTimeFrom(environ);
  return cached;
}

}  // namespace tessel::pack
