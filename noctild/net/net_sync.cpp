/*
 * Tries the link once from end to end: it puts the given hosts and key into the configuration,
 * opens a TcpSession of its own, sends one time frame and waits for the answer. A reader thread
 * does the blocking read and reports through answered and replied, while the calling thread waits
 * with a time limit. Once the reader runs, every way out goes through Close and join, because the
 * thread refers to locals of this function.
 */
#include "noctild/net/net_sync.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "noctild/agent/config/config.h"
#include "noctild/agent/secure/security_master.h"
#include "noctild/net/tcp_session.h"
#include "tessel/util/dateutil/clock.h"
#include "tessel/util/stringutil/stringutil.h"

namespace noctild::net {
namespace {

NetSyncResult Fail(std::string message) {
  return NetSyncResult{false, std::move(message)};
}

}  // namespace

NetSyncResult NetSyncTest(std::string_view hosts, std::string_view access_key, const LinkEnv& env,
                          const NetSyncOptions& options) {
  config::Config& conf = config::GetConfig();
  if (!hosts.empty()) {
    std::vector<std::string> list;
    // Empty parts are dropped: "a//b/" gives a and b, while "/" alone stores an empty list.
    for (std::string& h : tessel::stringutil::Split(hosts, "/")) {
      if (!h.empty()) list.push_back(std::move(h));
    }
    conf.NoctilHost.Set(std::move(list));
  }
  if (!access_key.empty()) {
    conf.AccessKey = access_key;
    env.master->update();
  }
  const std::string text(hosts);
  std::stop_source stop;
  std::shared_ptr<TcpSession> session = TcpSession::Make(env, stop.get_token());
  std::mutex mu;
  std::condition_variable replied;
  bool answered = false;  // guarded by mu
  std::thread reader;
  NetSyncResult result{true, ""};
  try {
    env.master->WaitForInitFor(options.init_wait_seconds);
    if (env.master->Snapshot()->pcode == 0) return Fail("invalid license error");
    if (!session->open()) return Fail("connection to " + text + " 6600 failed");
    tessel::io::DataOutputX t;
    t.WriteLong(env.clock() + tessel::dateutil::Delta());
    if (!session->Send(NET_TIME_SYNC, t.View(), true)) {
      session->Close();
      return Fail("sending data to " + text + " 6600 failed");
    }
    // One frame is read; a frame with another code leaves answered false, and the wait below runs
    // out.
    reader = std::thread([&] {
      const TcpReturn r = session->Read();
      if (r.Session != nullptr && r.Code == NET_TIME_SYNC) {
        std::lock_guard<std::mutex> hold(mu);
        answered = true;
        replied.notify_all();
      }
    });
    std::unique_lock<std::mutex> hold(mu);
    // The predicate also covers a reply that came before this wait began.
    if (!replied.wait_for(hold, std::chrono::milliseconds(options.reply_wait_ms),
                          [&] { return answered; })) {
      result = Fail("Received no response");
    }
  } catch (const std::exception& e) {
    result = Fail(e.what());
  }
  session->Close();  // also ends a read still waiting
  // hold was released on leaving the try block; the reader may still need mu before it can end.
  if (reader.joinable()) reader.join();
  return result;
}

NetSyncResult NetSyncTest(std::string_view hosts, std::string_view access_key) {
  return NetSyncTest(hosts, access_key, ProcessLinkEnv());
}

}  // namespace noctild::net
