/*
 * Finds the container's id and runs a thread that registers the agent with the master and with a
 * node agent. Each pass builds one map and sends it to the master first, whose reply supplies the
 * node agent's address, and then to that node agent, whose reply fills the shared figures.
 * Connections stay open between passes and are dropped on a read, write or framing fault, so that
 * the next pass dials again. The id and its key are process-wide, and loaders set them through
 * AcceptContainerId. The client's mutex covers the thread handle and the node host, and is not
 * held during network traffic.
 */
#include "noctild/agent/kube/kube_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "noctild/agent/config/config.h"
#include "noctild/agent/kube/container_conf.h"
#include "noctild/agent/secure/process_host.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/util/dateutil/dateutil.h"
#include "tessel/util/fileutil/path.h"
#include "tessel/util/hash/hash.h"
#include "tessel/util/iputil/iputil.h"
#include "tessel/util/stringutil/stringutil.h"

namespace noctild::kube {

namespace {

namespace val = tessel::value;

std::mutex& IdMu() {
  static auto* m = new std::mutex();  // leaked: read until the process ends
  return *m;
}
std::string g_container_id;  // guarded by IdMu()
// Atomic so that ContainerKey() needs no lock; 0 doubles as "no id yet" and is what the loaders
// test.
std::atomic<int32_t> g_container_key{0};

std::string Trim(std::string_view s) {
  return std::string(tessel::stringutil::TrimEmpty(s));
}

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait for ever". The fraction of a
// millisecond is cut off.
int LeftMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for the descriptor to be ready; false with the reason after the deadline.
bool WaitReady(int fd, short events, Clock::time_point deadline, std::string* why) {
  // A signal may interrupt poll; the next turn computes the time left afresh, so interruptions do
  // not extend the deadline.
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, LeftMs(deadline));
    // An error or hang-up on the socket also counts as ready; the caller's next socket call then
    // reports it.
    if (r > 0) return true;
    if (r == 0) {
      *why = "i/o timeout";
      return false;
    }
    if (errno != EINTR) {
      *why = std::strerror(errno);
      return false;
    }
  }
}

// Opens a non-blocking IPv4 connection to the first address the lookup returns and gives back the
// descriptor, which the caller must close, or -1 with the reason in why. The socket stays
// non-blocking, which WriteAll and ReadFull rely on for their deadlines.
int Connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
            std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (const int e = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
      e != 0) {
    *why = "dial tcp " + host + ":" + std::to_string(port) + ": " + ::gai_strerror(e);
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    *why = std::strerror(errno);
    return -1;
  }
  const int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  // On a non-blocking socket EINPROGRESS means that the handshake is under way, not that it
  // failed.
  if (rc != 0 && errno != EINPROGRESS) {
    *why = "dial tcp " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (rc != 0) {
    if (!WaitReady(fd, POLLOUT, Clock::now() + timeout, why)) {
      *why = "dial tcp " + host + ":" + std::to_string(port) + ": " + *why;
      ::close(fd);
      return -1;
    }
    // Becoming writable says that the attempt has ended, not that it succeeded; SO_ERROR holds the
    // outcome, for example ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      *why = "dial tcp " + host + ":" + std::to_string(port) + ": " + std::strerror(err);
      ::close(fd);
      return -1;
    }
  }
  // After 30 idle seconds the kernel starts probing, every 30 seconds, so that a vanished peer is
  // noticed on a quiet connection.
  const int on = 1, idle = 30;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  return fd;
}

// Sends at once and waits only when the socket's buffer is full. On false a part of b may already
// be on its way, so the connection can't carry another frame.
bool WriteAll(int fd, const tessel::io::Bytes& b, Clock::time_point deadline, std::string* why) {
  size_t off = 0;
  while (off < b.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd, POLLOUT, deadline, why)) return false;
      continue;
    }
    *why = n == 0 ? "short write" : std::strerror(errno);
    return false;
  }
  return true;
}

