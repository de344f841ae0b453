/*
 * Opens one TCP connection to the collection server at a time and moves frames over it. An opening
 * picks a host, may ask for an automatic name, exchanges keys, resends the retry queue and then
 * publishes the connection in client_. Send and Read work on a shared copy of that pointer, so a
 * close by another thread does not free the socket under them, and a failure closes just the
 * connection it happened on. session_lock_ admits one opening at a time, state_mu_ guards client_
 * and opening_, and send_lock_ keeps frames whole in the writer.
 */
#include "noctild/net/tcp_session.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

#include "noctild/agent/config/config.h"
#include "noctild/agent/counter/meter/meter_self.h"
#include "noctild/agent/secure/net_cypher_key.h"
#include "noctild/net/pack_encoder.h"
#include "noctild/util/logutil/logutil.h"
#include "platform/env/env.h"
#include "tessel/io/data_input.h"
#include "tessel/io/io_error.h"
#include "tessel/lang/constants.h"
#include "tessel/util/stringutil/stringutil.h"

namespace noctild::net {
namespace {

constexpr char kNoStack[] = "(no stack)";
constexpr int64_t kChunk = 64 * 1024;

// The payload of a frame whose header announced length bytes; the buffer grows with what arrives,
// so a forged length allocates no more than the bytes that came.
tessel::io::Bytes ReadPayload(LinkSocket& sock, int32_t length) {
  tessel::io::Bytes data;
  std::string err;
  // length must have passed CheckLength: a negative one would become a huge unsigned size here.
  // For 150000 bytes the steps are 65536, 65536 and 18928; for 0 nothing is read.
  while (data.size() < static_cast<size_t>(length)) {
    const size_t at = data.size();
    const size_t step = std::min<size_t>(kChunk, static_cast<size_t>(length) - at);
    data.resize(at + step);
    if (!sock.ReadFull(data.data() + at, step, &err)) {
      // The "left" figure counts from the start of the failed step, so bytes of that step which
      // did arrive are still included.
      throw tessel::io::ReadError("NC003 Read Error size=" + std::to_string(length) +
                                  ", left=" + std::to_string(length - static_cast<int64_t>(at)) +
                                  ", err=" + err + ",");
    }
  }
  return data;
}

FrameHeader ReadHeader(LinkSocket& sock) {
  uint8_t h[kFrameHeaderSize];
  std::string err;
  if (!sock.ReadFull(h, sizeof(h), &err)) {
    throw tessel::io::ReadError("NC003 Read Error size=" + std::to_string(kFrameHeaderSize) +
                                ", err=" + err + ",");
  }
  return DecodeFrameHeader(h);
}

// Must run before ReadPayload. Both 0 and max itself pass.
void CheckLength(int32_t length, int32_t max) {
  if (length < 0 || length > max) {
    throw tessel::io::ReadError("read byte is overflowed max:" + std::to_string(max) +
                                " len: " + std::to_string(length));
  }
}

}  // namespace

// The session has to be owned by a shared_ptr, since OpenLocked calls weak_from_this.
std::shared_ptr<TcpSession> TcpSession::Make(const LinkEnv& env, std::stop_token stop) {
  return std::shared_ptr<TcpSession>(new TcpSession(env, std::move(stop)));
}

// With a stop already requested, on_stop_ runs OnStop inside this constructor, so the state OnStop
// uses must be built before on_stop_ and outlive it. noctil_name_reset_ starts at the configured
// value, so the first opening clears the names only if the setting has changed since.
TcpSession::TcpSession(const LinkEnv& env, std::stop_token stop)
    : env_(env),
      stop_(stop),
      on_stop_(stop, std::function<void()>([this] { OnStop(); })),
      noctil_name_reset_(config::GetConfig().NoctilNameReset.Get()) {}

TcpSession::~TcpSession() = default;

bool TcpSession::Stopping() const {
  return stop_.stop_requested() || config::GetConfig().Shutdown.Get();
}

// Runs on the thread that requests the stop. client_ stays set: the read or write that fails on
// the shut socket closes the connection through CloseConnection.
void TcpSession::OnStop() {
  // Nothing more is sent once the link stops; a read still waiting on the connection (or an
  // opening in progress) ends now instead of at its deadline.
  std::lock_guard<std::mutex> hold(state_mu_);
  if (opening_ != nullptr) opening_->Shutdown();
  if (client_ != nullptr) client_->socket->Shutdown();
  state_cv_.notify_all();
}

// Waits until pred holds, with a negative timeout_ms meaning no limit. pred is tested first, so a
// state already reached counts even while stopping or with a timeout of 0. It runs under state_mu_
// and must not take that lock itself.
template <class Pred>
bool TcpSession::WaitState(int64_t timeout_ms, Pred pred) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout_ms < 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
  std::unique_lock<std::mutex> hold(state_mu_);
  for (;;) {
    if (pred()) return true;
    if (Stopping()) return false;
    // The configuration's shutdown notifies nobody: look again at least every second.
    auto until = Clock::now() + std::chrono::seconds(1);
    if (!forever) {
      if (Clock::now() >= deadline) return false;
      until = std::min(until, deadline);
    }
    // With a timeout of 2500 ms and no notification, the waits end after about 1, 2 and 2.5
    // seconds.
    state_cv_.wait_until(hold, stop_, until, pred);
  }
}

