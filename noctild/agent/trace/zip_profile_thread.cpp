/*
 * Supplies what sets the profile batcher apart from the shared data::ZipBatcher: its stop code and
 * text, the configuration value that bounds its wait, and the wording of its debug line. Batching
 * itself is left to the base class, and the accessor hands creation to data::ProcessBatcher.
 */
#include "noctild/agent/trace/zip_profile_thread.h"

#include <string>
#include <utility>

#include "tessel/util/ansi/ansi.h"

namespace noctild::trace {

namespace {

std::string ProfileZipLine(const data::ZipBatchFigures& f, bool counting) {
  using std::to_string;
  if (counting) return data::CountingZipLine("PROFILE ", f);
  std::string line = "PROFILE ";
  // The line feed belongs to the coloured text, so with colour on it comes before the reset
  // sequence.
  const std::string text = " status= " + to_string(f.status) +
                           "  records= " + to_string(f.records) + "  |  " + to_string(f.raw_bytes) +
                           " => " + to_string(f.sent_bytes) + "  queue= " + to_string(f.queue) +
                           "\n";
  if (tessel::ansi::Enabled()) {
    line += tessel::ansi::GREEN;
    line += text;
    line += tessel::ansi::RESET;
  } else {
    line += text;
  }
  return line;
}

constexpr data::ZipBatcherStyle kProfileZipStyle{
    "NC211-13", "Shutdown ZipProfileThread",
    [](const config::Config& conf) -> int64_t { return conf.TraceZipMaxWaitTime; },
    &ProfileZipLine};

}  // namespace

ZipProfileThread::ZipProfileThread(data::ZipBatcherEnv env)
    : ZipBatcher(kProfileZipStyle, std::move(env)) {}

ZipProfileThread& GetInstanceZipProfileThread() {
  return data::ProcessBatcher<ZipProfileThread>("ZipProfileThread");
}

}  // namespace noctild::trace
