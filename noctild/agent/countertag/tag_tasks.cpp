/*
 * Fills the tag-count packs of four tasks and hands the finished packs to the TagHost. Each
 * process() takes ownership of one pack and runs its work inside Guarded, so a failure ends as a
 * log line; a task that is switched off or not yet due simply lets the pack be destroyed. The two
 * transaction tasks keep nothing between calls. Metering remembers when it is next due, and the
 * log collector task remembers its retry count, running start threads and last CPU readings, all
 * without a lock, so calls on one task object must not overlap.
 */
#include "noctild/agent/countertag/tag_tasks.h"

#include <cstdio>
#include <exception>

#include "noctild/agent/config/config.h"
#include "noctild/agent/counter/task_services.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/util/iputil/iputil.h"

namespace noctild::countertag {

namespace {

using logutil::Println;
using tessel::pack::TagCountPack;

constexpr int64_t kMeteringEveryMs = 300000;

void LogTelegrafRecover(std::string_view what) {
  Println("NC140101", " Task Telegraf Process Recover ", what);
}

void LogStatusRecover(std::string_view what) {
  Println("NC140301", " Task Telegraf Process Recover ", what);
}

// Runs f, logging a failure with log.
template <class F, class L>
void Guarded(F&& f, L&& log) {
  // The second handler covers thrown values that do not derive from std::exception. A pack not yet
  // handed to the host is lost with the failure.
  try {
    f();
  } catch (const std::exception& e) {
    log(e.what());
  } catch (...) {
    log("unknown failure");
  }
}

// The steady clock's epoch is arbitrary, so only differences between two results mean anything; in
// return, changes of the wall clock cannot distort them.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void TagTaskMetering::process(std::unique_ptr<TagCountPack> pack) {
  Guarded([&] { Run(std::move(pack)); }, LogTelegrafRecover);
}

void TagTaskMetering::Run(std::unique_ptr<TagCountPack> pack) {
  // Zero means nothing has been sent yet, so the first pack passes whatever its time is.
  if (next_time_ != 0 && pack->header.Time < next_time_) return;
  const config::Config& cfg = config::GetConfig();
  pack->Category = "metering";
  // The two environment values are used as a pair: without an otype, osubtype is not even read and
  // the configured AppType takes its place.
  const std::string otype = host_.Env("noctil.otype");
  if (!otype.empty()) {
    pack->PutTag("otype", otype);
    pack->PutTag("subtype", host_.Env("noctil.osubtype"));
  } else {
    pack->PutTag("otype", "1");
    pack->PutTag("subtype", std::to_string(cfg.AppType));
  }
  const AgentIdentity id = host_.Identity();
  pack->PutTag("ip", std::to_string(id.ip));
  pack->PutTag("host_uuid", id.meter_ip);
  pack->PutTag("csp", host_.Env("CLOUD_PLATFORM"));
  pack->Put("mcore", cpus_);
  host_.Send(std::move(pack));
  const int64_t now = clock_.Now();
  // Rounds up to the next multiple of five minutes, strictly after now: 700000 gives (2 + 1) *
  // 300000 = 900000, and exactly 600000 gives 900000 too. It is set only after Send, so if
  // anything above throws, the next call tries again.
  next_time_ = (now / kMeteringEveryMs + 1) * kMeteringEveryMs;
}

void TagTaskTxStatus::process(std::unique_ptr<TagCountPack> pack) {
  Guarded(
      [&] {
        // Checked before TakeStatus, so a disabled task does not draw anything from the host's
        // meter.
        if (!config::GetConfig().TxStatusMeterEnabled) return;
        pack->Category = "tx_status";
        const StatusTake t = host_.TakeStatus();
        pack->Put("200_total_count", t.b200.count);
        pack->Put("200_total_time", t.b200.time);
        pack->Put("400_total_count", t.b400.count);
        pack->Put("400_total_time", t.b400.time);
        pack->Put("500_total_count", t.b500.count);
        pack->Put("500_total_time", t.b500.time);
        // Large enough for any int: "-2147483648_count" needs 18 bytes with its terminator. A
        // status of 200 yields "200_count", which does not collide with "200_total_count" above.
        char key[32];
        for (const auto& [status, b] : t.by_status) {
          std::snprintf(key, sizeof key, "%d_count", status);
          pack->Put(key, b.count);
          std::snprintf(key, sizeof key, "%d_time", status);
          pack->Put(key, b.time);
        }
        host_.Send(std::move(pack));
      },
      LogStatusRecover);
}

void TagTaskTxGateway::process(std::unique_ptr<TagCountPack> pack) {
  Guarded(
      [&] {
        if (!config::GetConfig().TxGatewayMeterEnabled) return;
        pack->Category = "tx_gw";
        const GatewayBucket b = host_.TakeGateway();
        pack->Put("count", b.count);
        pack->Put("error_count", b.error_count);
        pack->Put("total_time", b.total_time);
        pack->Put("gw_time", b.gw_time);
        pack->Put("api_time", b.api_time);
        host_.Send(std::move(pack));
      },
      LogStatusRecover);
}

TagTaskOSSLog::TagTaskOSSLog(TagHost& host, int32_t cpus, std::function<int64_t()> mono_ms,
                             std::chrono::milliseconds info_timeout)
    : host_(host),
      cpus_(cpus),
      mono_ms_(mono_ms ? std::move(mono_ms) : std::function<int64_t()>(SteadyMs)),
      info_timeout_(info_timeout) {}

// Blocks for as long as a start command runs, since those have no time-out. Destroying a
// std::thread that is still joinable would terminate the process.
TagTaskOSSLog::~TagTaskOSSLog() {
  WaitForStarts();
}

void TagTaskOSSLog::WaitForStarts() {
  for (Start& s : starts_) {
    if (s.thread.joinable()) s.thread.join();
  }
  starts_.clear();
}

void TagTaskOSSLog::process(std::unique_ptr<TagCountPack> pack) {
  Guarded([&] { Run(std::move(pack)); }, LogTelegrafRecover);
}

void TagTaskOSSLog::StartCollector(const std::string& line) {
  // Ended starts are joined here, so the list holds only the ones still running.
  std::erase_if(starts_, [](Start& s) {
    // Setting done is the last thing the thread does, so the join below hardly waits. The join has
    // to come before the entry is erased, because a joinable thread must not be destroyed.
    if (!s.done->load()) return false;
    s.thread.join();
    return true;
  });
  // Shared by the thread and its list entry, so the flag stays at one address while entries move
  // inside the vector.
  auto done = std::make_shared<std::atomic<bool>>(false);
  TagHost& host = host_;
  // No time-out: the command may run as long as it likes; this thread waits for (reaps) it.
  std::thread t([&host, line, done] {
    try {
      host.Shell(line, tessel::cmdutil::kNoTimeout);
    } catch (...) {
    }
    // Reached after a failed command too, because the handler above swallows the exception; one
    // leaving the thread function would terminate the process.
    done->store(true);
  });
  starts_.push_back(Start{std::move(t), std::move(done)});
}

void TagTaskOSSLog::Run(std::unique_ptr<TagCountPack> pack) {
  const config::Config& cfg = config::GetConfig();
  if (!cfg.OSSLogEnabled) return;
  const std::string process = cfg.OSSLogProcess.Str();
  const std::string start = cfg.OSSLogCommandStart.Str();

  if (host_.FindPIDsByName(process).error) {
    Println("NC140102", "The ", process, " process is stopped. Start it. command : ", start);
    // With a maximum of 3, the calls that find retry_ at 0, 1 and 2 start the collector, and the
    // next one returns without a pack. Zero resets the count each time and so never runs out; a
    // negative value also sets no limit but lets the count grow. Finding the process running again
    // does not reset the count.
    const int32_t max = cfg.OSSLogProcessRetryMax;
    if (max == 0) {
      retry_ = 0;
      Println(
          "NC140103",
          "The maximum number of retries is 0, The number of retries is reset retry : ", retry_);
    } else if (max > 0 && retry_ >= max) {
      Println("NC140103", "The number of retries has been exceeded. retry : ", retry_);
      return;
    }
    StartCollector(start);
    ++retry_;
  }

  // Also reached right after a start, so the pack goes out without waiting for the collector to
  // come up.
  pack->Category = "log_open_counter";
  const AgentIdentity id = host_.Identity();
  pack->PutTag("otype", "21");
  pack->PutTag("subtype", "1");
  pack->PutTag("ip", tessel::iputil::ToStringInt(id.ip));
  pack->PutTag("host_uuid", id.meter_ip);
  pack->PutTag("oname", cfg.Oname.Str());
  pack->PutTag("onode", cfg.ONODE_NAME.Str());
  pack->PutTag("okind", cfg.OKIND_NAME.Str());
  pack->PutTag("process", process);
  pack->PutTag("process_path", cfg.OSSLogProcessPath.Str());
  pack->PutTag("config", cfg.OSSLogConfig.Str());
  pack->PutTag("config_path", cfg.OSSLogConfigPath.Str());
  pack->Put("mcore", cpus_);

  if (!process.empty()) {
    const int64_t now = mono_ms_();
    const sys::ProcessReadings r = host_.GetProcessInfo(process);
    pack->Put("cpu_proc", static_cast<float>(r.Get("cpu_proc")));
    pack->Put("heap_use", counter::FiniteToInt64(r.Get("heap_proc")));
    const int64_t d = now - old_time_;
    // The first reading has nothing to compare with and only sets the baseline. Requiring d > 0
    // also keeps the division below from dividing by zero.
    if (!old_cpu_time_.empty() && d > 0) {
      double used = 0;
      for (const auto& [pid, t] : r.cpu_times) {
        // Only processes present in both readings count. A new pid would otherwise add its whole
        // past CPU time at once, and a value that fell, as with a reused pid, would subtract.
        auto it = old_cpu_time_.find(pid);
        if (it != old_cpu_time_.end() && t > it->second) used += t - it->second;
      }
      // Growth per second: from {10: 50, 11: 20} to {10: 65, 12: 90} in 5000 ms, only pid 10
      // counts, giving 15 / 5.0 = 3.
      pack->Put("cpu_time", counter::FiniteToInt64(used / (static_cast<double>(d) / 1000.0)));
    }
    // Readings and time are replaced together, so the next difference and its interval cover the
    // same span.
    old_cpu_time_ = r.cpu_times;
    old_time_ = now;
  }

  const std::string info = cfg.OSSLogCommandInfo.Str();
  if (!info.empty()) {
    // Holds up this call until the command ends or times out; a failure costs only the
    // description, not the pack.
    const tessel::cmdutil::ShellResult out = host_.Shell(info, info_timeout_);
    if (out.Ok()) pack->Put("description", out.output);
  }
  host_.Send(std::move(pack));
}

}  // namespace noctild::countertag
