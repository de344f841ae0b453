/*
 * Keeps the agent's identity and session keys as immutable snapshots. A writer prepares its values
 * first, then copies the current state, changes the copy and swaps the pointer under the lock, so
 * a reader keeps a consistent state for as long as it holds its snapshot. The access key supplies
 * the project code and cipher through update, while each new connection supplies address, name and
 * id through DecideAgentOnameOid. Threads that need the cipher block in the wait methods until one
 * is published.
 */
#include "noctild/agent/secure/security_master.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <vector>

#include "noctild/lang/license/license.h"
#include "tessel/util/hash/hash.h"
#include "tessel/util/stringutil/stringutil.h"

namespace noctild::secure {

int32_t PackIPv4(std::string_view address) {
  const std::vector<std::string> parts = tessel::stringutil::Split(address, ".");
  if (parts.size() != 4) return 0;
  uint32_t ip = 0;
  for (const std::string& part : parts) {
    ip = ip << 8 | (static_cast<uint32_t>(tessel::stringutil::ParseInt32(part)) & 0xff);
  }
  return static_cast<int32_t>(ip);
}

std::string IPv4Text(int32_t ip) {
  // Unsigned, so that shifting a negative packed address brings in zeros rather than sign bits.
  const uint32_t v = static_cast<uint32_t>(ip);
  return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 0xff) + "." +
         std::to_string(v >> 8 & 0xff) + "." + std::to_string(v & 0xff);
}

SecurityMaster::SecurityMaster(SecurityHost& host, oidutil::OidParams& params)
    : host_(host), params_(params), current_(std::make_shared<const Identity>()) {}

std::shared_ptr<const Identity> SecurityMaster::Snapshot() const {
  std::lock_guard<std::mutex> hold(lock_);
  return current_;
}

// The change runs with lock_ held, so it must not call Snapshot, Publish or anything else that
// takes the lock. Copying and swapping under one hold keeps two writers from losing each other's
// fields.
void SecurityMaster::Publish(const std::function<void(Identity&)>& change) {
  bool ready;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto next = std::make_shared<Identity>(*current_);
    change(*next);
    ready = next->cypher != nullptr;
    current_ = std::move(next);
  }
  // Also fires on later publishes once a cipher exists; waiters test their condition again, so
  // extra wakeups do no harm.
  if (ready) init_cv_.notify_all();
}

void SecurityMaster::update() {
  try {
    const std::string key = host_.AccessKey();
    bool reread;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // The key is remembered before it is parsed. One that fails is therefore tried again on the
      // next update only while there is no cipher; after that, only a different key is parsed.
      reread = current_->cypher == nullptr || key != last_access_key_;
      if (reread) last_access_key_ = key;
    }
    // Called with lock_ released, because it publishes and so takes the lock itself.
    if (reread) resetLicense(key);
    Publish([](Identity& id) { id.meter_ip.clear(); });
    host_.SetEnv("noctil.linux_uuid", "");
  } catch (const std::exception& e) {
    host_.Log("NC10801", std::string(" Recover") + e.what());
  }
}

void SecurityMaster::resetLicense(std::string_view access_key) {
  // Parsing and making the cipher come before Publish, so an exception from either leaves the old
  // identity whole. The cipher must also be made before the key bytes are moved out of lic.
  license::License lic = license::Parse(access_key);
  auto cypher = crypto::NewCypher(lic.key, 0, host_.CypherLevel());
  Publish([&](Identity& id) {
    id.pcode = lic.pcode;
    id.secure_key = std::move(lic.key);
    id.cypher = std::move(cypher);
  });
  host_.SetConfigPcode(lic.pcode);
}

void SecurityMaster::AutoAgentNameOrPattern(std::string_view local_address) {
  host_.SetEnv("noctil.ip", local_address);
  host_.SetEnv("noctil.port", "");
  host_.SetEnv("noctil.hostname", host_.HostName());
  host_.SetEnv("noctil.type", host_.AppName());
  host_.SetEnv("noctil.process", host_.AppProcessName());
  host_.SetEnv("noctil.docker", host_.DockerFullId());
  host_.SetEnv("noctil.ips", host_.IPsToString());
  host_.SetEnv("noctil.name", host_.ObjectName());
}

