/*
 * Runs a TCP server that plays the far end of an agent's link and records what happens as JSON
 * events. The listener thread accepts sockets and joins finished connections. Each connection has
 * a reader, which passes frames through Handle to the handshake, time or data methods, and a
 * writer, which alone sends, taking frames from a queue ordered by due time. The key exchange
 * fills the Session that later frames are checked and deciphered with. Shutdown is the one way a
 * connection begins to end: it marks it closing and wakes both threads, and Reap later joins them
 * and closes the descriptor.
 */
#include "tests/collector/collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "tessel/io/data_output.h"
#include "tessel/lang/pack/param_pack.h"
#include "tessel/lang/value/map_value.h"
#include "tessel/util/hash/hash.h"
#include "tests/collector/handshake.h"
#include "tests/collector/pack_summary.h"

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

// One row per switch, in the order of Collector::Switch.
constexpr std::array<SwitchInfo, 8> kSwitches = {{
    {"no_time_reply", "1: time requests get no reply"},
    {"time_reply_delay_ms", "time replies leave this many ms after their request"},
    {"wrong_transfer_key", "1: commands carry a transfer key other than the session's"},
    {"wrong_pcode", "1: key-reset replies carry another project code"},
    {"stop_reading", "1: the connections are not read (frames pile up)"},
    {"drop_connections", "1: new connections are closed as soon as they are accepted"},
    {"refuse_connections", "1: the server stops listening, so connecting is refused"},
    {"skew_ms", "added to the server time in time replies"},
}};

std::string ErrnoText() {
  return std::strerror(errno);
}

// Loops because send may take only part of the bytes; done marks how far it got, and an
// interrupted call is simply repeated.
bool SendAll(int fd, const Bytes& bytes, std::string* err) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a connection the peer has closed fail with EPIPE; without it
    // the default action of SIGPIPE would end the whole process.
    const ssize_t r = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = ErrnoText();
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

// Writes v most significant byte first: 258 becomes six zero bytes, then 1 and 2. The caller must
// have at least 8 bytes from at onward, since nothing is checked here.
void PutLong(Bytes& b, size_t at, int64_t v) {
  for (int i = 0; i < 8; ++i)
    b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// The inverse of PutLong. It reads 8 bytes unchecked, so TimeSync tests the payload size first.
// The sum is built unsigned so that a set top bit shifts in without signed overflow.
int64_t GetLong(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[static_cast<size_t>(i)];
  return static_cast<int64_t>(v);
}

// Texts, integers and objects become Text, Decimal and Map values.
tessel::value::ValuePtr JsonToValue(const Json& j, const std::string& key, std::string* err) {
  namespace val = tessel::value;
  if (j.is_string()) return val::NewTextValue(j.get<std::string>());
  if (j.is_number_integer()) return val::NewDecimalValue(j.get<int64_t>());
  if (j.is_object()) {
    auto m = val::NewMapValue();
    for (const auto& [k, v] : j.items()) {
      // The dotted path serves only the error text, so a list at b inside a is reported as
      // "argument a.b"; the map itself is keyed by the plain k.
      auto inner = JsonToValue(v, key + "." + k, err);
      if (!inner) return nullptr;
      m->Put(k, inner);
    }
    return m;
  }
  *err = "argument " + key + " is " + j.type_name() + ": only texts, integers and objects";
  // Null travels up through every enclosing object, so one unsupported value anywhere refuses the
  // whole argument.
  return nullptr;
}

}  // namespace

std::span<const SwitchInfo> Switches() {
  return kSwitches;
}

// Session state, as the key exchange left it.
struct Session {
  bool keyed = false;
  LinkLevel level;
  int64_t pcode = 0;
  int32_t oid = 0;
  std::string oname;
  int32_t transfer_key = 0;
  int32_t hide_key = 0;
  // Shared and const, so that the copies GetSession hands out can use it without the connection's
  // lock, even if another key exchange replaces it meanwhile.
  std::shared_ptr<const Cipher> cipher;  // over the session key, with the hide key
};

// One frame waiting for the writer. With close_after set, the writer shuts the connection down
// once the bytes are sent.
struct Outgoing {
  Bytes bytes;
  int stamp_at = -1;  // where the writer puts the server time (ms + skew) just before sending
  bool close_after = false;
};

