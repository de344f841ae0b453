/*
 * Supplies the pack style and the process-wide instance, while queueing, batching and sending run
 * in ZipBatcher.
 */
#include "noctild/agent/data/zip_pack_thread.h"

#include <string>
#include <utility>

namespace noctild::data {

namespace {

// The counting flag is ignored: both modes print the same fields.
std::string PackZipLine(const ZipBatchFigures& f, bool) {
  return CountingZipLine("ZipPackTrhead ", f);
}

// The worker calls the wait function before each iteration, so a changed setting applies from the
// next wait.
constexpr ZipBatcherStyle kPackZipStyle{
    "NC211D-01", "Shutdown ZipPackThread",
    [](const config::Config& conf) -> int64_t { return conf.TraceZipMaxWait2Time; }, &PackZipLine};

}  // namespace

ZipPackThread::ZipPackThread(ZipPackEnv env) : ZipBatcher(kPackZipStyle, std::move(env)) {}

ZipPackThread& GetInstanceZipPackThread() {
  return ProcessBatcher<ZipPackThread>("ZipPackThread");
}

}  // namespace noctild::data
