// php_noctil/core: the generator behind transaction, trace and span ids.
//
// Pure C++ (no interpreter headers) so that it can be tested on its own. Each interpreter thread
// keeps one 64-bit state in its ext_globals. Seeding mixes every input separately through a 64-bit
// finaliser, so two threads (different thread ids) or two processes (different seeds) that seed in
// the same microsecond start from different states, while equal inputs give equal states and
// therefore equal ids.
#ifndef PHP_NOCTIL_CORE_ID_GENERATOR_H_
#define PHP_NOCTIL_CORE_ID_GENERATOR_H_

#include <cstdint>

namespace php_noctil {

// The state for a clock reading (seconds, microseconds), a caller's seed (the process id for
// transaction ids) and the calling thread's id.
uint64_t SeedIdState(int64_t seconds, int64_t microseconds, int64_t seed, int64_t thread_id);

// Advances `state` and returns the next id: in 1 .. 2^63-1, never zero or negative.
int64_t NextId(uint64_t& state);

}  // namespace php_noctil

#endif  // PHP_NOCTIL_CORE_ID_GENERATOR_H_