// State of one accepted socket, held by shared_ptr so that a caller who found it can go on using
// it after Reap has removed it from the list. The identity fields are set in Accept before the
// threads start and are not changed afterwards, which is why they are read without mu.
struct Collector::Conn {
  int id = 0;
  int fd = -1;
  std::string peer;
  int32_t peer_ip = 0;

  std::mutex mu;
  std::condition_variable out_cv;
  Session session;                                                      // GUARDED_BY(mu)
  // Keyed by due time and then by queueing number, so the first entry is always the next to send
  // and frames due at the same instant keep the order they were queued in.
  std::map<std::pair<Clock::time_point, uint64_t>, Outgoing> outgoing;  // GUARDED_BY(mu)
  uint64_t out_seq = 0;                                                 // GUARDED_BY(mu)
  bool closing = false;                                                 // GUARDED_BY(mu)
  std::string reason;                                                   // GUARDED_BY(mu)

  std::thread reader, writer;
  std::atomic<bool> reader_done{false}, writer_done{false};

  void Enqueue(Outgoing o, Clock::duration delay = {}) {
    std::lock_guard<std::mutex> g(mu);
    EnqueueLocked(std::move(o), delay);
  }
  // REQUIRES: mu held.
  void EnqueueLocked(Outgoing o, Clock::duration delay = {}) {
    // Frames for a closing connection are dropped without notice; the queue therefore stays empty
    // once Shutdown has cleared it.
    if (closing) return;
    outgoing.emplace(std::make_pair(Clock::now() + delay, out_seq++), std::move(o));
    // Wakes the writer even if it is sleeping towards a later due time, since the new frame may be
    // due sooner.
    out_cv.notify_all();
  }
  // Returns a copy, so callers work on one consistent set of keys without holding mu while they
  // encode or decipher.
  Session GetSession() {
    std::lock_guard<std::mutex> g(mu);
    return session;
  }
  bool Closing() {
    std::lock_guard<std::mutex> g(mu);
    return closing;
  }
};

Collector::Collector(Options options) : options_(std::move(options)), log_(options_.max_events) {
  if (options_.sink) log_.SetSink(options_.sink);
  std::random_device rd;
  // Two draws of the random device fill the upper and lower halves of the 64-bit seed.
  rng_.seed((static_cast<uint64_t>(rd()) << 32) ^ rd());
}

Collector::~Collector() {
  Stop();
}

int64_t Collector::Now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json Collector::Base(int conn, const char* kind) const {
  Json e;
  e["t"] = Now();
  e["conn"] = conn;
  e["event"] = kind;
  return e;
}

// The default code of -1 means that no frame is involved, and the field is then left out of the
// event.
void Collector::Error(int conn, const std::string& message, int code) {
  Json e = Base(conn, "error");
  if (code >= 0) e["code"] = code;
  e["message"] = message;
  Record(std::move(e));
}

std::optional<Json> Collector::WaitForEvent(std::string_view kind,
                                            std::chrono::milliseconds timeout, size_t from) const {
  return log_.WaitFor([kind](const Json& e) { return e.value("event", "") == kind; }, timeout,
                      from);
}

std::optional<Json> Collector::WaitReply(int64_t request, std::chrono::milliseconds timeout) const {
  return log_.WaitFor(
      [request](const Json& e) {
        // Request numbers start at 1, so the default of 0 for a missing field cannot match a real
        // request.
        return e.value("event", "") == "reply" && e.value("request", int64_t{0}) == request;
      },
      timeout);
}

// Draws again on 0, so keys made from it are never zero. The lock is needed because the readers of
// all connections share one generator.
int32_t Collector::RandomInt() {
  std::lock_guard<std::mutex> g(rng_mu_);
  int32_t v;
  do {
    v = static_cast<int32_t>(rng_());
  } while (v == 0);
  return v;
}

// ---- switches ----

