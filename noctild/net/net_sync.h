// The connection test behind the `test` command: one opening of a separate session (no keeper, no
// senders), one time frame, and a wait for its reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "noctild/net/link_env.h"

namespace noctild::net {

struct NetSyncResult {
  bool ok = false;
  // Why the test failed: the message the command ends with.
  std::string message;
};

struct NetSyncOptions {
  double init_wait_seconds = 30;  // for the access-key cipher
  int64_t reply_wait_ms = 3000;   // for the time reply
};

// A non-empty host list (split at "/") replaces the configured one, a non-empty access key the
// configured key; then the session opens, sends a time frame with the agent clock plus the server
// offset and waits for a time reply. The messages of a failure: "invalid license error",
// "connection to <hosts> 6600 failed", "sending data to <hosts> 6600 failed", "Received no
// response", or the text of an unexpected failure. The 6600 is fixed text, whatever the port.
NetSyncResult NetSyncTest(std::string_view hosts, std::string_view access_key, const LinkEnv& env,
                          const NetSyncOptions& options = {});
// The same over the process's identity and keys.
NetSyncResult NetSyncTest(std::string_view hosts, std::string_view access_key);

}  // namespace noctild::net
