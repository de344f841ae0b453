// The process's CPU sampling profiler: gperftools' libprofiler, loaded when first asked for, so
// that the agent neither links it nor needs its development package. Its files are in the pprof
// format that google-pprof reads. One recording at a time in the process.
#pragma once

#include <string>

namespace platform::profiler {

// Starts recording into the file at `path` (created or emptied by the profiler). False with
// `why` when the library cannot be loaded or the profiler refuses (a recording already runs).
bool StartCpuProfile(const std::string& path, std::string* why);
// Ends the recording and writes the file out; nothing when none runs.
void StopCpuProfile();
// Whether a recording runs.
bool CpuProfileRunning();

}  // namespace platform::profiler
