// Whether the host runs in the availability zone "kr-central-1" of its cloud platform, asked of
// the platform's instance metadata service.
#pragma once

#include <cstdint>
#include <string>

namespace tessel::openstack {

// The metadata service's address (numeric IPv4) and port; tests point it at loopback.
void SetMetadataEndpoint(std::string host, uint16_t port);

// One HTTP GET of /latest/meta-data/placement/availability-zone with one 1-second deadline over
// connecting, sending and reading (at most 4 KiB); true when the body begins with
// "kr-central-1". Any failure gives false.
bool IsKIC();

}  // namespace tessel::openstack
