// The agent's identity as the collection server knows it: the project code and key bytes of the
// access key with the cipher over them, and the object name and id (the CRC-32 of the name),
// built from a template of host facts unless configured; plus the session keys of each key
// exchange (SecuritySession).
//
// Threads and locks: `update` runs on the configuration reload thread, DecideAgentOnameOid on the
// connection thread, readers on every thread that stamps packs. Writers build a new Identity and
// publish it whole under `lock_` (the module lock); readers take the current snapshot under it,
// so no reader sees a project code and a cipher from different updates. Calls out to the host
// (configuration, environment, file writes, logging) are made without holding `lock_`, except
// reads of the configuration record, which take no lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "noctild/lang/conf/observer.h"
#include "noctild/util/crypto/cypher.h"
#include "noctild/util/oidutil/oidutil.h"
#include "tessel/io/data_output.h"

namespace noctild::secure {

// One published state of the identity; never changed once published.
struct Identity {
  int64_t pcode = 0;  // from the access key; 0 until one was read
  int32_t oid = 0;    // CRC-32 of oname, signed
  std::string oname;
  int32_t ip = 0;  // local IPv4 address of the collector connection, a.b.c.d packed big-endian
  tessel::io::Bytes secure_key;                  // key bytes of the access key
  std::shared_ptr<const crypto::Cypher> cypher;  // over secure_key, hide key 0; null until read
  int32_t public_ip = 0;                         // the agent's address as the server sees it
  std::string meter_ip;                          // address the counter loop meters under
};

// What the identity reads and writes outside itself: the configuration record and file, the
// guarded environment, host facts and the process.
class SecurityHost {
 public:
  virtual ~SecurityHost() = default;

  // Configured values (accesskey, else license; noctil.oname; the object-name template; app_name;
  // app_process_name; cypher_level).
  virtual std::string AccessKey() = 0;
  virtual std::string Oname() = 0;
  virtual std::string ObjectName() = 0;
  virtual std::string AppName() = 0;
  virtual std::string AppProcessName() = 0;
  virtual int32_t CypherLevel() = 0;
  // The configuration record's PCODE and OID.
  virtual void SetConfigPcode(int64_t pcode) = 0;
  virtual void SetConfigOid(int64_t oid) = 0;
  // Merges key-value pairs into the configuration file.
  virtual void SetValues(const std::map<std::string, std::string>& pairs) = 0;

  // The agent's environment ("" for an unset variable).
  virtual std::string GetEnv(std::string_view name) = 0;
  virtual void SetEnv(std::string_view name, std::string_view value) = 0;

  virtual std::string HostName() = 0;
  // The container id, "" when there is none.
  virtual std::string DockerFullId() = 0;
  // The addresses of the interfaces that are up, loopback excluded, joined by ",".
  virtual std::string IPsToString() = 0;
  virtual int64_t Pid() = 0;

  virtual void Log(std::string_view code, std::string_view text) = 0;
};

// a.b.c.d packed big-endian into a signed 32-bit number; 0 for a text that is not four
// dot-separated parts, 0 in place of a part that is not a decimal number.
int32_t PackIPv4(std::string_view address);
// The dotted form of a packed address.
std::string IPv4Text(int32_t ip);

class SecurityMaster final : public conf::Runnable {
 public:
  // The host and the variable table must outlive the master.
  SecurityMaster(SecurityHost& host, oidutil::OidParams& params);
  SecurityMaster(const SecurityMaster&) = delete;
  SecurityMaster& operator=(const SecurityMaster&) = delete;

  // The current identity.
  std::shared_ptr<const Identity> Snapshot() const;

  // Configuration observer entry: runs update.
  void Run() override { update(); }
  // Re-reads the access key when the cipher is absent or the configured key changed; then empties
  // the meter address and the variable noctil.linux_uuid. A key that cannot be read is logged
  // (NC10801) and leaves the identity as it was.
  void update();
  // Takes the project code (into the configuration too), the key bytes and a new cipher over them
  // from the access key. Throws tessel::io::ReadError for a key that cannot be read.
  void resetLicense(std::string_view access_key);
  // Publishes the host facts as the variables noctil.ip, noctil.port, noctil.hostname,
  // noctil.type, noctil.process, noctil.docker, noctil.ips and noctil.name.
  void AutoAgentNameOrPattern(std::string_view local_address);
  // Decides the local address, the object name and the object id for a new connection: the
  // configured name when there is one, else the template built from the host facts (its id is
  // then written into the configuration file as OID).
  void DecideAgentOnameOid(std::string_view local_address);

  // Wait until the cipher exists; false when stop was requested (or the time ran out) first.
  bool WaitForInit(std::stop_token stop = {});
  bool WaitForInitFor(double seconds, std::stop_token stop = {});

  // From the key-reset reply.
  void SetPublicIp(int32_t public_ip);
  void SetMeterIP(std::string_view meter_ip);

 private:
  // Applies change to a copy of the current identity and publishes it.
  void Publish(const std::function<void(Identity&)>& change);

  SecurityHost& host_;
  oidutil::OidParams& params_;

  mutable std::mutex lock_;
  std::condition_variable_any init_cv_;      // signalled when a cipher is published
  std::shared_ptr<const Identity> current_;  // guarded by lock_
  std::string last_access_key_;              // guarded by lock_
  int64_t last_oid_ = 0;                     // guarded by lock_
};

// The session keys of the last key exchange.
struct SessionKeys {
  int32_t transfer_key = 0;
  tessel::io::Bytes secure_key;
  int32_t hide_key = 0;
  std::shared_ptr<const crypto::Cypher> cypher;  // null before the first exchange
};

class SecuritySession {
 public:
  std::shared_ptr<const SessionKeys> Snapshot() const;
  // Takes the keys of a key-reset reply and makes the session cipher over them.
  void SetKeys(int32_t transfer_key, tessel::io::Bytes secure_key, int32_t hide_key,
               int32_t cypher_level);

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const SessionKeys> current_ = std::make_shared<const SessionKeys>();  // lock_
};

}  // namespace noctild::secure