bool TcpSession::WaitForOpen(int64_t timeout_ms) {
  return WaitState(timeout_ms, [this] { return client_ != nullptr; });
}

bool TcpSession::WaitForClose(int64_t timeout_ms) {
  return WaitState(timeout_ms, [this] { return client_ == nullptr; });
}

bool TcpSession::isOpen() const {
  std::lock_guard<std::mutex> hold(state_mu_);
  return client_ != nullptr;
}

// The copy keeps the connection alive for the caller, but it may be shut down or replaced at any
// time after the lock is released.
std::shared_ptr<Connection> TcpSession::Connected() const {
  std::lock_guard<std::mutex> hold(state_mu_);
  return client_;
}

void TcpSession::Publish(std::shared_ptr<Connection> conn) {
  std::lock_guard<std::mutex> hold(state_mu_);
  client_ = std::move(conn);
  state_cv_.notify_all();
}

void TcpSession::Close() {
  // A null expect matches whichever connection is current.
  CloseConnection(nullptr);
}

// Closes the current connection if it is expect, or whichever it is when expect is null. The
// comparison stops a sender or reader that fails late on an old connection from closing the new
// one that has taken its place.
void TcpSession::CloseConnection(const std::shared_ptr<Connection>& expect) {
  std::shared_ptr<Connection> closing;
  {
    std::lock_guard<std::mutex> hold(state_mu_);
    if (expect == nullptr || client_ == expect) {
      // Taken out under the lock, so of several callers one gets the connection, logs the close
      // and shuts it down.
      closing = std::move(client_);
      client_ = nullptr;
      last_connected_.store(0, std::memory_order_relaxed);
    }
    state_cv_.notify_all();
  }
  if (closing == nullptr) {
    if (expect != nullptr) expect->socket->Shutdown();  // a replaced connection: already dead
    return;
  }
  logutil::Infoln("NC181", " Close TCP connection");
  std::string err;
  // The socket is shut down but not destroyed here: other threads may still hold the connection
  // and see their calls fail.
  if (!closing->socket->Shutdown(&err))
    logutil::Println("NC181-01", " Close Recover ", err, " ", kNoStack);
}

void TcpSession::DiscardWriter() {
  // Connected releases state_mu_ before send_lock_ is taken, so the two locks are not nested.
  std::shared_ptr<Connection> conn = Connected();
  if (conn == nullptr) return;
  std::lock_guard<std::mutex> hold(send_lock_);
  conn->writer->Reset();
}

