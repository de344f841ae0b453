// The object-name variables and templates: the host facts (ip0, ip1, ..., port, hostname, type,
// process, docker, ips) that an object-name template such as "{type}-{ip2}-{ip3}-{process}" names
// between braces, and the expansion of such a template.
//
// OidParams is a table with its own lock, so any thread may use it; the agent writes the
// process-wide one while it opens a connection to the collection server.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace noctild::oidutil {

// Reads an environment variable ("" when unset), for "{env.NAME}" placeholders.
using EnvLookup = std::function<std::string(std::string_view name)>;

class OidParams {
 public:
  void Set(std::string_view name, std::string_view value);
  // The variable's value, "" when it has none.
  std::string Get(std::string_view name) const;

  // The address split on ".", part i stored as "ip" followed by i in decimal.
  void SetIp(std::string_view address);
  // `docker` = ToString32 of the CRC-32 (signed, widened) of the trimmed id, or of "none" when
  // that is empty.
  void SetDocker(std::string_view container_id);
  // `ips` = likewise of the trimmed address list, or of "noneIP".
  void SetIps(std::string_view address_list);

  // The template with its placeholders filled, in order of appearance: a name that starts with
  // "env." (and is longer than that) reads that environment variable, any other name the
  // variable of that name. A non-empty value replaces every occurrence of "{name}" in the text;
  // a placeholder whose value is empty stays as written.
  std::string MakeOname(std::string_view tmpl, const EnvLookup& env) const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::string, std::less<>> vars_;  // guarded by lock_
};

// The process-wide table.
OidParams& Params();

}  // namespace noctild::oidutil
