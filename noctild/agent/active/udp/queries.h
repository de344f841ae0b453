// The counter tasks' questions to the extensions: their live activity counts (request 40,
// answered by type 41 onto ActiveStatsChan) and their connection-pool usage (request 41, answered
// by type 42 into the pool reports). Sent from the counter threads.
#pragma once

#include <cstdint>

#include "noctild/extension/active_stats_channel.h"
#include "noctild/extension/requests.h"

namespace noctild::active {

struct ActiveStatsQuery {
  int64_t peers = 0;                                 // the peers asked
  extension::ActiveStatsChannel* answers = nullptr;  // none when no peer was asked
};

// Request 40 to every peer (the local transport's with unix_socket_enabled, else UDP's); with no
// peer nothing is sent and no channel returned.
ActiveStatsQuery QueryActiveStats(
    extension::RequestRoute& route = extension::ProcessRequests(),
    extension::ActiveStatsChannel& answers = extension::GetActiveStatsChan());
// Request 41 to every peer, when there is one.
void QueryDbConnPool(extension::RequestRoute& route = extension::ProcessRequests());

}  // namespace noctild::active