// Fills out completely or fails. The deadline is a point in time, so several calls given the same
// one share a single budget, as the parts of a reply do in SendTo.
bool ReadFull(int fd, uint8_t* out, size_t size, Clock::time_point deadline, std::string* why) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      *why = "EOF";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReady(fd, POLLIN, deadline, why)) return false;
      continue;
    }
    *why = std::strerror(errno);
    return false;
  }
  return true;
}

// The number of a float or decimal value of the map; 0 when missing or of another kind.
float FloatOf(const val::MapValue& m, const char* key) {
  return m.GetFloat(key);
}

}  // namespace

std::string ContainerId() {
  std::lock_guard<std::mutex> g(IdMu());
  return g_container_id;
}

int32_t ContainerKey() {
  return g_container_key.load();
}

void ResetContainerId() {
  std::lock_guard<std::mutex> g(IdMu());
  g_container_id.clear();
  g_container_key = 0;
}

// Gatekeeper for all loaders: "abcde" (5 characters) and "abc-def" are turned down and leave the
// stored id untouched, while "abcdef" is taken.
bool AcceptContainerId(std::string_view id) {
  if (id.size() <= 5 || id.find('-') != std::string_view::npos) return false;
  // Id and key change under one lock. ContainerKey() takes no lock, so a loader may log it
  // straight after this returns.
  std::lock_guard<std::mutex> g(IdMu());
  g_container_id = std::string(id);
  g_container_key = tessel::hash::HashStr(id);
  return true;
}

bool LoadContainerConf() {
  const std::string path = tessel::fileutil::Join(GetContainerConfPath(), "container.conf");
  // A missing file is an ordinary case and is not logged; the client loop asks again after every
  // pass while the id is unknown.
  if (::access(path.c_str(), F_OK) != 0) return false;
  std::ifstream in(path);
  if (!in) {
    logutil::Printf("NC211-21", "Failed to open container.conf: %v", std::strerror(errno));
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) break;
    const std::string t = Trim(line);
    // Blank lines, "#" comments and lines without "=" are passed over. " container_id =
    // abcdef123456 " yields the key "container_id" and the value "abcdef123456".
    if (t.empty() || t.front() == '#') continue;
    const size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(t.substr(0, eq));
    const std::string value = Trim(t.substr(eq + 1));
    if (key != "containerId" && key != "containerid" && key != "container_id") continue;
    // A value that is turned down doesn't end the search; a later line may still supply the id.
    if (AcceptContainerId(value)) {
      logutil::Printf("NC211-22", "Loaded containerId from container.conf: %s, containerKey: %d",
                      value, ContainerKey());
      return true;
    }
  }
  if (in.bad()) logutil::Printf("NC211-23", "Error reading container.conf: %v", "read error");
  return false;
}

bool LoadFromCGroup(const std::string& proc) {
  if (ContainerKey() != 0) return true;
  std::ifstream in(proc + "/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::string s = line;
    // Cuts to what follows the last "/", then the last "-", then the last ":". From
    // "0::/pods/cri-0123456789ab.scope" this leaves "cri-0123456789ab.scope", then
    // "0123456789ab.scope"; without the suffix the id is "0123456789ab". A bare "0::/" leaves an
    // empty string, which is rejected as too short.
    for (char sep : {'/', '-', ':'}) {
      const size_t at = s.rfind(sep);
      if (at != std::string::npos) s = s.substr(at + 1);
    }
    while (s.ends_with(".scope")) s.resize(s.size() - 6);
    if (AcceptContainerId(s)) {
      logutil::Printf("NC211-24", "Loaded containerId from cgroup: %s, containerKey: %d", s,
                      ContainerKey());
      return true;
    }
  }
  return false;
}