// A second caller waits on session_lock_, then finds the connection open and returns true without
// connecting again. Exceptions of the opening end here as false.
bool TcpSession::open() {
  std::lock_guard<std::mutex> hold(session_lock_);
  if (isOpen()) return true;
  bool ok = false;
  try {
    ok = OpenLocked();
  } catch (const std::exception& e) {
    logutil::Println("NC172", e.what(), "\n", kNoStack);
  }
  {
    std::lock_guard<std::mutex> state(state_mu_);
    opening_ = nullptr;
  }
  // A failed opening has published nothing, but last_connected_ may already be set; Close puts it
  // back to 0 and wakes the state waiters.
  if (!ok) Close();
  return ok;
}

// Does the opening proper, with session_lock_ held by open. The order matters: the name must be
// decided before the key request that carries it, and the reply applied before the connection
// takes its keys.
bool TcpSession::OpenLocked() {
  const config::Config& conf = config::GetConfig();
  std::shared_ptr<const secure::Identity> id = env_.master->Snapshot();
  if (id->pcode == 0) return false;

  // The hook holds a weak pointer, so it does not keep a finished session alive.
  std::weak_ptr<TcpSession> self = weak_from_this();
  config::SetDebugCloseTcpFunc([self] {
    if (auto s = self.lock()) s->Close();
  });

  const std::string access_key = conf.AccessKey.Str();
  // A key made of blanks counts as not set.
  if (tessel::stringutil::TrimView(access_key).empty()) {
    logutil::Println("NC173-00", "accesskey is not set. value is ", access_key);
    return false;
  }
  const std::vector<std::string> hosts = conf.NoctilHost.Copy();
  if (hosts.empty()) {
    logutil::Println("NC173-01", "noctil.server.host is not set. value is ", hosts);
    return false;
  }
  // Moves on before connecting, so the next opening tries another host after a failure. With three
  // hosts, 0 is followed by 1, 2 and 0 again; an index beyond a shortened list also goes back to
  // 0.
  dest_ = dest_ + 1 >= hosts.size() ? 0 : dest_ + 1;
  std::string err;
  std::unique_ptr<LinkSocket> sock =
      LinkSocket::Connect(hosts[dest_], conf.NoctilPort, conf.TcpConnectionTimeout, &err);
  if (sock == nullptr) {
    logutil::Println("NC173", "Connection error. (invalid noctil.server.host key error.) ", err);
    return false;
  }
  {
    std::lock_guard<std::mutex> state(state_mu_);
    opening_ = sock.get();
    // A stop requested before opening_ was set found no socket to shut down. Checking under the
    // same lock closes that gap.
    if (stop_.stop_requested()) sock->Shutdown();
  }
  std::string local = sock->LocalAddress();
  // Cuts the port off at the first colon; without a colon the whole text stays.
  local = local.substr(0, local.find(':'));
  // Fitted once and used for the whole opening, so a configuration change in between cannot mix
  // two levels.
  const int32_t level = crypto::FitCypherLevel(conf.CypherLevel);

  // A name is asked for when the feature is on, the environment has no noctil.oname and the reset
  // setting differs from the value last handled.
  if (conf.AutoOnameEnabled.Get() &&
      tessel::stringutil::TrimView(platform::env::Get("noctil.oname")).empty() &&
      AutoOnameReset() != conf.AutoOnameReset.Get()) {
    sock->SetReadDeadline(conf.AutoOnameSoTimeout);
    sock->SetWriteDeadline(conf.AutoOnameSoTimeout);
    PrepareAutoOnameByServer(*sock, local, level, *id);
    // Stored even when the exchange brought no name, so the next opening does not ask again until
    // the setting changes.
    auto_oname_reset_.store(conf.AutoOnameReset.Get(), std::memory_order_relaxed);
  }
  // A changed reset setting removes the names from the environment once, before
  // DecideAgentOnameOid decides on them.
  if (NoctilNameReset() != conf.NoctilNameReset.Get()) {
    for (const char* name : {"noctil.name", "noctil.oname", "noctil.oid"}) {
      platform::env::Unset(name);
    }
    SetNoctilNameReset(conf.NoctilNameReset.Get());
  }
  env_.master->DecideAgentOnameOid(local);

  // Replaces the deadlines that the name exchange may have set on this socket.
  sock->SetReadDeadline(conf.TcpSoTimeout);
  sock->SetWriteDeadline(conf.TcpSoTimeout);
  if (!env_.master->WaitForInit(stop_)) return false;
  // Read again, because the first snapshot was taken before the name was decided and the wait for
  // initialisation ended.
  id = env_.master->Snapshot();
  // The access-key cipher at the level of this exchange: the identity's was made at the level of
  // the last key read, and a changed level reconnects without a new key.
  const std::shared_ptr<const crypto::Cypher> access = crypto::NewCypher(id->secure_key, 0, level);
  const tessel::io::Bytes request = keyReset(*id, level, *access);
  if (!sock->WriteAll(request.data(), request.size(), &err)) {
    throw tessel::io::WriteError("key reset write failed: " + err);
  }
  const tessel::io::Bytes reply = readKeyReset(*sock);
  secure::UpdateNetCypherKey(reply, *access, level, *env_.keys, *env_.master);

  auto conn = std::make_shared<Connection>();
  // Taken after the reply was applied. The connection keeps this snapshot, so its frames go on
  // using the same keys if env_.keys changes later.
  conn->keys = env_.keys->Snapshot();
  conn->cypher_level = level;
  conn->local_address = local;
  conn->remote_address = sock->RemoteAddress();
  // The writer keeps a raw pointer to the socket, so it is made before sock is moved from. Moving
  // the unique_ptr leaves the socket itself in place.
  conn->writer = std::make_unique<BufferedWriter>(sock.get(), conf.NetWriteBufferSize);
  conn->socket = std::move(sock);

  id = env_.master->Snapshot();
  logutil::Infoln("NC171", "PCODE=", id->pcode, " OID=", id->oid, " ONAME=", id->oname);
  logutil::Infoln("NC174", "Net TCP: Connect to ", conn->remote_address);

  last_connected_.store(env_.clock(), std::memory_order_relaxed);
  // Runs before Publish, so the resent packs go out ahead of anything other threads send on this
  // connection.
  if (conf.NetFailoverRetrySendDataEnabled) SendFailover(*conn);
  // With resending off, this drops the packs left from the previous connection.
  retry_.Clear();
  Publish(std::move(conn));
  return true;
}

