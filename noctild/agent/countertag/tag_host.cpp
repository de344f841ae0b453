/*
 * Connects the tag tasks to the running process: its identity, senders, meters, process probe,
 * shell and environment. Calls are passed straight on, except that the two takes copy the meters'
 * buckets into the tag counter's own types, so the tasks work with those alone. The host keeps no
 * state of its own, and one instance serves the whole process.
 */
#include "noctild/agent/countertag/tag_host.h"

#include "noctild/agent/counter/meter/call_meters.h"
#include "noctild/agent/data/send_modes.h"
#include "platform/env/env.h"

namespace noctild::countertag {

namespace {

class ProcessHost final : public TagHost {
 public:
  AgentIdentity Identity() override { return counter::ProcessTaskServices().Identity(); }
  void Send(std::unique_ptr<tessel::pack::TagCountPack> pack) override {
    data::Send(std::move(pack));
  }
  void SendHide(std::unique_ptr<tessel::pack::TagCountPack> pack) override {
    data::SendHide(std::move(pack));
  }
  // The process's status and gateway meters: each take empties its period.
  StatusTake TakeStatus() override {
    // One Take yields the buckets and the per-status map together, so both describe the same
    // period.
    const meter::StatusPeriod p = meter::GetMeterStatus().Take();
    const auto bucket = [](const meter::StatusBucket& b) { return StatusBucket{b.Count, b.Time}; };
    StatusTake t{
        bucket(p.buckets.Bucket200), bucket(p.buckets.Bucket400), bucket(p.buckets.Bucket500), {}};
    t.by_status.reserve(static_cast<size_t>(p.stat->Size()));
    for (auto e = p.stat->Entries(); e.HasMoreElements();) {
      const auto entry = e.NextElement();
      t.by_status.emplace_back(entry.GetKey(), bucket(entry.GetValue()));
    }
    return t;
  }
  GatewayBucket TakeGateway() override {
    const meter::GatewayBucket b = meter::GetMeterGateway().GetBucketReset();
    // Filled by position, so the order must match the fields of GatewayBucket.
    return GatewayBucket{b.Count, b.ErrCount, b.Time, b.GWTime, b.APITime};
  }
  sys::PidsResult FindPIDsByName(std::string_view name) override {
    return sys::SystemProcessProbe().FindPIDsByName(name);
  }
  sys::ProcessReadings GetProcessInfo(std::string_view name) override {
    return sys::SystemProcessProbe().GetProcessInfo(name);
  }
  tessel::cmdutil::ShellResult Shell(std::string_view line,
                                     std::chrono::milliseconds timeout) override {
    return tessel::cmdutil::ExecuteShellCommand(line, timeout);
  }
  std::string Env(std::string_view name) override { return platform::env::Get(name); }
};

}  // namespace

TagHost& ProcessTagHost() {
  // The static is set up once even if threads race to it, and since no destructor runs at exit,
  // the loop's thread can go on using the host.
  static TagHost* const host = new ProcessHost();  // leaked: used until exit
  return *host;
}

}  // namespace noctild::countertag