bool Collector::Set(std::string_view name, int64_t value, std::string* err) {
  for (size_t i = 0; i < kSwitches.size(); ++i) {
    if (name != kSwitches[i].name) continue;
    // The position in kSwitches is also the index into switches_, so the table and the Switch enum
    // must keep the same order.
    switches_[i].store(value);
    Json e = Base(0, "set");
    e["name"] = kSwitches[i].name;
    e["value"] = value;
    Record(std::move(e));
    if (i == kStopReading) {
      // Taking the mutex between the store above and the notification closes a gap: a reader that
      // has just seen the old value but is not yet asleep would otherwise miss the wake-up and
      // stay held.
      std::lock_guard<std::mutex> g(read_gate_mu_);
      read_gate_cv_.notify_all();
    } else if (i == kRefuseConnections && started_.load()) {
      Wake();
      std::unique_lock<std::mutex> lk(listen_mu_);
      // The listener thread does the closing or reopening, so this waits for listening_ to become
      // the opposite of the switch. The wait ends after 2 seconds at the latest, for instance when
      // the port cannot be bound again.
      listen_cv_.wait_for(lk, std::chrono::seconds(2),
                          [&] { return listening_ == (value == 0) || stopping_.load(); });
    }
    return true;
  }
  if (err) *err = "unknown switch " + std::string(name);
  return false;
}

int64_t Collector::Get(std::string_view name) const {
  for (size_t i = 0; i < kSwitches.size(); ++i) {
    if (name == kSwitches[i].name) return switches_[i].load();
  }
  return 0;
}

// ---- listening ----

bool Collector::Start(std::string* err) {
  if (started_) return true;
  port_ = options_.port;  // written only here, before the listener runs
  if (!Listen(err)) return false;
  // Created before the listener runs, because Wake is how other threads get it out of poll.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    *err = "eventfd: " + ErrnoText();
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  started_.store(true);
  // Recorded before the listener thread exists, so "listen" comes ahead of every "connect".
  Json e = Base(0, "listen");
  e["host"] = options_.host;
  e["port"] = port_;
  Record(std::move(e));
  listener_ = std::thread([this] { ListenLoop(); });
  return true;
}

// Opens the listening socket on port_, both for Start and when the listener resumes after
// refuse_connections. listen_fd_ is set only on success, so after a failure the caller can simply
// try again.
bool Collector::Listen(std::string* err) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1) {
    *err = "not an IPv4 address: " + options_.host;
    return false;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = "socket: " + ErrnoText();
    return false;
  }
  const int one = 1;
  // Lets the same port be bound again while earlier connections to it still linger in TIME_WAIT,
  // as happens when refuse_connections is cleared.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // On failure the error text is built before the descriptor is closed, since close may overwrite
  // errno.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0) {
    *err = "bind " + options_.host + ":" + std::to_string(port_) + ": " + ErrnoText();
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (port_ == 0) port_ = ntohs(addr.sin_port);  // listening again keeps the first port
  listen_fd_ = fd;
  return true;
}

// Adds to the eventfd's counter, which stays readable until it is read, so a wake-up sent before
// the listener reaches poll is not lost. The result can be ignored: a write fails for a full
// counter only when the descriptor is readable anyway.
void Collector::Wake() {
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof(one));
  }
}

void Collector::SetListening(bool on) {
  std::lock_guard<std::mutex> g(listen_mu_);
  listening_ = on;
  listen_cv_.notify_all();
}

// Each pass first brings the socket into line with refuse_connections, then sleeps in poll, then
// accepts and reaps. Keeping all of this on one thread means listen_fd_ needs no lock while the
// loop runs.
void Collector::ListenLoop() {
  SetListening(true);
  while (!stopping_.load()) {
    const bool refuse = Flag(kRefuseConnections);
    if (refuse && listen_fd_ >= 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      SetListening(false);
    }
    bool retry = false;
    if (!refuse && listen_fd_ < 0) {
      std::string err;
      if (Listen(&err)) {
        SetListening(true);
      } else {
        Error(0, "listening again: " + err);
        retry = true;
      }
    }
    pollfd p[2] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    const int n = listen_fd_ >= 0 ? 2 : 1;
    // Without a listening socket only the wake-up (or the retry of a failed bind) ends the wait.
    const int r = poll(p, static_cast<nfds_t>(n), retry ? 200 : -1);
    if (r < 0 && errno != EINTR) break;
    if (p[0].revents & POLLIN) {
      uint64_t v;
      // One read resets the counter to zero, so several wake-ups sent close together cost a single
      // pass.
      [[maybe_unused]] ssize_t rd = ::read(wake_fd_, &v, sizeof(v));
    }
    // Takes one connection per pass; if more are waiting, the socket is still readable and the
    // next poll returns at once.
    if (n == 2 && (p[1].revents & POLLIN)) Accept();
    Reap(false);
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  SetListening(false);
}

void Collector::Accept() {
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) return;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  auto c = std::make_shared<Conn>();
  c->fd = fd;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
  c->peer = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
  c->peer_ip = static_cast<int32_t>(ntohl(peer.sin_addr.s_addr));
  {
    std::lock_guard<std::mutex> g(conns_mu_);
    c->id = next_conn_++;
  }
  Json e = Base(c->id, "connect");
  e["peer"] = c->peer;
  // A dropped connection still uses up a number and has its "connect" event, but it never gets
  // threads and so no "disconnect" event follows.
  if (Flag(kDropConnections)) {
    e["dropped"] = true;
    Record(std::move(e));
    ::close(fd);
    return;
  }
  Record(std::move(e));
  // Held until both threads are started, so nobody can find the connection in the list while its
  // thread handles are still being set.
  std::lock_guard<std::mutex> g(conns_mu_);
  conns_.push_back(c);
  c->reader = std::thread([this, c] { ReadLoop(c); });
  c->writer = std::thread([this, c] { WriteLoop(c); });
}