// Builds the request frame without sending it: greeting, name and ip, enciphered with the
// access-key cipher above level 0. A failure is logged and raised again, which ends the opening.
tessel::io::Bytes TcpSession::keyReset(const secure::Identity& id, int32_t level,
                                       const crypto::Cypher& access) {
  try {
    tessel::io::DataOutputX body;
    body.WriteText(tessel::lang::LINK_GREETING);
    body.WriteText(id.oname);
    body.WriteInt(id.ip);
    tessel::io::Bytes payload = body.Release();
    if (level > 0) {
      std::optional<tessel::io::Bytes> sealed = access.Encrypt(payload);
      if (!sealed) throw tessel::io::WriteError("key reset request cannot be enciphered");
      payload = std::move(*sealed);
    }
    return EncodeFrame(KeyResetCode(level), id.pcode, id.oid, KeyResetField(level), payload);
  } catch (const std::exception& e) {
    logutil::Println("NC175", "Recover ", e.what());
    throw;
  }
}

// Returns the reply's payload as received, still to be deciphered, or nothing when the frame
// carries another pcode or oid. Any read failure is raised again with the license text in front.
tessel::io::Bytes TcpSession::readKeyReset(LinkSocket& sock) {
  try {
    const FrameHeader h = ReadHeader(sock);
    CheckLength(h.length, kKeyResetReplyMax);
    tessel::io::Bytes payload = ReadPayload(sock, h.length);
    const std::shared_ptr<const secure::Identity> id = env_.master->Snapshot();
    if (h.pcode != id->pcode || h.oid != id->oid) return {};
    return payload;
  } catch (const std::exception& e) {
    throw tessel::io::ReadError(std::string("invalid license key error. ") + e.what());
  }
}

