/*
 * Carries packs to the collector and frames back over one TcpSession. Send and SendProfile fill a
 * two-part queue; sender threads take turns to remove an item, encode it for the current
 * connection and write it. A receiver thread reads frames, using time replies for the clock and
 * placing decoded packs in recv_. A keeper thread opens the session and reopens it after it
 * closes, so the other threads only wait for a connection or close it. Threads start once, on
 * first need, and end through the stop_ token or the configuration's Shutdown.
 */
#include "noctild/net/link.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>

#include "noctild/agent/config/config.h"
#include "noctild/agent/counter/meter/meter_self.h"
#include "noctild/agent/secure/process_host.h"
#include "noctild/net/pack_encoder.h"
#include "noctild/util/logutil/logutil.h"
#include "noctild/util/oidutil/oidutil.h"
#include "platform/env/env.h"
#include "tessel/io/data_input.h"
#include "tessel/io/io_error.h"
#include "tessel/lang/pack/log_sink_pack.h"
#include "tessel/util/dateutil/clock.h"

namespace noctild::net {
namespace {

// The longest a sender waits for an item in one pass.
constexpr int64_t kTakeTimeoutMs = 5000;
// A sender keeps the storage of its payloads up to this size for the next pack.
constexpr size_t kScratchKept = 1 << 20;
// A time reply is accepted when it comes back sooner than this after its request.
constexpr int64_t kTimeReplyWindowMs = 500;

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

}  // namespace

LinkEnv ProcessLinkEnv() {
  LinkEnv env;
  env.master = &secure::GetSecurityMaster();
  env.keys = &secure::GetSecuritySession();
  env.params = &oidutil::Params();
  env.meter = &meter::GetInstanceMeterSelf();
  env.clock = tessel::dateutil::SystemNow;
  env.host_name = HostName;
  return env;
}

// mu_ is held over the calls on link_, so Detach cannot return while a reload is still using the
// link.
void TcpManager::Run() {
  std::lock_guard<std::mutex> hold(mu_);
  if (link_ == nullptr) return;
  link_->ApplyQueueConfig();
  if (config::GetConfig().Shutdown.Get()) link_->RequestStop();
}

// Needed because the observer registry keeps its share of this object after the link is gone;
// later reloads then find a null link_ and do nothing.
void TcpManager::Detach() {
  std::lock_guard<std::mutex> hold(mu_);
  link_ = nullptr;
}

// The initialisers read env_ and stop_, so the class must declare both before session_.
Link::Link(LinkEnv env)
    : env_(std::move(env)),
      session_(TcpSession::Make(env_, stop_.get_token())),
      manager_(std::make_shared<TcpManager>(this)),
      queue_(config::GetConfig().NetSendQueue1Size.Get(),
             config::GetConfig().NetSendQueue2Size.Get()) {
  session_->SetOversizeReport([this](int64_t length) { ReportOversize(length); });
}

Link::~Link() {
  Stop();
  manager_->Detach();
}

// Joins outside threads_mu_, since a sender may still reach Spawn through GetTcpSession and need
// that lock; stopped_ makes Spawn refuse from then on. The link's own threads must not call this,
// as one would join itself.
void Link::Stop() {
  stop_.request_stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(threads_mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  session_->Close();
}

// Also turns the configuration's shutdown into a stop request, so that waits on the token wake;
// reading stop_ alone would miss it.
bool Link::Stopping() {
  if (config::GetConfig().Shutdown.Get()) stop_.request_stop();
  return stop_.stop_requested();
}

void Link::Spawn(void (Link::*body)()) {
  std::lock_guard<std::mutex> hold(threads_mu_);
  if (stopped_) return;
  // An exception leaving a thread's function would end the process, so the body is wrapped.
  threads_.emplace_back([this, body] {
    try {
      (this->*body)();
    } catch (const std::exception& e) {
      logutil::Println("NC10901", " Recover", e.what());
    } catch (...) {
      logutil::Println("NC10901", " Recover", "unknown failure");
    }
  });
}

void Link::ApplyQueueConfig() {
  const config::Config& conf = config::GetConfig();
  queue_.SetCapacity(conf.NetSendQueue1Size.Get(), conf.NetSendQueue2Size.Get());
}

// False for a null pack or once stopping, otherwise the queue's answer. The first call starts the
// senders, so packs can be queued before a connection exists.
bool Link::Send(uint8_t code, tessel::pack::PackPtr pack, bool flush) {
  if (pack == nullptr || Stopping()) return false;
  InitSender();
  return queue_.Put1(TcpSend{code, std::shared_ptr<tessel::pack::Pack>(std::move(pack)), flush});
}

bool Link::SendProfile(uint8_t code, tessel::pack::PackPtr pack, bool flush) {
  if (pack == nullptr || Stopping()) return false;
  InitSender();
  return queue_.Put2(TcpSend{code, std::shared_ptr<tessel::pack::Pack>(std::move(pack)), flush});
}

// The thread count is read once; unlike the queue sizes, a later change of the setting has no
// effect.
void Link::InitSender() {
  std::call_once(sender_once_, [this] {
    const config::Config& conf = config::GetConfig();
    ApplyQueueConfig();
    // Without a sender nothing would ever leave: at least one runs.
    const int32_t count = std::max<int32_t>(1, conf.QueueTcpSenderThreadCount.Get());
    if (conf.QueueLogEnabled.Get()) {
      logutil::Println("NC10900-02", "Tcp Sender Queue=", queue_.GetCapacity1(), ",",
                       queue_.GetCapacity2(), ",thread_count=", count);
    }
    for (int32_t i = 0; i < count; ++i) Spawn(&Link::SenderLoop);
  });
}

void Link::InitReceiver() {
  std::call_once(receiver_once_, [this] { Spawn(&Link::ReceiverLoop); });
}

void Link::StartKeeper() {
  std::call_once(keeper_once_, [this] { Spawn(&Link::KeeperLoop); });
}

// The keeper is the thread that opens the session, so it must run before a caller waits for a
// connection.
TcpSession& Link::GetTcpSession() {
  StartKeeper();
  return *session_;
}

bool Link::StartNet() {
  InitSender();
  InitReceiver();
  TcpSession& session = GetTcpSession();
  const bool connected = session.WaitForOpen();
  if (!connected) {
    logutil::Println("NC211-17-03", "Shutdown net.TcpSession WaitForConnection");
    session.DiscardWriter();
  }
  // The registry keys by name, so a second link in the process would replace this entry.
  std::call_once(manager_once_, [this] { conf::AddConfObserver("TcpManager", manager_); });
  return connected;
}

void Link::SenderLoop() {
  const config::Config& conf = config::GetConfig();
  SenderState st;
  st.cypher_level = conf.CypherLevel.Get();
  st.queue1_size = conf.NetSendQueue1Size.Get();
  st.queue2_size = conf.NetSendQueue2Size.Get();
  while (!Stopping()) {
    try {
      // Held for the whole pass, the wait for an item included, so several senders take turns. On
      // an exception it is released before the handler closes the session.
      std::lock_guard<std::mutex> hold(lock_);
      SenderPass(st);
    } catch (const std::exception& e) {
      logutil::Println("NC10901", " Recover", e.what());
      session_->Close();
    } catch (...) {
      logutil::Println("NC10901", " Recover", "unknown failure");
      session_->Close();
    }
  }
  logutil::Infoln("NC211-16", "Shutdown net.Sender");
  queue_.Clear();
}

void Link::SenderPass(SenderState& st) {
  if (Stopping()) return;
  const config::Config& conf = config::GetConfig();
  TcpSession& session = GetTcpSession();
  if (conf.NetSendQueue1Size.Get() != st.queue1_size ||
      conf.NetSendQueue2Size.Get() != st.queue2_size) {
    st.queue1_size = conf.NetSendQueue1Size.Get();
    st.queue2_size = conf.NetSendQueue2Size.Get();
    ApplyQueueConfig();
  }
  if (conf.QueueLogEnabled.Get()) {
    logutil::Println("NC10901-03", "Tcp queue len=", queue_.Size1(), ",", queue_.Size2());
  }
  if (queue_.Size1() == queue_.GetCapacity1()) {
    logutil::Println("NC10901-04", "Tcp Queue1 Full ", queue_.Size1());
  }
  if (queue_.Size2() == queue_.GetCapacity2()) {
    logutil::Println("NC10901-05", "Tcp Queue2 Full ", queue_.Size2());
  }

  std::optional<TcpSend> item = queue_.GetTimeout(kTakeTimeoutMs, stop_.get_token());
  if (!item) return;
  std::shared_ptr<Connection> conn;
  // The connection may close again between the wait and the next look, hence the loop. conn then
  // stays fixed, so the payload is encoded for and sent on the same connection even if the session
  // reopens.
  while ((conn = session.Connected()) == nullptr) {
    if (!session.WaitForOpen()) {
      Stopping();  // wakes the other waits too when it was the configuration's shutdown
      return;
    }
  }
  if (conf.CypherLevel.Get() != st.cypher_level) {
    // The next opening exchanges keys for the new level; this item is lost.
    st.cypher_level = conf.CypherLevel.Get();
    session.Close();
    return;
  }

  const int64_t now = env_.clock();
  const int64_t interval = conf.TimeSyncIntervalMs.Get();
  // Reached only with an item in hand, so an idle queue sends no time request. With an interval of
  // 10000 and the last request at 50000, the next is due from 60001 on.
  if (st.last_time_sync + interval < now) {
    if (conf.DebugTcpSendTimeSyncEnabled.Get()) {
      logutil::Infoln("[DEBUG]", "NET_TIME_SYNC now=", now, ",last_time_sync=", st.last_time_sync,
                      ",conf=", interval);
    }
    st.last_time_sync = now;
    tessel::io::DataOutputX t;
    t.WriteLong(now);
    session.SendOn(conn, NET_TIME_SYNC, t.View(), true);
  }
  if (item->pack == nullptr) return;

  std::optional<EncodedPayload> e;
  try {
    e = EncodePayload(*item->pack, item->flag, *conn, st.scratch);
  } catch (const std::exception& ex) {
    // Nothing of the pack was written: only it is lost, the session stays open.
    logutil::Println("NC10901", " Recover", ex.what());
    return;
  }
  if (!e) return;
  LogSendDebug(*e, item->pack->GetPackType(), item->flush);
  // Stored before the write, so that an item whose write fails is already there.
  if (conf.NetFailoverRetrySendDataEnabled.Get()) session.RetryQueue().PutForce(*item);
  session.SendOn(conn, item->flag, e->bytes, item->flush);
  const int64_t length = static_cast<int64_t>(e->bytes.size());
  if (length > conf.NetSendMaxBytes.Get()) ReportOversize(length);
  // Given up only after the last use of e, so that one large pack does not hold its memory for the
  // thread's life.
  if (st.scratch.capacity() > kScratchKept) st.scratch = tessel::io::Bytes();
}

// Queues the report instead of sending it, because SenderPass calls this in the middle of a pass
// with lock_ held. Whether the queue took it is ignored.
void Link::ReportOversize(int64_t length) {
  const config::Config& conf = config::GetConfig();
  std::unique_ptr<tessel::pack::LogSinkPack> p = tessel::pack::NewLogSinkPack();
  p->Category = "#NoctilSys";
  p->header.Pcode = conf.PCODE.Get();
  p->header.Oid = static_cast<int32_t>(conf.OID.Get());
  p->header.Time = env_.clock() + tessel::dateutil::Delta();
  p->Content = "Too big data: " + std::to_string(length);
  p->Tags->PutString("title", "NEW_OVERFLOW");
  p->Tags->PutLong("level", 30);
  p->Tags->PutLong("status", 1);
  queue_.Put1(TcpSend{NET_SECURE_CYPHER, std::move(p), true});
}

void Link::ReceiverLoop() {
  env_.master->WaitForInit(stop_.get_token());
  while (!Stopping()) {
    try {
      if (!session_->WaitForOpen()) {
        if (Stopping()) logutil::Infoln("NC211-15-01", "Shutdown net.Receiver");
        continue;
      }
      HandleFrame(session_->Read());
    } catch (const std::exception& e) {
      logutil::Println("NC721", " Recover", e.what());
    } catch (...) {
      logutil::Println("NC721", " Recover", "unknown failure");
    }
    // Also reached after a failed frame, so repeated errors do not spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  logutil::Infoln("NC211-15", "Shutdown net.Receiver");
}

void Link::HandleFrame(const TcpReturn& r) {
  if (r.Session == nullptr) return;  // the empty return: nothing was read
  if (r.Code == NET_TIME_SYNC) {
    // Eight bytes of echoed request time, then eight of server time.
    if (r.Data.size() < 16) {
      throw tessel::io::ReadError("time reply of " + std::to_string(r.Data.size()) + " bytes");
    }
    const int64_t echoed = tessel::io::ToLong(r.Data, 0);
    const int64_t server = tessel::io::ToLong(r.Data, 8);
    int64_t took = 0;
    // The echoed time comes from the network, so the subtraction is checked for overflow. A
    // request stamped 1000 counts if its reply is handled at 1499, not at 1500.
    if (!__builtin_sub_overflow(env_.clock(), echoed, &took) && took < kTimeReplyWindowMs) {
      tessel::dateutil::SetServerTime(server, 1);
    }
    return;
  }
  tessel::io::Bytes plain;
  const tessel::io::Bytes* data = &r.Data;
  if (r.CypherLevel > 0) {
    if (r.TransferKey != r.Session->transfer_key) return;
    // Code 6 gives 6 & 3 = 2 and is deciphered. Results 0 and 3 are dropped, so above level 0 a
    // plain frame is not accepted.
    switch (r.Code & 3) {
      case NET_SECURE_HIDE:
        plain = r.Data;
        r.Session->cypher->Hide(plain);
        data = &plain;
        break;
      case NET_SECURE_CYPHER: {
        std::optional<tessel::io::Bytes> d = r.Session->cypher->Decrypt(r.Data);
        if (!d) return;
        plain = std::move(*d);
        data = &plain;
        break;
      }
      default:
        return;
    }
  }
  if (data->empty()) return;
  recv_.Put(tessel::pack::ToPack(*data), stop_.get_token());
}

// True if the time passed, false on stopping. Nobody notifies the local cv and its predicate stays
// false, so only time or the stop token ends a wait: 2500 ms is waited as 1000, 1000 and 500.
bool Link::Pause(int64_t ms) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> hold(mu);
  while (!Stopping() && Clock::now() < until) {
    // The configuration's shutdown notifies nobody: look again at least every second.
    cv.wait_until(hold, stop_.get_token(), std::min(until, Clock::now() + std::chrono::seconds(1)),
                  [] { return false; });
  }
  return !Stopping();
}

void Link::KeeperLoop() {
  KeepSession();
  logutil::Println("NC211-17", "Shutdown net.TcpSession.open");
  session_->DiscardWriter();
}

// Each round opens the session, then watches it until it closes. A changed setting is applied by
// closing, which leads back to open.
void Link::KeepSession() {
  const config::Config& conf = config::GetConfig();
  TcpSession& session = *session_;
  while (!Stopping()) {
    for (;;) {
      if (Stopping()) {
        logutil::Infoln("NC211-17-01", "Shutdown net.TcpSession.open");
        return;
      }
      if (session.open()) break;
      Pause(env_.keeper_retry_ms);
    }
    // Noted after each opening, so the comparison below reacts only to a change made since.
    session.SetNoctilNameReset(conf.NoctilNameReset.Get());
    while (session.isOpen()) {
      if (Stopping()) {
        logutil::Println("NC211-17-02", "Shutdown net.TcpSession.open");
        return;
      }
      // Ends early when the session closes, so a broken connection is reopened at once.
      session.WaitForClose(env_.keeper_check_ms);
      if (Stopping() || !session.isOpen()) continue;
      if (conf.AutoOnameEnabled.Get() && session.AutoOnameReset() != conf.AutoOnameReset.Get()) {
        platform::env::Unset("noctil.oname");
        session.Close();
      }
      if (session.NoctilNameReset() != conf.NoctilNameReset.Get()) session.Close();
    }
  }
}

// Not destroyed at exit, so its threads are not joined there and late callers still find it.
Link& GetLink() {
  static Link* const link = new Link(ProcessLinkEnv());
  return *link;
}

bool Send(uint8_t code, tessel::pack::PackPtr pack, bool flush) {
  return GetLink().Send(code, std::move(pack), flush);
}

bool SendProfile(uint8_t code, tessel::pack::PackPtr pack, bool flush) {
  return GetLink().SendProfile(code, std::move(pack), flush);
}

bool StartNet() {
  return GetLink().StartNet();
}

TcpSession& GetTcpSession() {
  return GetLink().GetTcpSession();
}

}  // namespace noctild::net
