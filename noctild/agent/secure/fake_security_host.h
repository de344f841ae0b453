// Test support: a stand-in for the configuration record, its file and the environment, as plain
// fields a test sets and reads. The configured object name falls back to the variable
// noctil.oname, as the configuration's lookup does for a key missing from its file. Every call
// takes the fake's lock, so stress tests may share it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "noctild/agent/secure/security_master.h"

namespace noctild::secure {

inline constexpr char kKey[] = "x218g000g40o4-xa1g7104gk2oc-xq3gf00000000";  // project 5, 00..0f
inline constexpr char kPhpTemplate[] = "{type}-{ip2}-{ip3}-{process}-{docker}-{ips}";

class FakeHost : public SecurityHost {
  using Hold = std::lock_guard<std::recursive_mutex>;

 public:
  std::string access_key = kKey, oname, object_name = kPhpTemplate, app_name = "php",
              app_process_name, host_name = "web1", docker, ips;
  int32_t cypher_level = 128;
  int64_t config_pcode = -1, config_oid = -1;
  std::vector<std::map<std::string, std::string>> written;
  std::map<std::string, std::string, std::less<>> env;
  std::vector<std::string> logs;
  std::recursive_mutex mu;  // taken by every call

  std::string AccessKey() override {
    Hold h(mu);
    return access_key;
  }
  std::string Oname() override {
    Hold h(mu);
    return oname.empty() ? GetEnv("noctil.oname") : oname;
  }
  std::string ObjectName() override {
    Hold h(mu);
    return object_name;
  }
  std::string AppName() override {
    Hold h(mu);
    return app_name;
  }
  std::string AppProcessName() override {
    Hold h(mu);
    return app_process_name;
  }
  int32_t CypherLevel() override {
    Hold h(mu);
    return cypher_level;
  }
  void SetConfigPcode(int64_t pcode) override {
    Hold h(mu);
    config_pcode = pcode;
  }
  void SetConfigOid(int64_t oid) override {
    Hold h(mu);
    config_oid = oid;
  }
  void SetValues(const std::map<std::string, std::string>& pairs) override {
    Hold h(mu);
    written.push_back(pairs);
  }
  std::string GetEnv(std::string_view name) override {
    Hold h(mu);
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  }
  void SetEnv(std::string_view name, std::string_view value) override {
    Hold h(mu);
    env.insert_or_assign(std::string(name), std::string(value));
  }
  std::string HostName() override {
    Hold h(mu);
    return host_name;
  }
  std::string DockerFullId() override {
    Hold h(mu);
    return docker;
  }
  std::string IPsToString() override {
    Hold h(mu);
    return ips;
  }
  int64_t Pid() override {
    Hold h(mu);
    return 4242;
  }
  void Log(std::string_view code, std::string_view text) override {
    Hold h(mu);
    logs.push_back("[" + std::string(code) + "] " + std::string(text));
  }
  bool Logged(std::string_view code) {
    Hold h(mu);
    for (const auto& l : logs) {
      if (l.rfind("[" + std::string(code) + "]", 0) == 0) return true;
    }
    return false;
  }
};

}  // namespace noctild::secure
