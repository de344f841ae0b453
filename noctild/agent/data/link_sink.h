// The send operations' way into the collector link: queue 1 and queue 2 of its send queues, and
// the time of its last successful connection.
#pragma once

#include <cstdint>

#include "noctild/agent/data/pack_sink.h"

namespace noctild::data {

// The process's link as a sink. Made on first use, never destroyed.
PackSink& LinkPackSink();

// Agent clock of the link's last successful connection; 0 while it is not connected.
int64_t LinkLastConnectedTime();

}  // namespace noctild::data