// Takes the path element after "/kubelet/pods/" in a mount line:
// ".../kubelet/pods/0123456789ab/etc-hosts" gives "0123456789ab". An element that
// AcceptContainerId rejects, such as one with dashes, lets the scan go on to the next line.
bool LoadFromMountinfo(const std::string& proc) {
  std::ifstream in(proc + "/self/mountinfo");
  std::string line;
  constexpr std::string_view kPods = "/kubelet/pods/";
  while (std::getline(in, line)) {
    const size_t at = line.find(kPods);
    if (at == std::string::npos) continue;
    const size_t start = at + kPods.size();
    const size_t end = line.find('/', start);
    const std::string id =
        line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (AcceptContainerId(id)) {
      logutil::Printf("NC211-25", "Loaded containerId from mountinfo: %s, containerKey: %d", id,
                      ContainerKey());
      return true;
    }
  }
  return false;
}

// The key is tested again before each source, so the first one that yields an id wins and the
// later ones are not opened.
void LoadContainerId(const std::string& proc) {
  if (ContainerKey() == 0) LoadContainerConf();
  if (ContainerKey() == 0) LoadFromCGroup(proc);
  if (ContainerKey() == 0) LoadFromMountinfo(proc);
}

NodeFigures& Figures() {
  static auto* f = new NodeFigures();  // leaked: read by the counters until the process ends
  return *f;
}

std::shared_ptr<val::MapValue> RegistrationMap(const std::string& pod, int64_t pcode, int64_t oid,
                                               const std::string& oname, int32_t ip,
                                               const std::string& hostname, int32_t okind,
                                               const std::string& okind_name, int32_t onode,
                                               const std::string& onode_name) {
  auto m = val::NewMapValue();
  m->PutString("cmd", "regist");
  m->PutLong("pcode", pcode);
  m->PutLong("oid", oid);
  m->PutString("oname", oname);
  m->PutString("ip", tessel::iputil::ToStringInt(ip));
  m->PutString("hostname", hostname);
  m->Put("kube.micro", val::NewBoolValue(true));
  m->PutString("pod_name", pod);
  // Kind and node entries go in as a pair, and a zero number leaves out both, even when a name was
  // given.
  if (okind != 0) {
    m->PutLong("okind", okind);
    m->PutString("okind_name", okind_name);
  }
  if (onode != 0) {
    m->PutLong("onode", onode);
    m->PutString("onode_name", onode_name);
  }
  if (const std::string id = ContainerId(); !id.empty()) m->PutString("container_id", id);
  return m;
}

// The callbacks ask the configuration whenever they are called and capture no values, so each pass
// works with what GetConfig() gives at that moment.
KubeEnv KubeEnv::Running() {
  KubeEnv e;
  e.master_host = [] { return config::GetConfig().MasterAgentHost.Str(); };
  e.master_port = [] { return config::GetConfig().MasterAgentPort.Get(); };
  e.shutdown = [] { return config::GetConfig().Shutdown.Get(); };
  e.registration = [](const std::string& pod) {
    const config::Config& c = config::GetConfig();
    secure::SecurityMaster& sm = secure::GetSecurityMaster();
    // One snapshot serves all four identity fields, so they belong together; while there is none,
    // zeros and an empty name are registered.
    std::shared_ptr<const secure::Identity> id = sm.Snapshot();
    char host[256] = {};
    // Passing one byte less than the buffer keeps the final zero in place even if the name is cut.
    // On failure the name is empty.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return RegistrationMap(pod, id ? id->pcode : 0, id ? id->oid : 0, id ? id->oname : "",
                           id ? id->ip : 0, host, c.OKIND.Get(), c.OKIND_NAME.Str(), c.ONODE.Get(),
                           c.ONODE_NAME.Str());
  };
  return e;
}

KubeClient::KubeClient(KubeEnv env) : env_(std::move(env)) {}

// Stop() comes first: the client thread uses peers_ without a lock, so the descriptors may be
// closed only after it has been joined.
KubeClient::~KubeClient() {
  Stop();
  for (auto& [name, peer] : peers_) {
    if (peer.fd >= 0) ::close(peer.fd);
  }
}

std::string KubeClient::NodeAgentHost() const {
  std::lock_guard<std::mutex> g(mu_);
  return node_host_;
}

