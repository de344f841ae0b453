/*
 * Resolves a configuration key to a text and converts that text to the type a field needs.
 * GetValue chooses between the environment and the file image. The scalar reads hand its result to
 * a strict parser and use the caller's default when nothing usable comes back, while the list and
 * set reads split it into pieces. GetValue consults use_env_first and the AppType in the record on
 * each call, so both must be settled before the keys that depend on them are read.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

#include "noctild/agent/config/pass.h"
#include "noctild/agent/config/registry.h"
#include "noctild/util/logutil/logutil.h"
#include "platform/env/env.h"
#include "tessel/util/fileutil/path.h"
#include "tessel/util/hash/hash.h"
#include "tessel/util/stringutil/stringutil.h"

namespace noctild::config {

namespace {

struct EnvKey {
  std::string_view key;
  const char* var;
};

// GetValue consults this table after trying the key itself as a variable name. Matching is exact
// and case-sensitive, and keys stand here without the prefix that GetValue adds for the file.
constexpr EnvKey kEnvKeys[] = {
    {"accesskey", "NOCTIL_ACCESSKEY"},
    {"license", "NOCTIL_LICENSE"},
    {"object_name", "NOCTIL_OBJECT_NAME"},
    {"noctil.name", "NOCTIL_NAME"},
    {"noctil.oname", "NOCTIL_ONAME"},
    {"noctil.okind", "NOCTIL_OKIND"},
    {"noctil.onode", "NOCTIL_ONODE"},
    {"noctil.server.host", "NOCTIL_SERVER_HOST"},
    {"noctil.server.port", "NOCTIL_SERVER_PORT"},
    {"net_ipc_port", "NOCTIL_NET_IPC_PORT"},
    {"net_udp_port", "NOCTIL_NET_UDP_PORT"},
    {"otel_grpc_server_port", "NOCTIL_OTEL_GRPC_SERVER_PORT"},
    {"use_env_first", "NOCTIL_USE_ENV_FIRST"},
};

std::string Trim(std::string_view s) {
  return tessel::stringutil::TrimEmpty(s);
}

// The whole text must be a number: blanks, a lone sign or a trailing letter give nullopt, so
// callers trim first. T must be a signed type of at most 64 bits, since the range check relies on
// its negative side reaching one further than its positive side.
template <class T>
std::optional<T> ParseIntegral(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  // Accumulate the magnitude in unsigned 64 bits so the most negative value fits.
  uint64_t mag = 0;
  for (char ch : s) {
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently and let a huge text
    // pass as a small number.
    if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  using U = std::make_unsigned_t<T>;
  const uint64_t max_pos = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (negative) {
    // The negative range is one larger: for int32_t, max_pos is 2147483647, so "-2147483648"
    // passes and "-2147483649" does not.
    if (mag > max_pos + 1) return std::nullopt;
    // Negating in the unsigned type avoids signed overflow for the minimum value, whose magnitude
    // does not fit in T.
    return static_cast<T>(static_cast<U>(0) - static_cast<U>(mag));
  }
  if (mag > max_pos) return std::nullopt;
  return static_cast<T>(mag);
}

}  // namespace

const char* EnvKeyOf(std::string_view key) {
  for (const EnvKey& e : kEnvKeys) {
    if (e.key == key) return e.var;
  }
  return nullptr;
}

std::optional<int32_t> ParseInt32Strict(std::string_view s) {
  return ParseIntegral<int32_t>(s);
}

std::optional<int64_t> ParseInt64Strict(std::string_view s) {
  return ParseIntegral<int64_t>(s);
}

std::optional<float> ParseFloatStrict(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // std::from_chars accepts a leading minus but no plus, so the plus is dropped here; a second
  // sign after it is refused, or "+-1" would read as -1.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  }
  // Digits, one point, an exponent; no hexadecimal form, no "inf" or "nan".
  for (char ch : s) {
    if (!((ch >= '0' && ch <= '9') || ch == '.' || ch == 'e' || ch == 'E' || ch == '-' ||
          ch == '+')) {
      return std::nullopt;
    }
  }
  float v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // from_chars stops at the first character it cannot use, so the end pointer must be checked too:
  // "1-2" parses as 1 with "-2" left over and is refused. "1e40" is out of range for a float and
  // is refused through r.ec.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// Matching is by exact word, so "yes" or "tRUE" gives nullopt, which ReadBool turns into the
// default and not into false.
std::optional<bool> ParseBoolWord(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

bool Pass::AppTypeIn(std::initializer_list<int> types) const {
  const int t = AppType();
  for (int x : types) {
    if (x == t) return true;
  }
  return false;
}

std::string Pass::Env(std::string_view name) const {
  return platform::env::Get(name);
}

std::string Pass::HomeFile(std::string_view name) const {
  return tessel::fileutil::Join(GetNoctilHome(AppType()), name);
}

std::string Pass::OrText(const TextCell& t, std::string_view fallback) const {
  std::string v = t.Str();
  return v.empty() ? std::string(fallback) : v;
}

// Any std::exception raised during the lookup ends as an empty text, which the typed reads treat
// like a missing key.
std::string Pass::GetValue(std::string_view key) const {
  try {
    std::string env = platform::env::Get(key);
    if (env.empty()) {
      if (const char* var = EnvKeyOf(key)) env = Trim(platform::env::Get(var));
    }
    if (use_env_first && !env.empty()) return env;
    // Only the file lookup uses the prefixed name. With AppType 4, "license" is looked up as
    // "noctil.license", while "noctil.name" already has the prefix and stays as it is.
    std::string file_key;
    const int t = AppType();
    if (t == 4 && !key.starts_with("noctil.")) {
      file_key = "noctil." + std::string(key);
    } else if (t == 21 && !key.starts_with("vantrelux.")) {
      file_key = "vantrelux." + std::string(key);
    } else {
      file_key = std::string(key);
    }
    if (prop_ != nullptr) {
      // Presence decides here, not content: a key with an empty value in the file returns an empty
      // text and the environment is not used.
      if (auto v = prop_->Get(file_key)) return Trim(*v);
    }
    return Trim(env);
  } catch (const std::exception& e) {
    std::printf("getvalue recover %s, %s\n", e.what(), "(no stack)");
    return {};
  }
}

// An unknown key, or a row without a switch_value function, counts as off. The function receives
// the record as it stands at the call, so the outcome can depend on which fields have been applied
// by then.
bool Pass::Gate(std::string_view needs) const {
  if (needs.empty()) return true;
  const KeyRow* row = FindKey(needs);
  return row != nullptr && row->switch_value != nullptr && row->switch_value(c);
}

bool Pass::ReadBool(std::string_view key, bool def) const {
  return ParseBoolWord(GetValue(key)).value_or(def);
}

int32_t Pass::ReadInt(std::string_view key, int32_t def) const {
  return ParseInt32Strict(GetValue(key)).value_or(def);
}

int64_t Pass::ReadLong(std::string_view key, int64_t def) const {
  return ParseInt64Strict(GetValue(key)).value_or(def);
}

float Pass::ReadFloat(std::string_view key, float def) const {
  return ParseFloatStrict(GetValue(key)).value_or(def);
}

std::string Pass::ReadText(std::string_view key, std::string_view def) const {
  std::string v = GetValue(key);
  return v.empty() ? std::string(def) : v;
}

std::vector<std::string> Pass::getStringArray(std::string_view key, std::string_view seps) const {
  return getStringArrayDef(key, seps, "");
}

// The default is a text in the same format as the value and is split the same way. Pieces are
// trimmed after splitting, so a piece made of blanks can come out empty; callers that cannot use
// one must skip it.
std::vector<std::string> Pass::getStringArrayDef(std::string_view key, std::string_view seps,
                                                 std::string_view def) const {
  std::string v = GetValue(key);
  if (v.empty()) v = std::string(def);
  std::vector<std::string> out;
  if (v.empty()) return out;
  for (const std::string& piece : tessel::stringutil::Tokenizer(v, seps)) {
    out.push_back(Trim(piece));
  }
  return out;
}

std::vector<std::string> Pass::ReadList(std::string_view key, std::string_view def) const {
  return getStringArrayDef(key, ",", def);
}

// Splitting at the colon and slash as well separates hosts from ports: "h1:80/h2:81" gives h1, 80,
// h2, 81.
std::vector<std::string> Pass::ReadHostList(std::string_view key, std::string_view def) const {
  return getStringArrayDef(key, "/:,", def);
}

namespace {

// The trimmed, non-empty pieces of the value (or of the default when it is empty) between the
// commas, each handed to `put`; a failure of one piece is logged under `code` and the next follows.
template <class Put>
void EachCommaPiece(std::string v, std::string_view def, std::string_view code, Put&& put) {
  if (v.empty()) v = std::string(def);
  for (const std::string& piece : tessel::stringutil::Split(v, ",")) {
    const std::string t = Trim(piece);
    if (t.empty()) continue;
    try {
      put(t);
    } catch (const std::exception& e) {
      logutil::Infoln(code, " Recover ", e.what());
    }
  }
}

}  // namespace

std::shared_ptr<tessel::hmap::StringSet> Pass::ReadTextSet(std::string_view key,
                                                           std::string_view def) const {
  auto set = std::make_shared<tessel::hmap::StringSet>();
  EachCommaPiece(GetValue(key), def, "NC21906", [&](const std::string& t) { set->Put(t); });
  return set;
}

// The set holds hashes, not texts, so membership must be tested with the same HashStr.
// ReadHashCodeSet uses a different function, and the two kinds of set are not interchangeable.
std::shared_ptr<tessel::hmap::IntSet> Pass::ReadHashSet(std::string_view key,
                                                        std::string_view def) const {
  auto set = std::make_shared<tessel::hmap::IntSet>();
  EachCommaPiece(GetValue(key), def, "NC21905",
                 [&](const std::string& t) { set->Put(tessel::hash::HashStr(t)); });
  return set;
}

std::shared_ptr<tessel::hmap::IntSet> Pass::ReadHashCodeSet(std::string_view key,
                                                            std::string_view def) const {
  auto set = std::make_shared<tessel::hmap::IntSet>();
  for (const std::string& piece : getStringArrayDef(key, ",", def)) {
    if (piece.empty()) continue;
    // h = h * 31 + byte over 32 bits: the low half of the 64-bit hash code.
    set->Put(static_cast<int32_t>(
        static_cast<uint32_t>(static_cast<uint64_t>(tessel::stringutil::HashCode(piece)))));
  }
  return set;
}

std::shared_ptr<tessel::hmap::IntSet> Pass::ReadIntSet(std::string_view key,
                                                       std::string_view def) const {
  auto set = std::make_shared<tessel::hmap::IntSet>();
  for (const std::string& piece : getStringArrayDef(key, ",", def)) {
    // A piece that is not an int32 is dropped without touching the others: "1,x,3" gives 1 and 3.
    // The default replaces an empty value, not a bad piece, so "x" alone gives an empty set.
    if (auto n = ParseInt32Strict(piece)) set->Put(*n);
  }
  return set;
}

// Keeps the low 16 bits instead of rejecting larger numbers: 65537 becomes 1 and -1 becomes 65535.
// The default goes through the same cast.
uint16_t Pass::ReadLongU16(std::string_view key, int64_t def) const {
  return static_cast<uint16_t>(static_cast<uint64_t>(ReadLong(key, def)));
}

// Keeps the low 8 bits, so 300 becomes 44.
uint8_t Pass::ReadIntU8(std::string_view key, int32_t def) const {
  return static_cast<uint8_t>(static_cast<uint32_t>(ReadInt(key, def)));
}

int64_t Pass::ReadIntLong(std::string_view key, int32_t def) const {
  return ReadInt(key, def);
}

Duration Pass::ReadSeconds(std::string_view key, int32_t def) const {
  // Widened before multiplying: 3000000 seconds is 3000000000 milliseconds, which would overflow
  // int32_t.
  return Duration(static_cast<int64_t>(ReadInt(key, def)) * 1000);
}

Duration Pass::ReadMillis(std::string_view key, int32_t def) const {
  return Duration(ReadInt(key, def));
}

}  // namespace noctild::config
