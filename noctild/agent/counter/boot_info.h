// noctild::counter: the boot information pack, kept for the counter loop, which sends it again
// every hour, and for the environment command, which reads its version entries.
//
// The pack is stored as a copy of its own and handed out as copies: the counter loop re-stamps
// the Time of what it sends, and the link owns what it is given, so no two threads ever share one
// pack object.
#pragma once

#include <memory>

#include "tessel/lang/pack/param_pack.h"

namespace noctild::counter {

// Keeps a copy of the pack, replacing the one kept before. Safe from any thread.
void SetCounterStaticAgentBootInfo(tessel::pack::ParamPack& pack);
// A new copy of the kept pack; nullptr before the boot sent one. Safe from any thread.
std::unique_ptr<tessel::pack::ParamPack> CounterStaticAgentBootInfo();

// A deep copy of a parameter pack (through its bytes).
std::unique_ptr<tessel::pack::ParamPack> CopyParamPack(tessel::pack::ParamPack& pack);

}  // namespace noctild::counter
