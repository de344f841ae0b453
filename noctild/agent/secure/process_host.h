// The identity's host in the running agent: the configuration record and file, the guarded
// environment, the message-coded log, and the host facts (host name, container id, addresses).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "noctild/agent/secure/security_master.h"

namespace noctild::secure {

// The host facts; tests give their own.
struct HostFacts {
  std::function<std::string()> host_name;
  std::function<std::string()> docker_full_id;
  std::function<std::string()> ips_to_string;
};

// The system's facts: gethostname; cmdutil::GetDockerFullId (the container id, "" on a plain
// host); iputil::GetIPsToString (the addresses of every interface that is up, loopback
// excluded, joined by ",").
HostFacts SystemHostFacts();

class ProcessSecurityHost final : public SecurityHost {
 public:
  explicit ProcessSecurityHost(HostFacts facts = SystemHostFacts());

  std::string AccessKey() override;
  std::string Oname() override;
  std::string ObjectName() override;
  std::string AppName() override;
  std::string AppProcessName() override;
  int32_t CypherLevel() override;
  void SetConfigPcode(int64_t pcode) override;
  void SetConfigOid(int64_t oid) override;
  void SetValues(const std::map<std::string, std::string>& pairs) override;
  std::string GetEnv(std::string_view name) override;
  void SetEnv(std::string_view name, std::string_view value) override;
  std::string HostName() override { return facts_.host_name(); }
  std::string DockerFullId() override { return facts_.docker_full_id(); }
  std::string IPsToString() override { return facts_.ips_to_string(); }
  int64_t Pid() override;
  void Log(std::string_view code, std::string_view text) override;

 private:
  const HostFacts facts_;
};

// The process's identity: made on first use under the module lock, which runs update once and
// registers it as the configuration observer "SecurityMaster". Never destroyed.
SecurityMaster& GetSecurityMaster();
// The process's session keys, made empty on first use under the same lock.
SecuritySession& GetSecuritySession();

}  // namespace noctild::secure