void SecurityMaster::DecideAgentOnameOid(std::string_view local_address) {
  AutoAgentNameOrPattern(local_address);
  const int32_t ip = PackIPv4(local_address);
  const std::string configured = host_.Oname();
  // A configured name of nothing but blanks counts as unset; any other is used untrimmed.
  const bool built = tessel::stringutil::TrimView(configured).empty();
  std::string oname = configured;
  if (built) {
    params_.SetIp(host_.GetEnv("noctil.ip"));
    for (const char* fact : {"port", "hostname", "type", "process"}) {
      params_.Set(fact, host_.GetEnv(std::string("noctil.") + fact));
    }
    params_.SetDocker(host_.GetEnv("noctil.docker"));
    params_.SetIps(host_.GetEnv("noctil.ips"));
    oname = params_.MakeOname(host_.GetEnv("noctil.name"),
                              [this](std::string_view name) { return host_.GetEnv(name); });
  }
  const int32_t oid = tessel::hash::HashStr(oname);
  // Address, id and name go out in one publish, so no snapshot pairs a name with another name's
  // id.
  Publish([&](Identity& id) {
    id.ip = ip;
    id.oid = oid;
    id.oname = oname;
  });
  host_.SetConfigOid(oid);
  host_.SetEnv("noctil.oid", std::to_string(oid));
  host_.SetEnv("noctil.oname", oname);
  if (!built) {
    host_.Log("OID: ", std::to_string(oid) + " ONAME: " + oname + " IP: " + IPv4Text(ip) +
                           " PID: " + std::to_string(host_.Pid()));
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    last_oid_ = oid;
  }
  host_.SetValues({{"OID", std::to_string(oid)}});
}

bool SecurityMaster::WaitForInit(std::stop_token stop) {
  std::unique_lock<std::mutex> hold(lock_);
  // Returns the condition itself, so an existing cipher gives true even if stop was already
  // requested.
  return init_cv_.wait(hold, stop, [this] { return current_->cypher != nullptr; });
}

bool SecurityMaster::WaitForInitFor(double seconds, std::stop_token stop) {
  // Beyond a year the wait is as good as endless, and the duration stays far from overflow.
  constexpr double kLongest = 365.0 * 24 * 3600;
  // NaN is caught first because clamp would pass it through to the integer conversion. A negative
  // time becomes 0, which only checks the condition; infinity becomes 31536000 seconds.
  const double s = std::isnan(seconds) ? 0 : std::clamp(seconds, 0.0, kLongest);
  const auto timeout =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
  std::unique_lock<std::mutex> hold(lock_);
  return init_cv_.wait_for(hold, stop, timeout, [this] { return current_->cypher != nullptr; });
}

void SecurityMaster::SetPublicIp(int32_t public_ip) {
  Publish([public_ip](Identity& id) { id.public_ip = public_ip; });
}

void SecurityMaster::SetMeterIP(std::string_view meter_ip) {
  Publish([meter_ip](Identity& id) { id.meter_ip = std::string(meter_ip); });
}

std::shared_ptr<const SessionKeys> SecuritySession::Snapshot() const {
  std::lock_guard<std::mutex> hold(lock_);
  return current_;
}

void SecuritySession::SetKeys(int32_t transfer_key, tessel::io::Bytes secure_key, int32_t hide_key,
                              int32_t cypher_level) {
  auto next = std::make_shared<SessionKeys>();
  next->transfer_key = transfer_key;
  // Must come before the move below, which empties secure_key; the lock is taken only for the
  // final swap.
  next->cypher = crypto::NewCypher(secure_key, hide_key, cypher_level);
  next->secure_key = std::move(secure_key);
  next->hide_key = hide_key;
  std::lock_guard<std::mutex> hold(lock_);
  current_ = std::move(next);
}

}  // namespace noctild::secure