// Sends the configured prefix and the local ip, and takes the name from the reply. Every early
// return and every exception leaves the environment and the configured name as they were.
void TcpSession::PrepareAutoOnameByServer(LinkSocket& sock, const std::string& local, int32_t level,
                                          const secure::Identity& id) {
  try {
    std::string prefix = config::GetConfig().AutoOnamePrefix.Str();
    // A prefix without a brace is sent as it is; one with a brace is a template, filled in by
    // MakeOname.
    if (prefix.find('{') != std::string::npos) {
      env_.params->SetIp(local);
      env_.params->Set("hostname", env_.host_name ? env_.host_name() : std::string());
      prefix = env_.params->MakeOname(
          prefix, [](std::string_view name) { return platform::env::Get(name); });
    }
    const std::shared_ptr<const crypto::Cypher> access = crypto::NewCypher(id.secure_key, 0, level);
    tessel::io::DataOutputX body;
    body.WriteText(prefix);
    body.WriteInt(secure::PackIPv4(local));
    tessel::io::Bytes payload = body.Release();
    if (level > 0) {
      std::optional<tessel::io::Bytes> sealed = access->Encrypt(payload);
      if (!sealed) return;
      payload = std::move(*sealed);
    }
    // The oid is sent as 0, since this exchange comes before DecideAgentOnameOid.
    const tessel::io::Bytes frame =
        EncodeFrame(NET_PREPARE_AGENT, id.pcode, 0, AutoNameField(level), payload);
    std::string err;
    if (!sock.WriteAll(frame.data(), frame.size(), &err)) return;
    const FrameHeader h = ReadHeader(sock);
    CheckLength(h.length, READ_MAX);
    tessel::io::Bytes reply = ReadPayload(sock, h.length);
    if (level >= 1) {
      std::optional<tessel::io::Bytes> plain = access->Decrypt(reply);
      if (!plain) return;
      reply = std::move(*plain);
    }
    tessel::io::DataInputX in(reply);
    const std::string name = in.ReadTextBounded("automatic name");
    if (in.Available() < 0) return;
    platform::env::Set("noctil.oname", name);
    platform::env::Set("noctil.autoname", "true");
    // The record takes the name now, so the identity decides with it in this opening: otherwise it
    // would build a name from the template and publish that as noctil.oname, replacing this one
    // before any reload could read it.
    config::GetConfig().Oname = name;
    logutil::Infoln("TcpPre", "AUTO ONAME : ", name);
  } catch (const std::exception&) {
    // The exchange is optional: the connection goes on with the name it has.
  }
}

// Puts header and payload into the writer as one unit. With the write lock on, it covers both
// writes and the flush, so frames of two threads cannot mix; with it off, callers must not write
// at the same time.
TcpSession::WriteResult TcpSession::WriteFrame(Connection& conn, const FrameHeader& header,
                                               std::span<const uint8_t> payload, bool flush,
                                               int64_t* flushed, std::string* err) {
  uint8_t head[kFrameHeaderSize];
  EncodeFrameHeader(head, header);
  // Read once, so the lock and the result reported below agree even if the setting changes
  // meanwhile.
  const bool locked = config::GetConfig().NetWriteLockEnabled.Get();
  std::unique_lock<std::mutex> hold(send_lock_, std::defer_lock);
  if (locked) hold.lock();
  if (!conn.writer->Write(head, err) || !conn.writer->Write(payload, err)) {
    // kWriteLockFailed means a write that failed while the lock was held, not a failure to lock.
    return locked ? WriteResult::kWriteLockFailed : WriteResult::kWriteFailed;
  }
  // Without a flush, flushed keeps the caller's value and the frame may still sit in the buffer.
  if (flush && !conn.writer->Flush(flushed, err)) return WriteResult::kFlushFailed;
  return WriteResult::kOk;
}

