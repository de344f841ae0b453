// Forwarder kept for callers written before the message-coded log was in the tree: Println here
// is logutil::Println with one text. New code calls noctild/util/logutil/logutil.h directly;
// this file goes once no caller is left.
#pragma once

#include <string_view>

namespace noctild::standin {

void Println(std::string_view code, std::string_view text);

}  // namespace noctild::standin
