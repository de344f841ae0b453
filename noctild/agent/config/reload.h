// Keeping the record in step with the configuration file while the agent runs.
//
// Every 3 seconds the reload thread checks the file: a change of its modification time (at full
// resolution) or size loads it, runs one pass of apply and calls every observer (conf/observer.h);
// a file deleted since the last load applies an empty file (environment values and defaults)
// without observers; a file that fails to load is logged NC214-01 and changes nothing. When
// `shutdown` is on after a check the thread ends, and the log's maintenance thread with it.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace noctild::config {

// Starts the reload thread and the log's maintenance thread (no effect when they run).
void Start();
// Ends both at once and waits for them.
void Stop();

}  // namespace noctild::config
