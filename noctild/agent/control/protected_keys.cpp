/*
 * Decides which settings a remote command may not touch, by reducing a key to its bare spelling
 * and looking that up in the table. Merged pairs are filtered one by one, while whole
 * configuration images are compared before and after.
 */
#include "noctild/agent/control/protected_keys.h"

#include <algorithm>

namespace noctild::control {

namespace {

constexpr std::array<std::string_view, 2> kPrefixes{"noctil.", "vantrelux."};

}  // namespace

std::string_view BareKey(std::string_view key) {
  for (std::string_view p : kPrefixes) {
    // At most one prefix comes off: "noctil.oss_log_config" gives "oss_log_config".
    if (key.starts_with(p)) return key.substr(p.size());
  }
  return key;
}

bool IsProtectedKey(std::string_view key) {
  const std::string_view bare = BareKey(key);
  return std::find(kProtectedKeys.begin(), kProtectedKeys.end(), bare) != kProtectedKeys.end();
}

std::map<std::string, std::string> WithoutProtectedKeys(
    const std::map<std::string, std::string>& pairs, std::string* dropped) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : pairs) {
    if (IsProtectedKey(k)) {
      if (dropped != nullptr) {
        // Appends to what the caller's string already holds, separated by commas.
        if (!dropped->empty()) *dropped += ",";
        *dropped += k;
      }
      continue;
    }
    out.emplace(k, v);
  }
  return out;
}

bool SameProtectedValues(const config::Properties& before, const config::Properties& after) {
  for (std::string_view key : kProtectedKeys) {
    const std::string bare(key);
    if (before.Get(bare) != after.Get(bare)) return false;
    for (std::string_view p : kPrefixes) {
      // Each spelling is compared by itself, since a prefixed one can change while the bare one
      // stays the same.
      const std::string spelled = std::string(p) + bare;
      if (before.Get(spelled) != after.Get(spelled)) return false;
    }
  }
  return true;
}

}  // namespace noctild::control
