// Keeping the record in step with the configuration file while the agent runs.
//
// Every 3 seconds the reload thread checks the file: a change of its modification time (at full
// resolution) or size loads it, runs one pass of apply and calls every observer (conf/observer.h);
// a file deleted since the last load applies an empty file (environment values and defaults)
// without observers; a file that fails to load is logged NC214-01 and changes nothing. When
// `shutdown` is on after a check the thread ends, and the log's maintenance thread with it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "noctild/agent/config/properties.h"

namespace noctild::config {

// Starts the reload thread and the log's maintenance thread (no effect when they run).
void Start();
// Ends both at once and waits for them.
void Stop();

// Merges the pairs (key as in the tables, AppType prefix added except for "extension") into the
// configuration file and rewrites it whole: a temporary file beside it, synced, with the file's
// permissions, renamed over it, so no reader ever sees a half-written file (a file that is a link
// stays one: the file it points to is the one replaced). Comments and lines
// that do not use "=" stay as they are; "=" lines are written key=value with references expanded
// and line feeds; a blank value line is left out unless it hides an environment value; keys not
// in the file are appended. Refused pairs (NC21902): keys of anything but letters, digits, "_"
// and "."; values with control characters; values whose references cannot be expanded. The
// other pairs still merge. A missing or broken file logs NC21901 and is not created. The next
// reload check applies the change.
void SetValues(const std::map<std::string, std::string>& pairs);

// Decides over a merge before anything is written: the file's image as loaded and the image with
// the accepted pairs set. Runs under the configuration file lock; must not take it again.
using MergeCheck = std::function<bool(const Properties& before, const Properties& after)>;
// SetValues, except that nothing is written when `accept` (if given) refuses the merged image.
// True when the file was rewritten.
bool SetValuesIf(const std::map<std::string, std::string>& pairs, const MergeCheck& accept);

// The lock of the configuration file, for callers that replace it: held, no reload loads and no
// SetValues rewrites the file.
std::unique_lock<std::mutex> LockConfigFile();

// The rewritten text of a file (for SetValues and its tests): `raw` is the file as read,
// `image` the loaded image with the pairs already set, `set_keys` their file keys.
std::string RewriteProperties(std::string_view raw, const Properties& image,
                              const std::set<std::string>& set_keys, int app_type);

}  // namespace noctild::config
