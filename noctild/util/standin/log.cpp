/*
 * Hands both views straight to logutil::Println, with no formatting of its own.
 */
#include "noctild/util/standin/log.h"

#include "noctild/util/logutil/logutil.h"

namespace noctild::standin {

void Println(std::string_view code, std::string_view text) {
  logutil::Println(code, text);
}

}  // namespace noctild::standin
