// One pass of apply: the lookup of a key (file image, environment, prefixes) and the typed reads
// that turn a value text into a field. A Pass lives for one run of apply on the thread that
// runs it; it reads the environment layer and the file image, and writes the record.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "noctild/agent/config/config.h"
#include "noctild/agent/config/properties.h"
#include "tessel/util/hmap/int_set.h"
#include "tessel/util/hmap/string_set.h"

namespace noctild::config {

// The environment variable that stands in for a key missing from the file, or nullptr.
const char* EnvKeyOf(std::string_view key);

// Strict number texts: an optional sign ("+" or "-"), then decimal digits, within the type's
// range; floats also in exponent form, never NaN or infinite. nullopt otherwise.
std::optional<int32_t> ParseInt32Strict(std::string_view s);
std::optional<int64_t> ParseInt64Strict(std::string_view s);
std::optional<float> ParseFloatStrict(std::string_view s);
// The twelve boolean words; nullopt for any other text.
std::optional<bool> ParseBoolWord(std::string_view s);

class Pass {
 public:
  // `prop` may be null: no file image (every lookup falls back to the environment).
  Pass(Config& config, const Properties* prop) : c(config), prop_(prop) {}

  Config& c;
  // Governs every lookup after use_env_first was read.
  bool use_env_first = false;
  // trace_sql_normalize_enabled as read (the field itself is always on).
  bool sql_normalize = true;
  // debug_close_tcp changed: the collector session is to be closed once the pass is over.
  bool close_session = false;

  int16_t AppType() const { return c.AppType.Get(); }
  bool AppTypeIn(std::initializer_list<int> types) const;
  // A variable of the environment layer.
  std::string Env(std::string_view name) const;
  // The home directory joined with a name.
  std::string HomeFile(std::string_view name) const;
  // The text, or `fallback` when it is empty.
  std::string OrText(const TextCell& t, std::string_view fallback) const;
  int32_t OrInt(int32_t v, int32_t fallback) const { return v != 0 ? v : fallback; }

  // The key's value: environment first when use_env_first is on, else the file line (with the
  // AppType's prefix; present but empty hides the environment), else the environment; trimmed.
  std::string GetValue(std::string_view key) const;

  // Whether a key that needs the switch `needs` is read; "" needs nothing.
  bool Gate(std::string_view needs) const;

  // Typed reads; an empty value, or one that does not parse, gives the default.
  bool ReadBool(std::string_view key, bool def) const;
  int32_t ReadInt(std::string_view key, int32_t def) const;
  int64_t ReadLong(std::string_view key, int64_t def) const;
  float ReadFloat(std::string_view key, float def) const;
  std::string ReadText(std::string_view key, std::string_view def) const;
  std::vector<std::string> ReadList(std::string_view key, std::string_view def) const;
  std::vector<std::string> ReadHostList(std::string_view key, std::string_view def) const;
  std::shared_ptr<tessel::hmap::StringSet> ReadTextSet(std::string_view key,
                                                       std::string_view def) const;
  std::shared_ptr<tessel::hmap::IntSet> ReadHashSet(std::string_view key,
                                                    std::string_view def) const;
  std::shared_ptr<tessel::hmap::IntSet> ReadHashCodeSet(std::string_view key,
                                                        std::string_view def) const;
  std::shared_ptr<tessel::hmap::IntSet> ReadIntSet(std::string_view key,
                                                   std::string_view def) const;
  uint16_t ReadLongU16(std::string_view key, int64_t def) const;
  uint8_t ReadIntU8(std::string_view key, int32_t def) const;
  int64_t ReadIntLong(std::string_view key, int32_t def) const;
  Duration ReadSeconds(std::string_view key, int32_t def) const;
  Duration ReadMillis(std::string_view key, int32_t def) const;

  // The getters of the same names (pieces split at any of `seps`).
  std::vector<std::string> getStringArray(std::string_view key, std::string_view seps) const;
  std::vector<std::string> getStringArrayDef(std::string_view key, std::string_view seps,
                                             std::string_view def) const;

 private:
  const Properties* prop_;
};

// One pass of apply over `prop` (null: an empty image) into `config`. Returns whether
// debug_close_tcp changed: the caller then calls DebugCloseTcpFunc, after releasing the file
// lock (the link's close action takes the link's locks, under which SetValues may be waiting).
bool RunApply(Config& config, const Properties* prop);

}  // namespace noctild::config
