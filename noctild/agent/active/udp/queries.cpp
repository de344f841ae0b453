/*
 * Sends requests 40 and 41 only when the route has a peer, so a caller gets a channel to wait on
 * only after asking someone.
 */
#include "noctild/agent/active/udp/queries.h"

namespace noctild::active {

ActiveStatsQuery QueryActiveStats(extension::RequestRoute& route,
                                  extension::ActiveStatsChannel& answers) {
  const int64_t peers = route.PeerCount();
  if (peers < 1) return ActiveStatsQuery{peers, nullptr};
  route.Send(40, 0, {});
  return ActiveStatsQuery{peers, &answers};
}

void QueryDbConnPool(extension::RequestRoute& route) {
  if (route.PeerCount() < 1) return;
  route.Send(41, 0, {});
}

}  // namespace noctild::active
