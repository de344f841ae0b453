/*
 * Keeps the variables for object names and fills templates with them. The setters turn host facts
 * into table entries through Set, and MakeOname reads them back through Get, so the lock is taken
 * for one access at a time and is not held while the caller's environment lookup runs.
 */
#include "noctild/util/oidutil/oidutil.h"

#include "tessel/util/hash/hash.h"
#include "tessel/util/hexa32/hexa32.h"
#include "tessel/util/paramtext/paramtext.h"
#include "tessel/util/stringutil/stringutil.h"

namespace noctild::oidutil {
namespace {

std::string HashName(std::string_view text, std::string_view if_empty) {
  const std::string_view t = tessel::stringutil::TrimView(text);
  // The signed CRC is widened with its sign, so a negative one stays negative in the text.
  const int32_t crc = tessel::hash::HashStr(t.empty() ? if_empty : t);
  return tessel::hexa32::ToString32(static_cast<int64_t>(crc));
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value that contains its own placeholder
  // cannot loop forever.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

void OidParams::Set(std::string_view name, std::string_view value) {
  std::lock_guard<std::mutex> hold(lock_);
  vars_.insert_or_assign(std::string(name), std::string(value));
}

std::string OidParams::Get(std::string_view name) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

void OidParams::SetIp(std::string_view address) {
  const std::vector<std::string> parts = tessel::stringutil::Split(address, ".");
  // Set locks for each part; holding lock_ here would deadlock.
  for (size_t i = 0; i < parts.size(); ++i) Set("ip" + std::to_string(i), parts[i]);
}

void OidParams::SetDocker(std::string_view container_id) {
  Set("docker", HashName(container_id, "none"));
}

void OidParams::SetIps(std::string_view address_list) {
  Set("ips", HashName(address_list, "noneIP"));
}

std::string OidParams::MakeOname(std::string_view tmpl, const EnvLookup& env) const {
  std::string name(tmpl);
  const auto parsed = tessel::paramtext::NewParamTextBrace(tmpl, "{", "}");
  // Keys come from the original template, yet replacement works on the growing text: with loop set
  // to "{ip0}" and ip0 to "10", "{loop}-{ip0}" ends as "10-10".
  for (const std::string& key : parsed->GetKeys()) {
    constexpr std::string_view kEnv = "env.";
    const bool from_env = key.size() > kEnv.size() && key.compare(0, kEnv.size(), kEnv) == 0;
    const std::string value =
        from_env ? (env ? env(std::string_view(key).substr(kEnv.size())) : "") : Get(key);
    if (!value.empty()) ReplaceAll(name, "{" + key + "}", value);
  }
  return name;
}

OidParams& Params() {
  static OidParams* const params = new OidParams;  // leaked: used until the process ends
  return *params;
}

}  // namespace noctild::oidutil