void KubeClient::Start(const std::string& pod) {
  std::lock_guard<std::mutex> g(mu_);
  // A loop that has ended on shutdown is still joinable, so it counts as started until Stop() has
  // reaped it.
  if (thread_.joinable()) return;
  // Done before the thread exists, so that the first registration can already carry the id.
  LoadContainerId(env_.proc);
  thread_ = std::jthread([this, pod](std::stop_token stop) { Loop(stop, pod); });
}

// The handle is moved out under the lock but joined outside it, because the loop needs mu_ to
// finish its wait; joining with the lock held would deadlock. A second call finds no thread and
// does nothing.
void KubeClient::Stop() {
  std::jthread t;
  {
    std::lock_guard<std::mutex> g(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) {
    t.request_stop();
    wake_.notify_all();
    t.join();
  }
}

void KubeClient::Loop(std::stop_token stop, std::string pod) {
  while (!stop.stop_requested() && !(env_.shutdown && env_.shutdown())) {
    // An exception leaving the thread function would end the process; here it costs one pass and
    // the loop goes on after the interval.
    try {
      Process(pod);
      // container.conf may be written after the agent has started, so it is read again while the
      // id is unknown. The cgroup and mount table are not.
      if (ContainerKey() == 0) LoadContainerConf();
    } catch (const std::exception& e) {
      logutil::Println("KubeClient", "Recover ", e.what());
    }
    std::unique_lock<std::mutex> g(mu_);
    // The predicate is constantly false, so the wait ends at the interval or at a stop request,
    // not at a stray wakeup.
    wake_.wait_for(g, stop, env_.interval, [] { return false; });
  }
  if (env_.shutdown && env_.shutdown()) logutil::Infoln("NC211-06", "Shutdown kubeclient");
}

// The order matters: OnMasterReply has run by the time the second call fetches the node agent's
// address, so an address learned in this pass is used in the same pass. Failures are not acted on
// here; the next pass tries again.
void KubeClient::Process(const std::string& pod) {
  const std::shared_ptr<val::MapValue> map = env_.registration(pod);
  SendTo("Master", env_.master_host(), env_.master_port(), *map, &KubeClient::OnMasterReply);
  SendTo("WorkNode", NodeAgentHost(), node_port_.load(), *map, &KubeClient::OnNodeReply);
}

// Erasing the entry is what makes SendTo dial again, and it invalidates references to that peer.
void KubeClient::Close(const std::string& name) {
  auto it = peers_.find(name);
  if (it == peers_.end()) return;
  if (it->second.fd >= 0) ::close(it->second.fd);
  peers_.erase(it);
}

bool KubeClient::SendTo(const std::string& name, const std::string& host, uint16_t port,
                        const val::MapValue& map,
                        void (KubeClient::*on_reply)(const val::MapValue&)) {
  if (host.empty()) return false;  // the node agent until the master names it
  std::string why;
  // Connections are found by peer name. One that is open is reused as it is; host and port matter
  // for dialling and for the log line.
  auto it = peers_.find(name);
  if (it == peers_.end()) {
    const int fd = Connect(host, port, env_.io_deadline, &why);
    if (fd < 0) return false;
    it = peers_.emplace(name, Peer{fd}).first;
  }
  const int fd = it->second.fd;
  tessel::io::DataOutputX body;
  val::WriteValue(body, map);
  tessel::io::DataOutputX frame;
  frame.WriteUShort(kMagic);
  frame.WriteInt(static_cast<int32_t>(body.ToByteArray().size()));
  frame.WriteBytes(body.ToByteArray());
  // After a failed write the peer may hold half a frame, so the connection can't be used again.
  if (!WriteAll(fd, frame.ToByteArray(), Clock::now() + env_.io_deadline, &why)) {
    Close(name);
    return false;
  }
  // The reply has the same deadline: a peer that never answers must not hold the thread.
  const auto deadline = Clock::now() + env_.io_deadline;
  uint8_t head[6];
  std::string fault;
  // The magic is read and checked by itself, so a peer speaking something else is dropped without
  // waiting for four more bytes.
  if (!ReadFull(fd, head, 2, deadline, &why)) {
    fault = "read " + why;
  } else if (const uint16_t magic = static_cast<uint16_t>(head[0] << 8 | head[1]);
             magic != kMagic) {
    fault = "unexpected magic " + std::to_string(magic);
  } else if (!ReadFull(fd, head + 2, 4, deadline, &why)) {
    fault = "read " + why;
  } else {
    // The length is big-endian: 00 00 01 2C is 300. The bytes are widened to unsigned first, and a
    // set top bit comes out as a negative length, which the next check refuses.
    const int32_t len = static_cast<int32_t>(static_cast<uint32_t>(head[2]) << 24 |
                                             static_cast<uint32_t>(head[3]) << 16 |
                                             static_cast<uint32_t>(head[4]) << 8 | head[5]);
    // Checked before the buffer is allocated, so a bad length can't demand more than kReadMax
    // bytes. A length of 0 is a valid empty reply and calls no handler.
    if (len < 0 || len > kReadMax) {
      fault = "reply length " + std::to_string(len) + " out of range";
    } else if (len > 0) {
      tessel::io::Bytes buf(static_cast<size_t>(len));
      if (!ReadFull(fd, buf.data(), buf.size(), deadline, &why)) {
        fault = "read " + why;
      } else if (buf[0] == val::VALUE_MAP) {
        // The whole body has been taken off the socket before decoding, so the stream stands at
        // the next frame whatever the value holds. A value that isn't a map is ignored without a
        // fault.
        tessel::io::DataInputX in(buf);
        const val::ValuePtr v = val::ReadValue(in);
        if (const auto* m = dynamic_cast<const val::MapValue*>(v.get())) (this->*on_reply)(*m);
      }
    }
  }
  // After a fault the position in the stream is unknown; a fresh connection puts both sides back
  // at a frame boundary.
  if (!fault.empty()) {
    logutil::Println("KubeClient", name, " ", host, ":", port, " ", fault, ": reconnect");
    Close(name);
    return false;
  }
  return true;
}

// An empty ip or a zero port keeps what an earlier reply set. The port is cut to 16 bits: 65616
// becomes 80.
void KubeClient::OnMasterReply(const val::MapValue& m) {
  const std::string ip = m.GetString("node.agent.ip");
  if (!ip.empty()) {
    std::lock_guard<std::mutex> g(mu_);
    node_host_ = ip;
  }
  const auto port = static_cast<uint16_t>(m.GetLong("node.agent.port") & 0xFFFF);
  if (port != 0) node_port_ = port;
}

// The fields are separate atomics, so a reader may meet a mixture of two replies. The receive time
// is stored last: whoever reads the new time first finds figures at least as recent as that reply.
void KubeClient::OnNodeReply(const val::MapValue& m) {
  NodeFigures& f = Figures();
  f.Cpu = FloatOf(m, "cpu");
  f.CpuSys = FloatOf(m, "cpu_sys");
  f.CpuUser = FloatOf(m, "cpu_user");
  f.ThrottledPeriods = FloatOf(m, "throttled_periods");
  f.ThrottledTime = FloatOf(m, "throttled_time");
  f.Metering = FloatOf(m, "metering");
  f.Memory = m.GetLong("memory");
  f.Failcnt = m.GetLong("failcnt");
  f.Limit = m.GetLong("limit");
  f.MaxUsage = m.GetLong("maxUsage");
  f.NodeRecvTime = tessel::dateutil::Now();  // server time: the counters age it on that clock
}

namespace {

KubeClient& ProcessClient() {
  static KubeClient* const client = new KubeClient(KubeEnv::Running());  // never destroyed
  return *client;
}

}  // namespace

void StartClient() {
  const std::string pod = config::GetConfig().PodName.Str();
  if (pod.empty()) return;
  ProcessClient().Start(pod);
}

void StopClient() {
  ProcessClient().Stop();
}

}  // namespace noctild::kube