// Uses the connection current at this moment. A payload already protected for a certain connection
// belongs in SendOn with that connection, because keys differ between connections.
bool TcpSession::Send(uint8_t code, std::span<const uint8_t> payload, bool flush) {
  return SendOn(Connected(), code, payload, flush);
}

// Returns true once the writer has taken the frame, which without flush does not mean it has left
// the process. A failed write or flush closes the connection, since part of a frame may be out and
// the receiver could not find the next header.
bool TcpSession::SendOn(const std::shared_ptr<Connection>& conn, uint8_t code,
                        std::span<const uint8_t> payload, bool flush) {
  try {
    const config::Config& conf = config::GetConfig();
    // The header holds the length as a signed 32-bit number: 2147483647 still fits, and one more
    // raises and ends in the catch below.
    if (payload.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      throw tessel::io::WriteError("frame payload of " + std::to_string(payload.size()) +
                                   " bytes exceeds a signed 32-bit length");
    }
    if (conn == nullptr) {
      logutil::Println("NC176-01", " this.client is nil ");
      return false;
    }
    // pcode and oid come from the current identity, but the transfer key from the connection, to
    // match the keys its payloads are protected with.
    const std::shared_ptr<const secure::Identity> id = env_.master->Snapshot();
    const FrameHeader header{kFrameMark,
                             code,
                             id->pcode,
                             id->oid,
                             conn->keys->transfer_key,
                             static_cast<int32_t>(payload.size())};
    if (!conn->socket->SetWriteDeadline(conf.TcpSoSendTimeout)) {
      logutil::Println("NC177", " SetWriteDeadline failed: ", "use of closed network connection");
      return false;
    }
    int64_t flushed = 0;
    std::string err;
    switch (WriteFrame(*conn, header, payload, flush, &flushed, &err)) {
      case WriteResult::kOk:
        break;
      case WriteResult::kWriteLockFailed:
        logutil::Println("NC179-0201", " Write Lock Error ", err, ",stack=", kNoStack);
        CloseConnection(conn);
        return false;
      case WriteResult::kWriteFailed:
        logutil::Println("NC179-02", " Write Error ", err, ",stack=", kNoStack);
        CloseConnection(conn);
        return false;
      case WriteResult::kFlushFailed:
        logutil::Println("NC179-03", " Flush Error ", err, ",stack=", kNoStack);
        CloseConnection(conn);
        return false;
    }
    if (flush) {
      if (conf.MeterSelfEnabled.Get() && env_.meter != nullptr) {
        env_.meter->AddMeterSelfPacket(flushed);
      }
      if (conf.DebugTcpSendEnabled.Get() || conf.DebugTcpFailoverEnabled.Get()) {
        logutil::Infoln("NC174-D-03", "flush=", flushed, ", retry queue reset sz=", retry_.Size());
      }
      // Cleared after a successful flush: until then, earlier frames could still be in the
      // writer's buffer and be lost with the connection.
      retry_.Clear();
    }
    return true;
  } catch (const std::exception& e) {
    logutil::Println("NC176", " Send Recover ", e.what());
    CloseConnection(conn);
    return false;
  }
}