// Joins and closes connections whose two threads have finished or, with all set, every connection
// after shutting it down. The descriptor is closed only here, after both joins, so its number
// cannot be reused by the system while a thread still reads or writes it.
void Collector::Reap(bool all) {
  std::vector<std::shared_ptr<Conn>> done;
  {
    std::lock_guard<std::mutex> g(conns_mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || ((*it)->reader_done.load() && (*it)->writer_done.load())) {
        done.push_back(*it);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joining happens outside conns_mu_: a reader may be inside an on_pack callback that calls
  // SendCommand, which needs that lock, and the join would then never return.
  for (auto& c : done) {
    if (all) Shutdown(*c, "server stopped");
    c->reader.join();
    c->writer.join();
    ::close(c->fd);
  }
}

void Collector::Stop() {
  // The exchange lets just one caller through, so the threads are joined once. It also makes Stop
  // do nothing if Start never succeeded.
  if (!started_.exchange(false)) return;
  stopping_.store(true);
  Wake();
  // The listener must be gone before the final Reap, or it could accept another connection that
  // nobody joins. The wake descriptor is closed after that Reap, since ending readers and writers
  // still call Wake, and the log last, so that their "disconnect" events get in.
  listener_.join();
  Reap(true);
  ::close(wake_fd_);
  wake_fd_ = -1;
  log_.Close();
}

// ---- connections ----

void Collector::Shutdown(Conn& c, const std::string& reason) {
  {
    std::lock_guard<std::mutex> g(c.mu);
    // The first reason wins; later calls change nothing. Since a connection is closing before it
    // can be reaped, this return also keeps the shutdown below from touching a closed descriptor.
    if (c.closing) return;
    c.closing = true;
    c.reason = reason;
    c.outgoing.clear();
    ::shutdown(c.fd, SHUT_RDWR);
    c.out_cv.notify_all();
  }
  // Taken only after c.mu is released. ReadLoop holds read_gate_mu_ while its wait condition locks
  // c.mu, so holding both here in the opposite order could deadlock.
  std::lock_guard<std::mutex> g(read_gate_mu_);
  read_gate_cv_.notify_all();
}

std::shared_ptr<Collector::Conn> Collector::FindConn(int conn, bool keyed) const {
  std::lock_guard<std::mutex> g(conns_mu_);
  // Walks backwards because Accept appends, so conn 0 gives the newest match. The locks are taken
  // as conns_mu_ and then c.mu; code that holds a connection's mu must not call this.
  for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
    Conn& c = **it;
    if (conn != 0 && c.id != conn) continue;
    std::lock_guard<std::mutex> cg(c.mu);
    if (!c.closing && (!keyed || c.session.keyed)) return *it;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Collector::Conn>> Collector::Targets(int conn) const {
  std::vector<std::shared_ptr<Conn>> out;
  std::lock_guard<std::mutex> g(conns_mu_);
  for (const auto& c : conns_) {
    if (conn != 0 && c->id != conn) continue;
    std::lock_guard<std::mutex> cg(c->mu);
    if (!c->closing) out.push_back(c);
  }
  return out;
}

std::vector<int> Collector::OpenConnections() const {
  std::vector<int> ids;
  for (const auto& c : Targets(0)) ids.push_back(c->id);
  return ids;
}

void Collector::ReadLoop(const std::shared_ptr<Conn>& cp) {
  Conn& c = *cp;
  FrameReader reader(c.fd);
  std::string reason;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(read_gate_mu_);
      // The gate is tested between frames only: a read already under way is finished and its frame
      // handled. Closing also opens the gate, so a held reader can still end.
      read_gate_cv_.wait(lk, [&] { return !Flag(kStopReading) || c.Closing(); });
    }
    if (c.Closing()) break;
    Frame f;
    std::string err;
    const FrameReader::Status st = reader.Next(&f, &err);
    if (st == FrameReader::Status::kEnd) {
      reason = "closed by the agent";
      break;
    }
    if (st != FrameReader::Status::kFrame) {
      // A broken socket is a way to end; a bad length or a frame cut short is the agent's fault.
      if (st == FrameReader::Status::kError && !c.Closing()) Error(c.id, err);
      reason = err;
      break;
    }
    if (options_.tap) options_.tap("frame", f.payload);
    // An exception costs only the frame that caused it: it is recorded as an error and reading
    // goes on.
    try {
      Handle(c, f);
    } catch (const std::exception& e) {
      Error(c.id, std::string("handling a frame: ") + e.what(), f.header.code);
    }
  }
  // Has no effect if something else closed the connection first. That is why the event below takes
  // c.reason and not the local reason: after a refused key reset it names the refusal.
  Shutdown(c, reason);
  Json e = Base(c.id, "disconnect");
  {
    std::lock_guard<std::mutex> g(c.mu);
    e["reason"] = c.reason;
  }
  Record(std::move(e));
  // Set before Wake, so that whichever of the reader and writer finishes last leaves the listener
  // a pass in which Reap sees both flags.
  c.reader_done.store(true);
  Wake();
}

void Collector::WriteLoop(const std::shared_ptr<Conn>& cp) {
  Conn& c = *cp;
  std::unique_lock<std::mutex> lk(c.mu);
  while (!c.closing) {
    if (c.outgoing.empty()) {
      c.out_cv.wait(lk);
      continue;
    }
    const auto due = c.outgoing.begin()->first.first;
    if (due > Clock::now()) {
      // Sleeps until the first frame is due, but an Enqueue or Shutdown ends the wait early and
      // the queue is looked at afresh.
      c.out_cv.wait_until(lk, due);
      continue;
    }
    Outgoing o = std::move(c.outgoing.begin()->second);
    c.outgoing.erase(c.outgoing.begin());
    // The lock is released while sending because send can block when the agent does not read.
    // Shutdown needs this lock to shut the socket down, which is what makes a blocked send return.
    lk.unlock();
    if (o.stamp_at >= 0)
      PutLong(o.bytes, static_cast<size_t>(o.stamp_at), Now() + switches_[kSkewMs].load());
    std::string err;
    if (!SendAll(c.fd, o.bytes, &err)) {
      Shutdown(c, "write failed: " + err);
    } else if (o.close_after) {
      Shutdown(c, "closed by the server inside a frame");
    }
    lk.lock();
  }
  lk.unlock();
  c.writer_done.store(true);
  Wake();
}

void Collector::Handle(Conn& c, const Frame& f) {
  switch (f.header.code) {
    case CODE_AUTO_NAME:
      AutoName(c, f);
      break;
    // Both codes share one handler; KeyResetLevel is given the code to work out the level, and the
    // reply goes out under the same code as the request.
    case CODE_KEY_EXTENSION:
    case CODE_KEY_RESET:
      KeyReset(c, f);
      break;
    case CODE_TIME_SYNC:
      TimeSync(c, f);
      break;
    default:
      Data(c, f);
      break;
  }
}

void Collector::AutoName(Conn& c, const Frame& f) {
  Json e = Base(c.id, "auto_name");
  const auto field = static_cast<uint32_t>(f.header.transfer);
  e["field"] = f.header.transfer;
  LinkLevel level;
  if (field == 0) {
    // Level 0 here means the exchange is not enciphered; an option above 0 is taken as the level
    // in bits.
    level = LinkLevel{options_.auto_name_level, options_.auto_name_level > 0};
  } else if ((field & 0xFF00FFFFu) == 0x01000000u) {
    level = LinkLevel{static_cast<int>((field >> 16) & 0xFF) * 8, true};
  } else {
    Error(c.id, "automatic-name request with key-length field " + std::to_string(f.header.transfer),
          f.header.code);
    return;
  }
  std::string err;
  const Cipher access = AccessCipher(options_.key, level);
  const auto req = DecodeAutoNameRequest(f.payload, access, &err);
  if (!req) {
    Error(c.id, "automatic-name request: " + err, f.header.code);
    return;
  }
  const std::string name =
      options_.auto_name.empty() ? req->prefix + "-" + std::to_string(c.id) : options_.auto_name;
  e["level"] = level.bits;
  e["pcode"] = f.header.pcode;
  e["oid"] = f.header.oid;
  e["prefix"] = req->prefix;
  e["ip"] = IpText(req->ip);
  e["name"] = name;
  Record(std::move(e));
  c.Enqueue({EncodeFrame(CODE_AUTO_NAME, options_.pcode, 0, 0, EncodeAutoNameReply(name, access))});
}

// Checks the request, makes fresh session keys and switches the connection over to them. The
// request and the reply both go under the access key, as the agent learns the session key only
// from the reply.
void Collector::KeyReset(Conn& c, const Frame& f) {
  Json e = Base(c.id, "key_reset");
  e["code"] = f.header.code;
  e["field"] = f.header.transfer;
  e["pcode"] = f.header.pcode;
  e["oid"] = f.header.oid;
  std::string err;
  const auto level = KeyResetLevel(f.header.code, f.header.transfer, &err);
  std::optional<KeyResetRequest> req;
  if (level) {
    e["level"] = level->bits;
    req = DecodeKeyResetRequest(f.payload, AccessCipher(options_.key, *level), &err);
  }
  if (req) {
    e["greeting"] = req->greeting;
    e["oname"] = req->oname;
    e["ip"] = IpText(req->ip);
    const int32_t crc = tessel::hash::HashStr(req->oname);
    // The checks run in the order greeting, project code, object id, and only the first that fails
    // is reported.
    if (req->greeting != options_.greeting) {
      err = "greeting \"" + req->greeting + "\" is not \"" + options_.greeting + "\"";
    } else if (f.header.pcode != options_.pcode) {
      err = "project code " + std::to_string(f.header.pcode) + " is not " +
            std::to_string(options_.pcode);
    } else if (f.header.oid != crc) {
      err = "object id " + std::to_string(f.header.oid) + " is not CRC-32 of the name, " +
            std::to_string(crc);
    }
  }
  // An empty err is the only sign of success, so each failure above must leave a text in it; the
  // code below uses level and req without testing them again.
  if (!err.empty()) {
    e["ok"] = false;
    e["error"] = err;
    Record(std::move(e));
    // Called without c.mu, which Shutdown takes itself. The reader then finds the connection
    // closing and leaves its loop.
    Shutdown(c, "key reset refused: " + err);
    return;
  }
  SessionKeys keys;
  keys.transfer_key = RandomInt();
  keys.hide_key = RandomInt();
  keys.public_ip = c.peer_ip;
  // The key is as long as the level's block, 24 bytes for level 192, or 16 where the level has no
  // block.
  keys.secure_key.resize(static_cast<size_t>(level->Block() > 0 ? level->Block() : 16));
  // Each random integer fills four bytes, lowest byte first; a 24-byte key takes six draws. The
  // inner bound stops the last draw at the end of a key whose length is no multiple of 4.
  for (size_t i = 0; i < keys.secure_key.size(); i += 4) {
    const auto r = static_cast<uint32_t>(RandomInt());
    for (size_t j = 0; j < 4 && i + j < keys.secure_key.size(); ++j) {
      keys.secure_key[i + j] = static_cast<uint8_t>(r >> (8 * j));
    }
  }
  const bool wrong_pcode = Flag(kWrongPcode);
  e["ok"] = true;
  e["transfer_key"] = keys.transfer_key;
  e["public_ip"] = IpText(keys.public_ip);
  if (wrong_pcode) e["wrong_pcode"] = true;
  const Bytes reply = EncodeKeyResetReply(keys, AccessCipher(options_.key, *level));
  // One hold of the lock keys the session, queues the reply and records the event: commands go
  // only to keyed sessions, so none is queued ahead of the reply (which the agent reads first),
  // and nothing the agent sends under the new keys is recorded before the key reset.
  std::lock_guard<std::mutex> g(c.mu);
  Session& s = c.session;
  s.keyed = true;
  s.level = *level;
  s.pcode = f.header.pcode;
  s.oid = f.header.oid;
  s.oname = req->oname;
  s.transfer_key = keys.transfer_key;
  s.hide_key = keys.hide_key;
  // Without enciphering the block length is 0, which makes every operation of the cipher leave the
  // bytes as they are.
  s.cipher = std::make_shared<const Cipher>(keys.secure_key, level->enciphered ? level->Block() : 0,
                                            keys.hide_key);
  c.EnqueueLocked(
      {EncodeFrame(f.header.code, options_.pcode + (wrong_pcode ? 1 : 0), f.header.oid, 0, reply)});
  Record(std::move(e));
}

// Echoes the agent's 8-byte time and adds the server's. The second half of the payload is left
// zero here for the writer to fill at sending, so a delayed reply carries the time it left and not
// the time it was asked for.
void Collector::TimeSync(Conn& c, const Frame& f) {
  if (f.payload.size() != 8) {
    Error(c.id, "time request of " + std::to_string(f.payload.size()) + " bytes, not 8",
          f.header.code);
    return;
  }
  Json e = Base(c.id, "time");
  const int64_t agent_time = GetLong(f.payload);
  e["agent_time"] = agent_time;
  e["skew_ms"] = switches_[kSkewMs].load();
  if (Flag(kNoTimeReply)) {
    e["replied"] = false;
    Record(std::move(e));
    return;
  }
  // A negative delay counts as 0.
  const int64_t delay = std::max<int64_t>(0, switches_[kTimeReplyDelayMs].load());
  e["replied"] = true;
  e["delay_ms"] = delay;
  Record(std::move(e));
  Bytes payload(16);
  PutLong(payload, 0, agent_time);
  Outgoing o{EncodeFrame(CODE_TIME_SYNC, f.header.pcode, f.header.oid, c.GetSession().transfer_key,
                         payload),
             static_cast<int>(kFrameHeaderSize + 8)};
  c.Enqueue(std::move(o), std::chrono::milliseconds(delay));
}

// Checks a frame against the session, undoes its protection and has the packs in it decoded and
// recorded. A frame that fails a check is recorded as an error and dropped, but the connection
// stays open.
void Collector::Data(Conn& c, const Frame& f) {
  const Session s = c.GetSession();
  const int code = f.header.code;
  if (!s.keyed) {
    Error(c.id, "frame of code " + std::to_string(code) + " before the key exchange", code);
    return;
  }
  if (f.header.transfer != s.transfer_key) {
    Error(c.id,
          "transfer key " + std::to_string(f.header.transfer) + " is not the session's " +
              std::to_string(s.transfer_key),
          code);
    return;
  }
  Bytes plain = f.payload;
  // The low two bits of the code say how the payload is protected. At a level without enciphering
  // they are ignored and the payload is taken as plain.
  if (s.level.enciphered) {
    if ((code & 3) == CODE_HIDE) {
      s.cipher->Hide(plain);
    } else if ((code & 3) == CODE_CYPHER) {
      std::string err;
      auto d = s.cipher->Decrypt(f.payload, &err);
      if (!d) {
        Error(c.id, err, code);
        return;
      }
      plain = std::move(*d);
    }
  }
  if (options_.tap) options_.tap("payload", plain);
  Json base = Base(c.id, "pack");
  base["code"] = code;
  PackSink sink;
  if (options_.on_pack) sink.on_pack = options_.on_pack;
  if (options_.tap) {
    sink.on_batch = [this](std::span<const uint8_t> b) { options_.tap("batch", b); };
  }
  sink.emit = [this](Json e) { Record(std::move(e)); };
  sink.on_param = [this, &c](tessel::pack::ParamPack& p, const Json& event) {
    if (p.Response == 0) return;
    {
      std::lock_guard<std::mutex> g(pending_mu_);
      // Erasing under the lock both tests and consumes the entry, so a request yields one "reply"
      // event; a repeated or unknown Response yields none.
      if (pending_.erase(p.Response) == 0) return;
    }
    Json r = Base(c.id, "reply");
    r["request"] = p.Response;
    r["id"] = p.Id;
    r["params"] = event["params"];
    Record(std::move(r));
  };
  DecodePack(plain, base, next_seq_.fetch_add(1), sink);
}

// ---- actions and commands ----

int Collector::SendOversizedFrame(int conn) {
  const auto targets = Targets(conn);
  for (const auto& c : targets) {
    const Session s = c->GetSession();
    c->Enqueue(
        {EncodeFrameHeader(CODE_PLAIN, s.pcode, s.oid, s.transfer_key, kMaxFramePayload + 1)});
    Json e = Base(c->id, "fault");
    e["action"] = "oversize";
    e["length"] = kMaxFramePayload + 1;
    Record(std::move(e));
  }
  return static_cast<int>(targets.size());
}

int Collector::CloseMidFrame(int conn) {
  const auto targets = Targets(conn);
  for (const auto& c : targets) {
    const Session s = c->GetSession();
    // The header announces 16 bytes and only 8 zero bytes follow, so the agent is left waiting for
    // the rest when the connection closes.
    Bytes half = EncodeFrameHeader(CODE_TIME_SYNC, s.pcode, s.oid, s.transfer_key, 16);
    half.resize(half.size() + 8, 0);
    Json e = Base(c->id, "fault");
    e["action"] = "close_mid";
    // Recorded before queueing, since the writer may close the connection at once and "fault"
    // should precede "disconnect".
    Record(std::move(e));
    c->Enqueue({std::move(half), -1, true});
  }
  return static_cast<int>(targets.size());
}

int Collector::CloseConnections(int conn) {
  const auto targets = Targets(conn);
  for (const auto& c : targets) {
    Json e = Base(c->id, "fault");
    e["action"] = "close";
    Record(std::move(e));
    Shutdown(*c, "closed by the server");
  }
  return static_cast<int>(targets.size());
}

int64_t Collector::SendCommand(int32_t id, const Json& args, const CommandOptions& opts,
                               std::string* err) {
  std::string local;
  if (!err) err = &local;
  const auto c = FindConn(opts.conn, true);
  if (!c) {
    *err = opts.conn == 0 ? "no open connection with a session"
                          : "connection " + std::to_string(opts.conn) + " has no open session";
    return 0;
  }
  if (!args.is_null() && !args.is_object()) {
    *err = "the arguments must be a JSON object";
    return 0;
  }
  // One copy serves the whole command, so the transfer key, level and cipher belong to the same
  // key exchange.
  const Session s = c->GetSession();
  tessel::pack::ParamPack p;
  p.header.Pcode = s.pcode;
  p.header.Oid = s.oid;
  p.header.Time = Now();
  p.Id = id;
  if (args.is_object()) {
    for (const auto& [k, v] : args.items()) {
      auto value = JsonToValue(v, k, err);
      if (!value) return 0;
      p.Put(k, value);
    }
  }
  // Taken only once the arguments have been converted, so a refused command uses up no number;
  // counting starts at 1, which leaves 0 free to mean failure.
  const int64_t request = next_request_.fetch_add(1);
  p.Request = request;
  Bytes payload = tessel::pack::ToBytesPack(p);
  if (s.level.enciphered) {
    if ((opts.code & 3) == CODE_HIDE) {
      s.cipher->Hide(payload);
    } else if ((opts.code & 3) == CODE_CYPHER) {
      const int block = s.level.Block();
      // Encrypt adds no padding for block lengths without AES, so the payload is first padded to
      // the block here. With AES the result is the same as padding once: at block 24, 50 bytes
      // become 72 and then 96.
      payload = s.cipher->Encrypt(PadTo(payload, block > 0 ? static_cast<size_t>(block) : 0));
    }
  }
  const bool wrong_key = Flag(kWrongTransferKey);
  // Any key but the session's will do, so one is added. Doing it unsigned avoids signed overflow:
  // 2147483647 turns into -2147483648.
  const int32_t tk =
      wrong_key ? static_cast<int32_t>(static_cast<uint32_t>(s.transfer_key) + 1) : s.transfer_key;
  {
    std::lock_guard<std::mutex> g(pending_mu_);
    // Entered before the frame is queued. The reply arrives on the reader thread and could
    // otherwise come before the entry, and Data would then not recognise it.
    pending_[request] = id;
  }
  Json e = Base(c->id, "command");
  e["request"] = request;
  e["id"] = id;
  e["code"] = opts.code;
  e["params"] = args.is_null() ? Json::object() : args;
  if (wrong_key) e["wrong_transfer_key"] = true;
  // Recorded ahead of Enqueue, so "command" precedes its "reply" in the log.
  Record(std::move(e));
  c->Enqueue({EncodeFrame(opts.code, s.pcode, s.oid, tk, payload)});
  return request;
}

}  // namespace collector
