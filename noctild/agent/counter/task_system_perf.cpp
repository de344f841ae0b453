/*
 * Fills the host part of the counter pack: physical memory, processor shares, memory, swap and
 * disk percentages, core count and host address. Processor shares come from the difference between
 * two cumulative readings, so that task keeps the previous reading and its time between periods.
 * The container variant keeps the last non-zero metering value instead and repeats it when no new
 * one arrives. The version task rescales heap fields in place, so it has to run after the tasks
 * that fill them.
 */
#include "noctild/agent/counter/task_system_perf.h"

#include "noctild/agent/config/config.h"
#include "noctild/agent/counter/task_guard.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/util/hash/hash.h"

namespace noctild::counter {

namespace {

using logutil::Println;

// Divides in integers, so the fraction is dropped: 2 of 3 gives 66. A total of 0, as on a host
// without swap, gives 0 instead of a division by zero.
float Percent(uint64_t part, uint64_t total) {
  return total == 0 ? 0.0f : static_cast<float>(part * 100 / total);
}

}  // namespace

void TaskHeapMem::process(tessel::pack::CounterPack1& pack) {
  GuardTask("NC331", "process Recover", [&] {
    const config::Config& cfg = config::GetConfig();
    const bool log = cfg.CounterLogEnabled;
    if (!cfg.CounterEnabledHeap_) {
      if (log) Println("NC331-01", "Disable counter, heap");
      return;
    }
    if (log) Println("NC331-02", "Start counter, heap");
    const std::optional<SysMemInfo> m = services_.GetSysMemInfo();
    // An unreadable host is reported as 0, so the field does not keep an earlier value.
    pack.HeapTot = m ? static_cast<int64_t>(m->VirtualTotal) : 0;
    pack.HeapPerm = 0;
  });
}

void TaskPackVersion::process(tessel::pack::CounterPack1& pack) {
  GuardTask("NC400", "process Recover", [&] {
    pack.Version = config::GetConfig().CounterVersion;
    // The division changes the pack itself, so a second run on the same pack would divide again.
    // 8589934592 bytes become 8388608 KiB.
    if (pack.Version == 0) {
      pack.HeapPerm /= 1024;
      pack.HeapUse /= 1024;
      pack.HeapTot /= 1024;
    }
  });
}

TaskSystemPerf::TaskSystemPerf(TaskServices& services, CounterClock& clock, int32_t cpus)
    : services_(services), clock_(clock), cpus_(cpus) {}

void TaskSystemPerf::clear(tessel::pack::CounterPack1& pack) {
  pack.Cpu = pack.CpuSys = pack.CpuUsr = pack.CpuWait = pack.CpuSteal = pack.CpuIrq = 0;
  pack.Mem = pack.Swap = pack.Disk = 0;
}

void TaskSystemPerf::process(tessel::pack::CounterPack1& pack) {
  GuardTask("NC381", "process Recover", [&] {
    const config::Config& cfg = config::GetConfig();
    const bool log = cfg.CounterLogEnabled;
    if (!cfg.CounterEnabledSysPerf_) {
      if (log) Println("NC381-01", "Disable counter, system perf");
      return;
    }
    if (log) Println("NC381-02", "Start counter, system perf");

    const std::optional<SysCpuInfo> t = services_.GetCPUTimes();
    const int64_t now = clock_.SystemNow();
    // Without a reading the processor fields are left alone and the baseline stays, so the next
    // good reading covers the longer span.
    if (t) {
      if (!old_cpu_times_) {
        old_cpu_times_ = t;
        old_time_ = now;
      } else if (now - old_time_ <= 0) {
        // The clock stood still or went back. The baseline is kept, so processor figures resume
        // once the clock has passed old_time_.
        Println("NC381-03", "TaskSystemPerf invalid dTime=", now - old_time_);
      } else {
        const SysCpuInfo& o = *old_cpu_times_;
        const double user = t->User - o.User, system = t->System - o.System,
                     idle = t->Idle - o.Idle, iowait = t->Iowait - o.Iowait, irq = t->Irq - o.Irq,
                     steal = t->Steal - o.Steal, nice = t->Nice - o.Nice,
                     softirq = t->Softirq - o.Softirq;
        const double total = user + system + iowait + irq + steal + idle + nice + softirq;
        // Written as a negation so that a NaN total is rejected as well as zero and negative ones.
        if (!(total > 0)) {
          Println("NC381-04", "TaskSystemPerf invalid totalDelta=", total);
        } else {
          // Everything but idle counts as used, including iowait and steal. With differences of
          // user 2, system 1, iowait 1 and idle 6 the total is 10, which gives Cpu 40, CpuUsr 20,
          // CpuSys 10 and CpuWait 10.
          pack.Cpu = static_cast<float>((1 - idle / total) * 100);
          pack.CpuSys = static_cast<float>(system / total * 100);
          pack.CpuUsr = static_cast<float>(user / total * 100);
          pack.CpuWait = static_cast<float>(iowait / total * 100);
          pack.CpuSteal = static_cast<float>(steal / total * 100);
          pack.CpuIrq = static_cast<float>(irq / total * 100);
          // The baseline moves only after a period that produced figures, so no elapsed processor
          // time is lost to a rejected one.
          old_cpu_times_ = t;
          old_time_ = now;
        }
      }
    }

    const int32_t app = cfg.AppType;
    const std::string disk_path =
        app == 4 || app == 21 ? std::string("/") : config::GetNoctilHome();
    pack.Disk = static_cast<float>(services_.GetSysDiskUsedPercent(disk_path));
    if (const std::optional<SysMemInfo> m = services_.GetSysMemInfo()) {
      pack.Mem = Percent(m->VirtualUsed, m->VirtualTotal);
      pack.Swap = Percent(m->SwapUsed, m->SwapTotal);
    }
    if (cfg.CounterNetstatEnabled) pack.Netstat = tessel::pack::NETSTAT{};
    if (cfg.CounterProcfdEnabled) pack.ProcFd = 0;
    pack.CpuCores = app == 10 ? 0 : cpus_;

    const AgentIdentity id = services_.Identity();
    // With the setting on and a meter_ip present, HostIp carries a hash of that text and not a
    // numeric address.
    pack.HostIp = cfg.MeteringUseLinuxUUIDEnabled && !id.meter_ip.empty()
                      ? tessel::hash::HashStr(id.meter_ip)
                      : id.ip;
  });
}

void TaskSystemPerfKube::process(tessel::pack::CounterPack1& pack) {
  GuardTask("NC382", "process Recover", [&] {
    const config::Config& cfg = config::GetConfig();
    const bool log = cfg.CounterLogEnabled;
    if (!cfg.CounterEnabledSysPerfKube_) {
      if (log) Println("NC382-01", "Disable counter, system perf kube");
      return;
    }
    if (log) Println("NC382-02", "Start counter, system perf kube");
    const ContainerState c = services_.Container();
    // Now() is used here because node_recv_time is in server time. A reply 9999 ms old is still
    // taken and one 10000 ms old is not; the 0 that stands before any reply is far too old to
    // pass.
    if (clock_.Now() - c.node_recv_time < 10000) {
      pack.Cpu = 0;
      pack.Mem = 0;
      pack.Metering = c.metering;
    }
    // A metering of 0 is treated as no figure. After a period with 2.5, a stale or zero one sends
    // 2.5 again; before the first non-zero figure the pack keeps 0.
    if (pack.Metering != 0) {
      last_metering_ = pack.Metering;
    } else {
      pack.Metering = last_metering_;
    }
    pack.CpuCores = cpus_;
    pack.HostIp = services_.Identity().ip;
  });
}

}  // namespace noctild::counter
