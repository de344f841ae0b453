// Random (version 4) UUIDs for event identifiers, from the system's random source.
#pragma once

#include <cstddef>
#include <string>

namespace tessel::uuidutil {

// A new version-4 UUID in its 36-character text form: lower-case hexadecimal in groups of 8, 4,
// 4, 4 and 12 separated by hyphens, with the version nibble 4 and the variant bits 10. The empty
// text when the random source fails.
std::string Generate();

namespace internal {
// Fills size bytes with random bytes; false when the source cannot.
using RandomFill = bool (*)(void* out, size_t size);
// The kernel's random source (getrandom(2)).
bool SystemRandom(void* out, size_t size);
// Generate with another source.
std::string GenerateWith(RandomFill fill);
}  // namespace internal

}  // namespace tessel::uuidutil
