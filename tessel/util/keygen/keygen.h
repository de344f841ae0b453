// The process-wide pseudo-random generator: random keys that need no secrecy (sequence numbers
// of requests to extensions, ids of virtual transactions). Secrets come from the system's random
// source instead, never from here.
//
// The generator is made on first use, seeded from the clock; Seed reseeds it. Every function may
// run on any thread at once (one lock guards the generator).
#pragma once

#include <cstdint>

namespace tessel::keygen {

// Seeds the generator with the current time in nanoseconds since the epoch; the program entry
// runs it once at start.
void Seed();
// Seeds the generator with a given value, so a test can repeat a sequence.
void SeedWith(uint64_t seed);
// The next 64 random bits.
int64_t Next();

}  // namespace tessel::keygen