// Reads one frame. An empty TcpReturn stands for no connection, a failed read or a frame for
// another identity, so callers must check Session before using the rest.
TcpReturn TcpSession::Read() {
  std::shared_ptr<Connection> conn = Connected();
  if (conn == nullptr) return {};
  try {
    const config::Config& conf = config::GetConfig();
    if (!conn->socket->SetReadDeadline(conf.TcpSoTimeout)) {
      logutil::Println("NC182 SetReadDeadline failed:", " use of closed network connection");
    }
    const FrameHeader h = ReadHeader(*conn->socket);
    if (conf.DebugTcpReadEnabled.Get()) {
      logutil::Infoln("NC182-02", "Tcp Receive ", static_cast<int>(h.mark), ", ",
                      static_cast<int>(h.code), ", ", h.pcode, ", ", h.oid, ", ", h.transfer_key);
    }
    CheckLength(h.length, READ_MAX);
    tessel::io::Bytes data = ReadPayload(*conn->socket, h.length);
    const std::shared_ptr<const secure::Identity> id = env_.master->Snapshot();
    // Tested after the payload was read, so a frame that is passed over leaves the stream at the
    // next header.
    if (h.pcode != id->pcode || h.oid != id->oid) return {};
    // Carries the connection's own keys and level, so the payload can be deciphered even after a
    // reconnection.
    return TcpReturn{h.code, std::move(data), h.transfer_key, conn->keys, conn->cypher_level};
  } catch (const std::exception& e) {
    // After a stop request a failed read is expected, as OnStop shuts the socket, and is not
    // logged.
    if (!stop_.stop_requested()) logutil::Println("NC183 Read Recover ", e.what(), "\n", kNoStack);
    CloseConnection(conn);
    return {};
  }
}

// Writes the retry queue to a connection that is not yet published. Packs that cannot be encoded
// are skipped, while a failed write or flush ends the resend with false. Three packs with one
// skipped give two frames, one flush and true.
bool TcpSession::SendFailover(Connection& conn) {
  const config::Config& conf = config::GetConfig();
  const bool debug = conf.DebugTcpFailoverEnabled.Get();
  // The count is fixed at the start, which bounds the loop even if the queue grows.
  const int64_t count = retry_.Size();
  if (debug) logutil::Infoln("NC174-D-01", "Open retry queue sz=", count);
  const std::shared_ptr<const secure::Identity> id = env_.master->Snapshot();
  std::string err;
  tessel::io::Bytes scratch;
  for (int64_t i = 0; i < count; ++i) {
    std::optional<TcpSend> item = retry_.GetNoWait();
    if (!item) break;
    if (item->pack == nullptr) continue;
    const std::string type = tessel::pack::GetPackTypeString(item->pack->GetPackType());
    std::optional<EncodedPayload> e;
    try {
      // Each pack is encoded afresh, because bytes protected with the old connection's keys would
      // not fit the new one.
      e = EncodePayload(*item->pack, item->flag, conn, scratch);
    } catch (const std::exception& ex) {
      logutil::Println("NC10901", " Recover", ex.what());
    }
    if (!e) continue;
    const int64_t n = static_cast<int64_t>(e->bytes.size());
    // The callback reports the size; the pack is still sent unless it exceeds the 32-bit length
    // tested next.
    if (oversize_ && n > conf.NetSendMaxBytes.Get()) oversize_(n);
    if (n > std::numeric_limits<int32_t>::max()) continue;
    const FrameHeader header{kFrameMark,
                             item->flag,
                             id->pcode,
                             id->oid,
                             conn.keys->transfer_key,
                             static_cast<int32_t>(n)};
    int64_t unused = 0;
    // No frame is flushed singly; the one flush after the loop pushes out what is still buffered.
    const WriteResult r = WriteFrame(conn, header, e->bytes, false, &unused, &err);
    if (r != WriteResult::kOk) {
      if (r == WriteResult::kWriteLockFailed) {
        logutil::Println("NC174-0301", "Error Write Lock Retry ", "t=", type, ", n=", n, ",", err);
      } else {
        logutil::Println("NC174-03", "Error Write Retry ", "t=", type, ", n=", n, ",", err);
      }
      return false;
    }
  }
  int64_t flushed = 0;
  {
    // Taken here whatever the write-lock setting says, unlike in WriteFrame.
    std::lock_guard<std::mutex> hold(send_lock_);
    if (!conn.writer->Flush(&flushed, &err)) {
      logutil::Println("NC174-04", "Error Flush Retry ", ",", err);
      return false;
    }
  }
  if (conf.MeterSelfEnabled.Get() && env_.meter != nullptr) env_.meter->AddMeterSelfPacket(flushed);
  if (debug) logutil::Infoln("NC174-D-04", "Open retry counter ", "flush=", flushed);
  return true;
}

}  // namespace noctild::net
