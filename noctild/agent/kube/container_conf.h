// noctild::kube: the container-id file "container.conf" that the command line writes (-c) and
// the container registration reads back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace noctild::kube {

// The directory of container.conf: NOCTIL_CONTAINER_CONF_PATH, else NOCTIL_HOME, else ".".
std::string GetContainerConfPath();

// Writes container.conf in that directory (made with its parents, mode 0755): the one line
// "container_id=<id>\n", mode 0644, replacing an earlier file whole. nullopt on success, else the
// error ("failed to create directory <dir>: ...", "failed to write container.conf: ..."). An id
// holding a control character is refused: it would break the one-line file.
std::optional<std::string> CreateContainerConf(std::string_view id);

}  // namespace noctild::kube
